/*
 * Builds the test certificates by running openssl in the target directory: two self-signed
 * authorities, then a key and a request for localhost that the first authority signs with the
 * extensions written to server.ext. Each step must succeed before the next one runs.
 */
#include "tests/support/TestCertificates.h"

#include <QFile>
#include <QProcess>

TestCertificates::TestCertificates(const QString &dir) : dir(dir) {}

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // Relative file names in the arguments are therefore written to, and read from, the test's
    // directory.
    openssl.setWorkingDirectory(dir);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
        openssl.exitCode() == 0)
        return true;
    qWarning("openssl %s: %s", qPrintable(arguments.join(' ')), openssl.readAll().constData());
    return false;
}

bool TestCertificates::makeAuthority(const QString &name, const QString &subject)
{
    // Self-signed, with an unencrypted key, valid for 30 days, and marked as an authority allowed
    // to sign certificates and revocation lists.
    return run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout",
                name + ".key", "-out", name + ".pem", "-subj", subject, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestCertificates::create()
{
    // The extension file must exist before the signing step reads it through -extfile.
    QFile extensions(dir + "/server.ext");
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                     "basicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n");
    extensions.close();
    return makeAuthority("ca", "/CN=Test authority") &&
           makeAuthority("other-ca", "/CN=Unrelated authority") &&
           run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                "server.csr", "-subj", "/CN=localhost"}) &&
           run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "30", "-out", "server.pem", "-extfile", "server.ext"});
}
