#pragma once

#include "service/canal/CanalLogin.h"
#include "service/canal/CanalServer.h"
#include "service/sealed/SealedPayload.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

// Serves configuration and monitoring clients over TCP: the canal framing with
// a challenge login on the control canal (CanalLogin), every payload of the
// other canals sealed under the keys of the login, and a keep-alive that drops
// silent connections.
//
// Connections that have not logged in cost a descriptor and memory before
// anyone knows who is behind them: few may wait for their login, and fewer
// from one address, with small frames only. Logged-in connections count only
// towards the total, so that several operators behind one address are all
// served.
class CanalSTcpServer : public CanalServer, private CanalLogin::Host {
    Q_OBJECT
public:
    static constexpr qint32 maxFrameBeforeLogin = 4096;
    static constexpr qint32 maxFrameAfterLogin = 16 * 1024 * 1024;
    static constexpr qint64 defaultMaxSendBacklog = 64 * 1024 * 1024;
    static constexpr int maxConnections = 64;
    // Both count only the connections that have not logged in.
    static constexpr int maxConnectionsPerSource = 4;
    static constexpr int maxConnectionsNotLoggedIn = 8;
    // Login steps that may fail on one connection: unknown logins, wrong
    // answers and challenges left unanswered for a new Login.
    static constexpr int maxFailedLogins = CanalLogin::maxFailedLogins;
    static constexpr int failedAnswersPerSecond = CanalLogin::failedAnswersPerSecond;
    static constexpr int maxLoggedLoginLength = CanalLogin::maxLoggedLoginLength;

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

    explicit CanalSTcpServer(Clock &clock, QObject *parent = nullptr);
    ~CanalSTcpServer() override;

    // Takes effect at once: a running keep-alive restarts with the new
    // timeout, and the pacing of logins starts afresh.
    void setTimings(const Timings &timings);
    quint16 serverPort() const { return server.serverPort(); }
    bool isListening() const { return server.isListening(); }

    // The connection's keys: key A seals what the server sends, key B what
    // the client sends.
    QByteArray seal(const QByteArray &data, qintptr socketDescriptor, bool withChecksum) const;
    SealedPayload::Unsealed unseal(const QByteArray &data, qintptr socketDescriptor,
                                   bool withChecksum) const;

public slots:
    void setAddress(const QHostAddress &host, ushort port);
    void addLogin(const QString &login, const QString &pwd1, const QString &pwd2);

protected:
    // An accepted connection over any device, for the socket of an accept or
    // a stand-in that is fed bytes.
    void startSession(QIODevice *device, qintptr socketDescriptor, const QHostAddress &peer,
                      quint16 peerPort);

private slots:
    void serverNewConnection();
    void socketError(QAbstractSocket::SocketError error);

private:
    bool canListen() const override { return !address.isNull(); }
    bool openListener(QString &error) override;
    void closeListener() override;
    bool isServing(QString &) override { return server.isListening(); }
    QString listenErrorLine(const QString &error) const override;
    qint32 frameLimit(const CanalSession &session) const override;
    void deliverCanal(qintptr socketDescriptor, const CanalFrame &frame) override;
    void controlMessage(qintptr socketDescriptor, ControlMessage &message) override;
    void sendPayload(uchar canal, qintptr socketDescriptor, const QByteArray &data) override;
    QByteArray canalListMessage() const override;

    CanalSession *loginSession(qintptr socketDescriptor) override
    {
        return session(socketDescriptor);
    }
    void sendControl(qintptr socketDescriptor, const QByteArray &message) override;
    void loggedIn(qintptr socketDescriptor) override;
    void loggedOut(qintptr socketDescriptor) override { applyFrameLimit(socketDescriptor); }
    void drop(qintptr socketDescriptor) override;
    void hold(qintptr socketDescriptor, qint64 ms, const std::function<void()> &then) override
    {
        holdFor(socketDescriptor, ms, then);
    }
    void later(qintptr socketDescriptor, qint64 ms, const std::function<void()> &then) override
    {
        runLater(socketDescriptor, ms, then);
    }
    void log(const QString &line) override { CanalServer::log(line); }

    void restartKeepAlive();
    void keepAliveTick();
    void sweep(bool CanalSession::*mark, const std::function<void(qintptr)> &unmarked);
    QString admissionRefusal(const QTcpSocket &socket) const;
    void addSocket(QTcpSocket *socket);
    void endSessionsOf(const QString &login);
    LoginState keysOf(qintptr socketDescriptor) const;

    QHostAddress address;
    quint16 port = 0;
    QTcpServer server;
    ClockTimer *keepAliveTimer;
    int keepAliveTimeout = 15000;
    bool keepAlivePhase = false;
    CanalLogin logins;
    // The connection whose payload an owner is handling right now: a change
    // of pass phrases it asked for leaves its own session alone.
    qintptr delivering = -1;
};
