/*
 * Loads a PEM certificate and an RSA key, then wraps each accepted descriptor in a QSslSocket with
 * that identity, hands it out through socketAccepted and only then starts the server handshake.
 */
#include "tools/fakebotapi/FakeTlsServer.h"

#include <QFile>
#include <QSslSocket>

namespace {

QByteArray readFile(const QString &name)
{
    QFile file(name);
    // An unreadable file gives empty data, which yields a null certificate or key and so a false
    // result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool FakeTlsServer::setIdentity(const QString &certificateFile, const QString &keyFile)
{
    certificate = QSslCertificate(readFile(certificateFile), QSsl::Pem);
    key = QSslKey(readFile(keyFile), QSsl::Rsa, QSsl::Pem);
    return !certificate.isNull() && !key.isNull();
}

void FakeTlsServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    emit socketAccepted(socket);
    socket->startServerEncryption();
}
