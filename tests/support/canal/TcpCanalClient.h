#pragma once

#include "tests/support/canal/LocalCanalClient.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>

// The configuration tool's end of a TCP canal connection, for tests: it logs
// in on the control canal and speaks sealed payloads on the other canals, with
// the keys of its two pass phrases used the way round the tool uses them. It
// frames and unframes on its own, keeps every frame the server sends until a
// test takes it, and bounds every wait.
class TcpCanalClient : public QObject {
    Q_OBJECT
public:
    static constexpr int streamVersion = LocalCanalClient::streamVersion;
    static constexpr int defaultTimeoutMs = 5000;
    static constexpr qint8 keepAliveCode = 0;
    static constexpr qint8 loginCode = 1;
    static constexpr qint8 answerCode = 2;
    static constexpr qint8 canalListCode = 3;

    using Frame = LocalCanalClient::Frame;

    explicit TcpCanalClient(QObject *parent = nullptr);

    // from, when given, is the local address to connect from: any of
    // 127.0.0.0/8 makes another source on loopback.
    bool connectToServer(const QHostAddress &host, quint16 port,
                         const QHostAddress &from = QHostAddress(),
                         int timeoutMs = defaultTimeoutMs);
    void disconnectFromServer();
    bool isConnected() const { return sock.state() == QAbstractSocket::ConnectedState; }
    // True once the server has closed the connection (or it never opened).
    bool waitForDisconnected(int timeoutMs = defaultTimeoutMs);
    QTcpSocket &socket() { return sock; }

    void setPassPhrases(const QString &pwd1, const QString &pwd2);

    // Login, the challenge, the answer, its acceptance and the canal list
    // that follows it; true when all of it came.
    bool logIn(const QString &login = QStringLiteral("C2000PP"), int timeoutMs = defaultTimeoutMs);
    void sendLogin(const QString &login = QStringLiteral("C2000PP"));
    // The reply to Login; challenge is the unsealed challenge when accepted.
    bool waitForLoginReply(bool &accepted, QByteArray &challenge, int timeoutMs = defaultTimeoutMs);
    // The sealed answer to a challenge under the client's pass phrases.
    QByteArray answerFor(const QByteArray &challenge) const;
    void sendAnswer(const QByteArray &sealedAnswer);
    bool waitForAnswerReply(bool &accepted, int timeoutMs = defaultTimeoutMs);
    // Takes the first CanalList; keepAliveMs is the timeout it announces.
    bool waitForCanalList(QSet<quint8> &canals, qint32 &keepAliveMs,
                          int timeoutMs = defaultTimeoutMs);

    // A payload sealed as the client sends it, with its check.
    QByteArray seal(const QByteArray &plain) const;
    void sendSealed(quint8 canal, const QByteArray &plain);
    // Takes the first frame on the canal and unseals it; false when none came
    // in time or its check failed.
    bool waitForSealed(quint8 canal, QByteArray &plain, int timeoutMs = defaultTimeoutMs);
    // Takes the first sealed message on the canal that starts with the code,
    // leaving the frames before it for later.
    bool waitForSealedMessage(quint8 canal, qint8 code, QByteArray &plain,
                              int timeoutMs = defaultTimeoutMs);

    // Sends a KeepAlive on the control canal every intervalMs (0 stops), as
    // the tool must to stay connected.
    void keepSending(int intervalMs);
    // Takes no more bytes from the network, as a client that hangs.
    void stopReading();

    static QByteArray frame(quint8 canal, const QByteArray &payload)
    {
        return LocalCanalClient::frame(canal, payload);
    }
    template <typename... Fields> static QByteArray message(qint8 code, const Fields &...fields)
    {
        return LocalCanalClient::message(code, fields...);
    }

    void sendRaw(const QByteArray &bytes);
    void sendFrame(quint8 canal, const QByteArray &payload);
    // A CanalList on canal 0 naming the canals wanted.
    void subscribe(const QSet<quint8> &canals);

    bool waitForFrame(quint8 canal, QByteArray &payload, int timeoutMs = defaultTimeoutMs);
    // Takes the first message on the canal that starts with the code.
    bool waitForMessage(quint8 canal, qint8 code, QByteArray &payload,
                        int timeoutMs = defaultTimeoutMs);
    // Frames received and not taken yet, in order of arrival.
    QList<Frame> pendingFrames() const { return inbox.pending(); }
    // The same, unsealed where the canal carries sealed payloads; a payload
    // whose check fails comes out empty.
    QList<Frame> pendingPlain() const;
    // Every byte received since the connection was made.
    QByteArray received() const { return inbox.received(); }
    // The server sent something that is not a frame.
    bool streamBroken() const { return inbox.broken(); }

private:
    void onReadyRead();

    QTcpSocket sock;
    QTimer keepAliveTimer;
    QByteArray keyA;
    QByteArray keyB;
    FrameInbox inbox;
    bool reading = true;
};
