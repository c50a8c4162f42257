#pragma once

#include "core/LogFile.h"
#include "service/canal/CanalFrame.h"
#include "service/canal/CanalLinks.h"
#include "service/canal/LoginLimiter.h"
#include "service/canal/ServerLink.h"
#include "service/sealed/SealedPayload.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

// Serves configuration and monitoring clients over TCP: the canal framing with
// a challenge login on the control canal, every payload of the other canals
// sealed under the keys of the login, and a keep-alive that drops silent
// connections.
//
// The wire form is fixed by the configuration tool; what it leaves open is
// spent on keeping the server out of reach of anyone without the pass phrases:
// bounded frames, connections and send queues, a login deadline, paced and
// counted login failures, one answer per challenge, and only the keys in force
// accepted.
class CanalSTcpServer : public QObject {
    Q_OBJECT
public:
    static constexpr int maxPendingConnections = 16;
    static constexpr int restartIntervalMs = 1000;
    static constexpr qint32 maxFrameBeforeLogin = 4096;
    static constexpr qint32 maxFrameAfterLogin = 16 * 1024 * 1024;
    static constexpr qint64 defaultMaxSendBacklog = 64 * 1024 * 1024;
    static constexpr int maxConnections = 16;
    static constexpr int maxConnectionsPerSource = 4;
    static constexpr int maxConnectionsNotLoggedIn = 8;
    // Login steps that may fail on one connection: unknown logins, wrong
    // answers and challenges left unanswered for a new Login.
    static constexpr int maxFailedLogins = 3;
    static constexpr int failedAnswersPerSecond = 5;
    static constexpr int maxLoggedLoginLength = 64;

    struct Timings {
        // Announced to the client in the canal list; the tool expects 15000.
        int keepAliveTimeoutMs = 15000;
        // From accept (or from losing the login) to the drop of a
        // connection that has not logged in.
        int loginDeadlineMs = 60000;
        // A wrong answer is refused this late; the first step of the growing
        // delay of its source.
        int refusalDelayMs = 1000;
        int maxAnswerDelayMs = 60000;
    };

    explicit CanalSTcpServer(QObject *parent = nullptr);
    ~CanalSTcpServer() override;

    void setLogFile(const QString &name);
    // Takes effect at once: a running keep-alive restarts with the new
    // timeout, and the pacing of logins starts afresh.
    void setTimings(const Timings &timings);
    void setMaxSendBacklog(qint64 bytes) { sendBacklogLimit = bytes; }
    quint16 serverPort() const { return server.serverPort(); }
    bool isListening() const { return server.isListening(); }

    // Registers a link from any thread; returns once it is registered.
    void reg(ServerLink *obj, uchar canal);
    void sendFrame(uchar canal, qintptr socketDescriptor, const QByteArray &payload);
    void sendCanalList(qintptr socketDescriptor);

    // The connection's keys: key A seals what the server sends, key B what
    // the client sends.
    QByteArray seal(const QByteArray &data, qintptr socketDescriptor, bool withChecksum) const;
    SealedPayload::Unsealed unseal(const QByteArray &data, qintptr socketDescriptor,
                                   bool withChecksum) const;

signals:
    void signalReg(ServerLink *obj, uchar canal);

public slots:
    void setAddress(const QHostAddress &host, ushort port);
    void addLogin(const QString &login, const QString &pwd1, const QString &pwd2);
    void reStartServer();
    void stopServer();
    void deleteSocket(qintptr socketDescriptor);
    void sendData(qintptr socketDescriptor, const QByteArray &data);
    void slotReg(ServerLink *obj, uchar canal);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void serverNewConnection();
    void socketReadyRead();
    void socketDisconnected();
    void socketError(QAbstractSocket::SocketError error);

private:
    void restartKeepAlive();
    void keepAliveTick();
    QString admissionRefusal(const QTcpSocket *socket) const;
    void addSocket(QTcpSocket *socket, qintptr socketDescriptor);
    void forget(qintptr socketDescriptor);
    void readFrames(QTcpSocket *socket, qintptr socketDescriptor);
    void deliver(qintptr socketDescriptor, const CanalFrame &frame);
    void deliverSealed(qintptr socketDescriptor, const CanalFrame &frame);
    void subscribe(qintptr socketDescriptor, const QSet<quint8> &wanted);
    void login(qintptr socketDescriptor, const QString &name);
    void answer(qintptr socketDescriptor, const QByteArray &sealed);
    void checkAnswer(qintptr socketDescriptor, const QByteArray &sealed);
    bool isRightAnswer(qintptr socketDescriptor, const QByteArray &sealed) const;
    void acceptAnswer(qintptr socketDescriptor);
    void refuseAnswer(qintptr socketDescriptor);
    void logOut(qintptr socketDescriptor);
    bool countFailure(qintptr socketDescriptor);
    void dropAfterFailures(qintptr socketDescriptor);
    void endSessionsOf(const QString &login);
    void holdFor(qintptr socketDescriptor, qint64 ms, const std::function<void()> &then);
    void armLoginDeadline(qintptr socketDescriptor);
    void scheduleLoginCheck(qintptr socketDescriptor, qint64 ms);
    void checkLoginDeadline(qintptr socketDescriptor);
    void dropForBacklog(qintptr socketDescriptor, QTcpSocket *socket);
    void sendControl(qintptr socketDescriptor, const QByteArray &message);
    void peerGone(QObject *socket);
    qint32 frameLimit(qintptr socketDescriptor) const;
    int notLoggedIn() const;
    bool isCurrent(qintptr socketDescriptor, const QTcpSocket *socket) const;
    qintptr descriptorOf(const QObject *socket) const;
    QString peerText(qintptr socketDescriptor) const;
    void logListenError(const QString &text);
    void log(const QString &text) { journal.write(text, true); }

    QHostAddress address;
    quint16 port = 0;
    QTcpServer server;
    QString lastError;
    LogFile journal;
    QMap<qintptr, qint32> pendingLength;
    QMap<qintptr, QPointer<QTcpSocket>> sockets;
    CanalLinks canals;
    int keepAliveTimerId = 0;
    int keepAliveTimeout = 15000;
    bool keepAlivePhase = false;
    QMap<qintptr, bool> rxSeen;
    QMap<qintptr, bool> txSent;
    QHash<QString, QByteArray> loginKeys1;
    QHash<QString, QByteArray> loginKeys2;
    QHash<qintptr, QByteArray> socketKeyA;
    QHash<qintptr, QByteArray> socketKeyB;
    QHash<qintptr, QByteArray> challenges;
    QSet<qintptr> authenticated;

    // The login each connection's keys belong to, so that a change of its
    // pass phrases reaches the sessions opened with the old ones.
    QHash<qintptr, QString> socketLogin;
    QHash<qintptr, int> failedLogins;
    // Connections whose frames wait while a login step is paced.
    QSet<qintptr> held;
    QHash<qintptr, qint64> loginDue;
    // Taken at accept: a socket forgets its peer once it is closed, and the
    // journal still names the connection then.
    QHash<qintptr, QString> peers;
    QHash<qintptr, QHostAddress> sources;
    // The connection whose payload an owner is handling right now: a change
    // of pass phrases it asked for leaves its own session alone.
    qintptr delivering = -1;

    QTimer restartTimer;
    Timings timing;
    LoginLimiter limiter;
    QElapsedTimer clock;
    qint64 sendBacklogLimit = defaultMaxSendBacklog;
};
