/*
 * Reads the installation's INI file and, when it cannot supply both default pass phrases, writes
 * new random ones. load() calls read(), which fills the pass phrases, the API URL and the CA file
 * and reports whether the file failed to parse. When read() returns false, create() draws both
 * phrases, removes a damaged file, makes the file owner-only before QSettings writes to it, and
 * logs only the file's name.
 */
#include "settings/InstallationSettings.h"

#include "core/AppGlobals.h"
#include "core/SettingsSync.h"
#include "settings/SettingsFile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSettings>

#include <algorithm>
#include <array>

namespace {

const char pwd1Key[] = "Login/DefaultPassPhrase1";
const char pwd2Key[] = "Login/DefaultPassPhrase2";
const char apiUrlKey[] = "Telegram/ApiUrl";
const char caFileKey[] = "Tls/CaFile";

// newPassPhrase joins these into one alphabet of 137 characters (64 + 52 + 10 + 11) and requires
// each class at least once in a phrase.
const std::array<QString, 4> &characterClasses()
{
    static const std::array<QString, 4> classes = {
        QStringLiteral("АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя"),
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
        QStringLiteral("0123456789"), QStringLiteral("!$%*+-.:?_~")};
    return classes;
}

bool containsAnyOf(const QString &text, const QString &characters)
{
    return std::any_of(text.cbegin(), text.cend(),
                       [&characters](QChar c) { return characters.contains(c); });
}

} // namespace

void InstallationSettings::load()
{
    bool damaged = false;
    if (!read(damaged))
        create(damaged);
}

QString InstallationSettings::fileName()
{
    return baseDir() + QStringLiteral("/installation.ini");
}

QString InstallationSettings::newPassPhrase()
{
    const auto &classes = characterClasses();
    QString alphabet;
    for (const QString &characters : classes)
        alphabet += characters;
    QString phrase;
    do {
        phrase.clear();
        // Each character is drawn uniformly from the whole alphabet, bounded(137) giving 0 to 136.
        // A phrase lacking any class is discarded whole and drawn again.
        for (int i = 0; i < passPhraseLength; ++i)
            phrase +=
                alphabet.at(int(QRandomGenerator::system()->bounded(quint32(alphabet.size()))));
    } while (!std::all_of(classes.cbegin(), classes.cend(), [&phrase](const QString &characters) {
        return containsAnyOf(phrase, characters);
    }));
    return phrase;
}

bool InstallationSettings::read(bool &damaged)
{
    QSettings ini(fileName(), QSettings::IniFormat);
    // Readable as it stands, for the one who hands the pass phrases on.
    ini.setIniCodec("UTF-8");
    // A missing file gives no error status, so it reads as empty values: read() returns false with
    // damaged false.
    damaged = ini.status() != QSettings::NoError;
    if (damaged)
        return false;
    defaultPwd1 = ini.value(pwd1Key).toString();
    defaultPwd2 = ini.value(pwd2Key).toString();
    const QString url = ini.value(apiUrlKey).toString().trimmed();
    if (!url.isEmpty())
        apiUrl = url.endsWith(QLatin1Char('/')) ? url.chopped(1) : url;
    caFile = ini.value(caFileKey).toString().trimmed();
    // The URL and CA file are taken even when this returns false, and create() leaves them as
    // read.
    return !defaultPwd1.isEmpty() && !defaultPwd2.isEmpty();
}

void InstallationSettings::create(bool damaged)
{
    defaultPwd1 = newPassPhrase();
    defaultPwd2 = newPassPhrase();
    // A damaged file is replaced whole rather than merged into; one that only
    // lacks its pass phrases keeps the keys an administrator put there.
    if (damaged)
        QFile::remove(fileName());
    bool saved = false;
    // When the file cannot be made owner-only, nothing is written; the new phrases then hold only
    // for this run.
    if (SettingsFile::makeOwnerOnly(fileName())) {
        QSettings ini(fileName(), QSettings::IniFormat);
        ini.setIniCodec("UTF-8");
        ini.setValue(pwd1Key, defaultPwd1);
        ini.setValue(pwd2Key, defaultPwd2);
        SettingsSync::sync(ini);
        saved = ini.status() == QSettings::NoError;
    }
    if (saved)
        qCritical("[InstallationSettings::load] Созданы новые пароли входа по умолчанию, они "
                  "записаны в %s: передайте их программе настройки",
                  qUtf8Printable(fileName()));
    else
        qCritical("[InstallationSettings::load] %s: пароли входа по умолчанию не сохранены, вход "
                  "с ними невозможен",
                  qUtf8Printable(fileName()));
}
