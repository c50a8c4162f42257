#include "settings/ServerSettings.h"

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SettingsSync.h"
#include "settings/SettingsFile.h"

#include <QSettings>

namespace {

const char pwd1Key[] = "Connection/PWD1";
const char pwd2Key[] = "Connection/PWD2";
const char portKey[] = "Connection/Port";

// Far above any pass phrase. Neither the length that the compressed form
// states nor the data behind it may decide how much memory a damaged value
// takes: zlib expands at most about a thousandfold.
constexpr quint32 maxPassPhraseBytes = 4096;
constexpr int maxStoredBytes = 8192;

QString fileName()
{
    return baseDir() + QLatin1String(Paths::serverIni);
}

quint32 claimedSize(const QByteArray &compressed)
{
    const auto *bytes = reinterpret_cast<const uchar *>(compressed.constData());
    return quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3];
}

} // namespace

ServerSettings::ServerSettings() = default;

ServerSettings::~ServerSettings() = default;

void ServerSettings::load()
{
    open();
    // Takes in what a restore or a hand edit changed on disk.
    SettingsSync::sync(*ini);
    if (ini->status() != QSettings::NoError)
        qCritical("[ServerSettings::load] %s: файл не прочитан", qUtf8Printable(fileName()));
    tcpPort = storedPort();
    takeLogin(storedPassPhrase(pwd1Key), storedPassPhrase(pwd2Key));
}

void ServerSettings::store(const QString &pwd1, const QString &pwd2, quint16 port)
{
    open();
    ini->setValue(pwd1Key, encodePassPhrase(pwd1));
    ini->setValue(pwd2Key, encodePassPhrase(pwd2));
    ini->setValue(portKey, int(port));
    // The file may have gone since it was opened; a new one must not be
    // created readable by others.
    SettingsFile::makeOwnerOnly(fileName());
    SettingsSync::sync(*ini);
    if (ini->status() != QSettings::NoError)
        qCritical("[ServerSettings::store] %s: файл не записан", qUtf8Printable(fileName()));
    tcpPort = port;
    takeLogin(pwd1, pwd2);
}

QByteArray ServerSettings::encodePassPhrase(const QString &passPhrase)
{
    return passPhrase.isEmpty() ? QByteArray() : qCompress(passPhrase.toUtf8()).toBase64();
}

std::optional<QString> ServerSettings::decodePassPhrase(const QByteArray &stored)
{
    if (stored.size() > maxStoredBytes)
        return std::nullopt;
    const auto result =
        QByteArray::fromBase64Encoding(stored, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    const QByteArray &compressed = result.decoded;
    if (compressed.isEmpty())
        return QString();
    if (compressed.size() <= 4 || claimedSize(compressed) > maxPassPhraseBytes)
        return std::nullopt;
    QByteArray bytes = qUncompress(compressed);
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    // A value was stored, so an empty result is a damaged one, not "none".
    if (bytes.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

void ServerSettings::open()
{
    if (ini)
        return;
    installation.load();
    SettingsFile::makeOwnerOnly(fileName());
    ini = std::make_unique<QSettings>(fileName(), QSettings::IniFormat);
}

quint16 ServerSettings::storedPort() const
{
    const QVariant stored = ini->value(portKey);
    if (!stored.isValid())
        return defaultPort;
    bool ok = false;
    const uint port = stored.toUInt(&ok);
    if (ok)
        return quint16(port);
    qCritical("[ServerSettings::load] %s: %s не число, взят порт %u", qUtf8Printable(fileName()),
              portKey, defaultPort);
    return defaultPort;
}

std::optional<QString> ServerSettings::storedPassPhrase(const char *key) const
{
    const std::optional<QString> passPhrase = decodePassPhrase(ini->value(key).toByteArray());
    if (!passPhrase)
        qCritical("[ServerSettings::load] %s: %s не расшифрован", qUtf8Printable(fileName()), key);
    return passPhrase;
}

void ServerSettings::takeLogin(const std::optional<QString> &pwd1,
                               const std::optional<QString> &pwd2)
{
    usingDefaults = !pwd1 || !pwd2 || pwd1->isEmpty() || pwd2->isEmpty();
    loginPwd1 = usingDefaults ? installation.passPhrase1() : *pwd1;
    loginPwd2 = usingDefaults ? installation.passPhrase2() : *pwd2;
}
