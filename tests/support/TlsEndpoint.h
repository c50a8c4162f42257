#pragma once

#include <QString>
#include <QTcpServer>

class TestCertificates;

// A TLS server that does nothing but the handshake: every connection is
// answered with the test server certificate, and forgotten when it closes.
class TlsEndpoint : public QTcpServer {
public:
    explicit TlsEndpoint(const TestCertificates &certificates, QObject *parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const QString certificate;
    const QString key;
};
