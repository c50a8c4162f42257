// "installation.ini": the Bot API endpoint and the extra authorities file an
// administrator puts there, their defaults, and a file without pass phrases
// that gains fresh ones while keeping the administrator's keys.
#include "core/AppGlobals.h"
#include "settings/InstallationSettings.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Critical and fatal message texts seen since the last init(); tests compare their count and
// contents with what loading must report.
QStringList g_messages;

// Installed as Qt's message handler in init(); it keeps only critical and fatal texts, so debug
// and warning output never counts against a test.
void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        g_messages << text;
}

// Writes the keys as an administrator would; a null value leaves a key out.
void writeInstallation(const QMap<QString, QString> &keys)
{
    // Uses the same UTF-8 codec as stored(), so the Cyrillic pass phrase that keys() writes reads
    // back unchanged through InstallationSettings.
    QSettings ini(InstallationSettings::fileName(), QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    // A null QString leaves the key out, while an empty one (the "empty values" row) writes the
    // key with an empty value, so rows can tell an absent key from a present but empty one.
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        if (!it.value().isNull())
            ini.setValue(it.key(), it.value());
}

// Reads a raw key from the file without going through InstallationSettings, to check what load()
// left on disk rather than what it reports.
QString stored(const char *key)
{
    QSettings ini(InstallationSettings::fileName(), QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    return ini.value(key).toString();
}

} // namespace

class TestInstallationSettings : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void keys_data();
    void keys();
    void missingPassPhrasesKeepOtherKeys();

private:
    // A new temporary directory for each test function; replacing it in init() removes the
    // previous one, so each test starts without installation.ini.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestInstallationSettings::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // The settings under test are expected to find their file under this base directory, so each
    // test sees only the files it wrote itself.
    AppGlobals::setBaseDir(dir->path());
    g_messages.clear();
    // Cleared and installed before the test body runs, so only that test's messages are collected;
    // cleanup() puts Qt's default handler back.
    qInstallMessageHandler(collect);
}

void TestInstallationSettings::cleanup()
{
    qInstallMessageHandler(nullptr);
}

void TestInstallationSettings::keys_data()
{
    QTest::addColumn<QString>("apiUrl");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("expectedApiUrl");
    QTest::addColumn<QString>("expectedCaFile");

    // The expected endpoint whenever the key is absent, empty or blank.
    const QString standard = QString::fromLatin1(InstallationSettings::defaultTelegramApiUrl);
    QTest::newRow("neither set") << QString() << QString() << standard << QString();
    QTest::newRow("both set") << "https://bots.example.org:8443"
                              << "/etc/ssl/local/ca.pem"
                              << "https://bots.example.org:8443"
                              << "/etc/ssl/local/ca.pem";
    QTest::newRow("trailing slash dropped")
        << "https://bots.example.org/" << QString() << "https://bots.example.org" << QString();
    // Spaces around either value are expected to be trimmed: "  /tmp/ca.pem " gives "/tmp/ca.pem".
    QTest::newRow("blanks around") << "  http://127.0.0.1:8081  "
                                   << "  /tmp/ca.pem "
                                   << "http://127.0.0.1:8081"
                                   << "/tmp/ca.pem";
    // An empty value acts like an absent key: the endpoint takes the default and the authorities
    // file stays a null QString.
    QTest::newRow("empty values") << ""
                                  << "" << standard << QString();
    QTest::newRow("blank endpoint") << "   " << QString() << standard << QString();
}

void TestInstallationSettings::keys()
{
    QFETCH(QString, apiUrl);
    QFETCH(QString, caFile);
    QFETCH(QString, expectedApiUrl);
    QFETCH(QString, expectedCaFile);
    // Both pass phrases are present, so load() has nothing to generate and no critical message is
    // expected.
    writeInstallation({{"Login/DefaultPassPhrase1", "пароль-один-0123456!"},
                       {"Login/DefaultPassPhrase2", "Password-two-0123456"},
                       {"Telegram/ApiUrl", apiUrl},
                       {"Tls/CaFile", caFile}});

    InstallationSettings installation;
    installation.load();
    QCOMPARE(installation.telegramApiUrl(), expectedApiUrl);
    QCOMPARE(installation.tlsCaFile(), expectedCaFile);
    QCOMPARE(installation.passPhrase1(), QStringLiteral("пароль-один-0123456!"));
    QCOMPARE(installation.passPhrase2(), QStringLiteral("Password-two-0123456"));
    // The collected messages go into the failure text, so a failing row shows what was logged.
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

// An administrator who wrote only the endpoint and the authorities file
// keeps both, and the installation gains its pass phrases, once.
void TestInstallationSettings::missingPassPhrasesKeepOtherKeys()
{
    // No pass phrase keys here, so load() must generate both.
    writeInstallation({{"Telegram/ApiUrl", "https://bots.example.org/"},
                       {"Tls/CaFile", "/etc/ssl/local/ca.pem"}});

    InstallationSettings installation;
    installation.load();
    QCOMPARE(installation.passPhrase1().size(), InstallationSettings::passPhraseLength);
    QCOMPARE(installation.passPhrase2().size(), InstallationSettings::passPhraseLength);
    QCOMPARE(installation.telegramApiUrl(), QStringLiteral("https://bots.example.org"));
    QCOMPARE(installation.tlsCaFile(), QStringLiteral("/etc/ssl/local/ca.pem"));
    // Exactly one critical message, which names the file that received the new pass phrases.
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().contains(InstallationSettings::fileName()));

    // The file keeps the administrator's raw value with its trailing slash; only the loaded value
    // is trimmed.
    QCOMPARE(stored("Telegram/ApiUrl"), QStringLiteral("https://bots.example.org/"));
    QCOMPARE(stored("Tls/CaFile"), QStringLiteral("/etc/ssl/local/ca.pem"));
    // The generated pass phrases were written back, which is what lets the second load below reuse
    // them.
    QCOMPARE(stored("Login/DefaultPassPhrase1"), installation.passPhrase1());
    QCOMPARE(stored("Login/DefaultPassPhrase2"), installation.passPhrase2());

    // A second load must return the same values and log nothing, so pass phrases are generated
    // only once.
    g_messages.clear();
    InstallationSettings reread;
    reread.load();
    QCOMPARE(reread.passPhrase1(), installation.passPhrase1());
    QCOMPARE(reread.passPhrase2(), installation.passPhrase2());
    QCOMPARE(reread.telegramApiUrl(), installation.telegramApiUrl());
    QCOMPARE(reread.tlsCaFile(), installation.tlsCaFile());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

QTEST_GUILESS_MAIN(TestInstallationSettings)
#include "tst_installationsettings.moc"
