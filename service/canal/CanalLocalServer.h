#pragma once

#include "core/LogFile.h"
#include "service/canal/CanalFrame.h"
#include "service/canal/CanalLinks.h"
#include "service/canal/ServerLink.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTimer>

// prefix + lowercase hex SHA3-256 of the UTF-8 application directory path +
// suffix: one name per installation, so two installations never meet.
QByteArray localServerName(const QByteArray &prefix, const QByteArray &suffix);

// Serves configuration and monitoring clients on this machine over a local
// socket: the canal framing without login or sealing. The socket is created
// for the server's user only, and a peer of another user (root aside) is
// refused, since whoever connects may change every setting.
class CanalLocalServer : public QObject {
    Q_OBJECT
public:
    static constexpr qint32 defaultMaxFrameLength = 16 * 1024 * 1024;
    static constexpr int maxConnections = 16;
    static constexpr int maxPendingConnections = 16;
    static constexpr int restartIntervalMs = 1000;

    explicit CanalLocalServer(QObject *parent = nullptr);
    ~CanalLocalServer() override;

    void setLogFile(const QString &name);
    // Starts listening under the name.
    void setName(const QString &name);
    // The largest frame length accepted; a longer one drops the connection.
    // Applies to connections accepted afterwards.
    void setMaxFrameLength(qint32 length) { frameLimit = length; }
    qint32 maxFrameLength() const { return frameLimit; }
    // The path of the socket file while listening.
    QString fullServerName() const { return server.fullServerName(); }

    // Registers a link from any thread; returns once it is registered.
    void reg(ServerLink *obj, uchar canal);
    void sendFrame(uchar canal, qintptr socketDescriptor, const QByteArray &payload);
    void sendCanalList(qintptr socketDescriptor);

signals:
    void signalReg(ServerLink *obj, uchar canal);

public slots:
    void reStartServer();
    void stopServer();
    void deleteSocket(qintptr socketDescriptor);
    void sendData(qintptr socketDescriptor, const QByteArray &data);
    void slotReg(ServerLink *obj, uchar canal);

private slots:
    void serverNewConnection();
    void socketReadyRead();
    void socketDisconnected();
    void socketError(QLocalSocket::LocalSocketError error);
    void checkListening();

private:
    bool admit(qintptr socketDescriptor);
    void addSocket(QLocalSocket *socket, qintptr socketDescriptor);
    void readFrames(QLocalSocket *socket, qintptr socketDescriptor);
    void deliver(qintptr socketDescriptor, const CanalFrame &frame);
    void subscribe(qintptr socketDescriptor, const QSet<quint8> &wanted);
    void peerGone(QObject *socket);
    bool isCurrent(qintptr socketDescriptor, const QLocalSocket *socket) const;
    qintptr descriptorOf(const QObject *socket) const;
    void logListenError(const QString &text);
    void log(const QString &text) { journal.write(text, true); }

    QString serverName;
    QLocalServer server;
    QString lastError;
    LogFile journal;
    QMap<qintptr, qint32> pendingLength;
    QMap<qintptr, QPointer<QLocalSocket>> sockets;
    CanalLinks canals;
    // Retries a failed listen and restarts a server that stopped accepting on
    // its own; one timer, so restarts never pile up.
    QTimer restartTimer;
    qint32 frameLimit = defaultMaxFrameLength;
};
