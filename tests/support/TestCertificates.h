#pragma once

#include <QString>

// Certificates for the tests' TLS peers, made with openssl into a directory
// of the test's own: a certificate authority, a server certificate it signed
// for "localhost" and 127.0.0.1 with its key, and a second, unrelated
// authority for "unknown authority" cases.
class TestCertificates {
public:
    explicit TestCertificates(const QString &dir);

    // Bounded; false when openssl failed, with its output on the test's log.
    bool create();

    QString caFile() const { return dir + "/ca.pem"; }
    QString serverCertificate() const { return dir + "/server.pem"; }
    QString serverKey() const { return dir + "/server.key"; }
    QString otherCaFile() const { return dir + "/other-ca.pem"; }

private:
    bool run(const QStringList &arguments);
    bool makeAuthority(const QString &name, const QString &subject);

    const QString dir;
};
