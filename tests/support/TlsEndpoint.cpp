/*
 * Takes over each accepted descriptor in a QSslSocket owned by the endpoint and starts the server
 * side of the handshake with the test certificate and key. The socket is deleted once it
 * disconnects.
 */
#include "tests/support/TlsEndpoint.h"

#include "tests/support/TestCertificates.h"

#include <QSslSocket>

TlsEndpoint::TlsEndpoint(const TestCertificates &certificates, QObject *parent)
    : QTcpServer(parent), certificate(certificates.serverCertificate()),
      key(certificates.serverKey())
{
}

void TlsEndpoint::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    socket->startServerEncryption();
}
