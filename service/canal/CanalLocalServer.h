#pragma once

#include "service/canal/CanalServer.h"

#include <QLocalServer>
#include <QLocalSocket>

// prefix + lowercase hex SHA3-256 of the UTF-8 application directory path +
// suffix: one name per installation, so two installations never meet.
QByteArray localServerName(const QByteArray &prefix, const QByteArray &suffix);

// Serves configuration and monitoring clients on this machine over a local
// socket: the canal framing without login or sealing. Whoever connects may
// change every setting, so the socket is made as any local control socket:
// for the server's user, root and the members of the server's group, both by
// the socket file's mode and by a check of each peer.
class CanalLocalServer : public CanalServer {
    Q_OBJECT
public:
    static constexpr qint32 defaultMaxFrameLength = 16 * 1024 * 1024;
    static constexpr int maxConnections = 16;

    explicit CanalLocalServer(Clock &clock, QObject *parent = nullptr);
    ~CanalLocalServer() override;

    // Starts listening under the name.
    void setName(const QString &name);
    // The largest frame length accepted; a longer one drops the connection.
    // The read buffer of connections accepted afterwards is sized for it.
    void setMaxFrameLength(qint32 length) { frameCap = length; }
    qint32 maxFrameLength() const { return frameCap; }
    // The path of the socket file while listening.
    QString fullServerName() const { return server.fullServerName(); }

private slots:
    void serverNewConnection();
    void socketError(QLocalSocket::LocalSocketError error);

private:
    bool openListener(QString &error) override;
    void closeListener() override;
    bool isServing(QString &failure) override;
    QString listenErrorLine(const QString &error) const override;
    qint32 frameLimit(const CanalSession &) const override { return frameCap; }

    QString admissionRefusal(qintptr socketDescriptor) const;
    void addSocket(QLocalSocket *socket);

    QString serverName;
    QLocalServer server;
    qint32 frameCap = defaultMaxFrameLength;
};
