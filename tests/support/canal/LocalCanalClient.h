#pragma once

#include "tests/support/canal/FrameInbox.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QSet>

// The configuration tool's end of a local canal connection, for tests. It
// frames and unframes on its own (not with the server's code), keeps every
// frame the server sends until a test takes it, and bounds every wait.
// Canal payloads other than raw bytes are data-stream messages of version 19
// that start with a one-byte code.
class LocalCanalClient : public QObject {
    Q_OBJECT
public:
    static constexpr int streamVersion = QDataStream::Qt_5_13;
    static constexpr int defaultTimeoutMs = 5000;

    using Frame = FrameInbox::Frame;

    explicit LocalCanalClient(QObject *parent = nullptr);

    bool connectToServer(const QString &name, int timeoutMs = defaultTimeoutMs);
    void disconnectFromServer();
    bool isConnected() const { return sock.state() == QLocalSocket::ConnectedState; }
    // True once the server has closed the connection (or it never opened).
    bool waitForDisconnected(int timeoutMs = defaultTimeoutMs);
    // The socket itself, for a connect that must not wait (the event loop
    // would run the server meanwhile) or for socket-level checks.
    QLocalSocket &socket() { return sock; }

    static QByteArray frame(quint8 canal, const QByteArray &payload);
    template <typename... Fields> static QByteArray message(qint8 code, const Fields &...fields)
    {
        QByteArray payload;
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(streamVersion);
        out << code;
        ((out << fields), ...);
        return payload;
    }
    // Reads the code and then the fields; false when the payload is short.
    template <typename... Fields>
    static bool readMessage(const QByteArray &payload, qint8 &code, Fields &...fields)
    {
        QDataStream in(payload);
        in.setVersion(streamVersion);
        in >> code;
        ((in >> fields), ...);
        return in.status() == QDataStream::Ok;
    }

    void sendRaw(const QByteArray &bytes);
    void sendFrame(quint8 canal, const QByteArray &payload);
    template <typename... Fields>
    void sendMessage(quint8 canal, qint8 code, const Fields &...fields)
    {
        sendFrame(canal, message(code, fields...));
    }
    // A CanalList on canal 0 naming the canals wanted.
    void subscribe(const QSet<quint8> &canals);
    // Takes no more bytes from the socket, as a client that hangs.
    void stopReading();

    // Takes the first frame received on the canal, waiting for it.
    bool waitForFrame(quint8 canal, QByteArray &payload, int timeoutMs = defaultTimeoutMs);
    // Takes the first message on the canal that starts with the code.
    bool waitForMessage(quint8 canal, qint8 code, QByteArray &payload,
                        int timeoutMs = defaultTimeoutMs);
    // Takes the first CanalList the server sent.
    bool waitForCanalList(QSet<quint8> &canals, int timeoutMs = defaultTimeoutMs);
    // Frames received and not taken yet, in order of arrival.
    QList<Frame> pendingFrames() const { return inbox.pending(); }
    // Every byte received since the connection was made.
    QByteArray received() const { return inbox.received(); }
    // The server sent something that is not a frame.
    bool streamBroken() const { return inbox.broken(); }

private:
    void onReadyRead();

    QLocalSocket sock;
    FrameInbox inbox;
    bool reading = true;
};
