#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QSslSocket;

// A TCP server whose connections become server-side TLS sockets with the
// given certificate; clients are not asked for one.
class FakeTlsServer : public QTcpServer {
    Q_OBJECT

public:
    using QTcpServer::QTcpServer;

    bool setIdentity(const QString &certificateFile, const QString &keyFile);

signals:
    // Before the handshake; the receiver takes the socket.
    void socketAccepted(QSslSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslCertificate certificate;
    QSslKey key;
};
