#include "service/settings/TlsTrust.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>

namespace {

// A CA bundle is a few hundred kilobytes at most.
constexpr qint64 maxCaFileSize = 4 * 1024 * 1024;

QList<QSslCertificate> readCaFile(const QString &caFile)
{
    QFile file(caFile);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxCaFileSize) {
        qCritical("[TlsTrust::configuration] %s: %s", qUtf8Printable(caFile),
                  file.isOpen() ? "файл слишком велик" : qUtf8Printable(file.errorString()));
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll());
    if (certificates.isEmpty())
        qCritical("[TlsTrust::configuration] %s: в файле нет сертификатов", qUtf8Printable(caFile));
    return certificates;
}

// An explicit list of authorities switches off the system's, which OpenSSL
// otherwise looks up by hash as a chain needs them; listing them all instead
// costs most of a second at start and again in every handshake. Adding to the
// default set is the one way that keeps the look-up.
void addToDefaultTrust(const QList<QSslCertificate> &authorities)
{
    const QList<QSslCertificate> present =
        QSslConfiguration::defaultConfiguration().caCertificates();
    QList<QSslCertificate> added;
    for (const QSslCertificate &authority : authorities) {
        if (!present.contains(authority) && !added.contains(authority))
            added.append(authority);
    }
    if (added.isEmpty())
        return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(added);
    QT_WARNING_POP
}

} // namespace

QSslConfiguration TlsTrust::configuration(const QString &caFile)
{
    if (!caFile.isEmpty())
        addToDefaultTrust(readCaFile(caFile));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}
