#include "settings/TlsTrust.h"

#include <QFile>
#include <QSslCertificate>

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

} // namespace

// The file is added by its path: that form keeps OpenSSL looking the
// system's authorities up by hash as a chain needs them, where a list set or
// added by hand replaces them, and listing all of them instead would cost
// most of a second at start and again in every handshake.
QSslConfiguration TlsTrust::configuration(const QString &caFile)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!caFile.isEmpty() && !readCaFile(caFile).isEmpty())
        configuration.addCaCertificates(caFile, QSsl::Pem,
                                        QSslCertificate::PatternSyntax::FixedString);
    return configuration;
}
