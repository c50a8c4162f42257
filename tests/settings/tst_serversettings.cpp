// The configuration login's settings: the installation's default pass phrases
// (made once, owner-only, random, reused), "/Base/server.ini" in its stored
// form, the rule that the login takes both stored pass phrases or both
// defaults, and a damaged value that falls back to the defaults, never to an
// empty pass phrase.
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "settings/InstallationSettings.h"
#include "settings/ServerSettings.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <sys/stat.h>

#ifdef __SANITIZE_ADDRESS__
// Part of the sanitizer runtime; GCC ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
#endif

namespace {

QStringList g_messages;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        g_messages << text;
}

// Returns only the permission bits (masked with 0777), or -1 when stat fails, so a missing file
// fails a comparison with 0600 instead of passing it.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// An empty array when the file cannot be opened, so comparing a missing file with saved bytes
// fails.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// server.ini under the base directory set in init(); each test therefore gets its own copy.
QString serverIni()
{
    return baseDir() + Paths::serverIni;
}

// The stored form as the configuration tool and older servers write it.
QByteArray stored(const QByteArray &utf8)
{
    // qCompress puts a four-byte big-endian length before the zlib data, and base64 makes the
    // result fit in an INI value; ServerSettings must decode it in reverse order.
    return qCompress(utf8).toBase64();
}

// Writes "/Base/server.ini" as another program would; a null value leaves the
// key out.
void writeServerIni(const QByteArray &pwd1, const QByteArray &pwd2, const QVariant &port)
{
    // Creates the Base directory before QSettings writes server.ini into it.
    QDir().mkpath(baseDir() + "/Base");
    QSettings ini(serverIni(), QSettings::IniFormat);
    // Only a null array leaves the key out; QByteArray("") is not null and writes an empty value,
    // which the "first stored empty" row relies on.
    if (!pwd1.isNull())
        ini.setValue("Connection/PWD1", pwd1);
    if (!pwd2.isNull())
        ini.setValue("Connection/PWD2", pwd2);
    // An invalid QVariant leaves Connection/Port out, so the "absent" row gets the default port.
    if (port.isValid())
        ini.setValue("Connection/Port", port);
}

// The raw value as written, without ServerSettings' decoding, to check the stored form.
QVariant storedValue(const char *key)
{
    return QSettings(serverIni(), QSettings::IniFormat).value(key);
}

// The largest single allocation since the last reset, where the sanitizer
// runtime can tell; it allows allocations far beyond the machine's memory
// without a report, so a damaged value could go unnoticed otherwise.
std::atomic<size_t> g_largestAllocation{0};

// Allocation hook: raises the recorded maximum with compare-exchange; when the exchange fails,
// largest is reloaded, so the loop ends once the stored value is at least size. Hooks may run on
// any thread, hence the atomic.
void noteAllocation(const volatile void *, size_t size)
{
    size_t largest = g_largestAllocation.load();
    while (size > largest && !g_largestAllocation.compare_exchange_weak(largest, size)) {
    }
}

// Frees need no bookkeeping, but the hook installer takes both callbacks.
void ignoreFree(const volatile void *) {}

// True if any message contains any of the secrets as a substring; used to check that messages name
// files and never pass phrases.
bool mentionsAny(const QStringList &messages, const QStringList &secrets)
{
    for (const QString &message : messages)
        for (const QString &secret : secrets)
            if (message.contains(secret))
                return true;
    return false;
}

} // namespace

class TestServerSettings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void freshInstallation();
    void installationFileReused();
    void damagedInstallationFileReplaced();
    void newPassPhraseClasses();
    void storedPassPhrases_data();
    void storedPassPhrases();
    void port_data();
    void port();
    void storeWritesStoredForm();
    void storeWithOneEmptyUsesDefaults();
    void existingFileMadeOwnerOnly();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

// Hooks are installed once for the whole run. Without the address sanitizer g_largestAllocation
// stays 0, so the allocation bound in storedPassPhrases always holds there.
void TestServerSettings::initTestCase()
{
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_install_malloc_and_free_hooks(noteAllocation, ignoreFree);
#else
    Q_UNUSED(noteAllocation)
    Q_UNUSED(ignoreFree)
#endif
}

void TestServerSettings::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // A new base directory per test means neither installation.ini nor server.ini exists at the
    // start.
    AppGlobals::setBaseDir(dir->path());
    g_messages.clear();
    qInstallMessageHandler(collect);
}

void TestServerSettings::cleanup()
{
    qInstallMessageHandler(nullptr);
}

void TestServerSettings::freshInstallation()
{
    // With no files at all, load() must create the installation file and use its pass phrases.
    ServerSettings settings;
    settings.load();
    // The default port when Connection/Port is absent.
    QCOMPARE(settings.port(), quint16(55321));
    QVERIFY(settings.defaultsInForce());
    QCOMPARE(settings.passPhrase1().size(), InstallationSettings::passPhraseLength);
    QCOMPARE(settings.passPhrase2().size(), InstallationSettings::passPhraseLength);
    // The two generated pass phrases must differ from each other.
    QVERIFY(settings.passPhrase1() != settings.passPhrase2());

    InstallationSettings installation;
    installation.load();
    QCOMPARE(installation.passPhrase1(), settings.passPhrase1());
    QCOMPARE(installation.passPhrase2(), settings.passPhrase2());

    QCOMPARE(modeOf(InstallationSettings::fileName()), 0600);
    // The installation file must not be under Base/, the directory that holds server.ini.
    QVERIFY(!InstallationSettings::fileName().startsWith(baseDir() + "/Base/"));
    // Created empty and owner-only before anything is written into it.
    QCOMPARE(modeOf(serverIni()), 0600);
    // After load() a non-null settings object is exposed.
    QVERIFY(settings.settings());

    // One message, for the new pass phrases: it says where, not what. The
    // defaults in force are what a fresh box has and no error.
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.at(0).contains(InstallationSettings::fileName()));
    QVERIFY(!mentionsAny(g_messages, {settings.passPhrase1(), settings.passPhrase2()}));

    // A later load, as after a restore, says nothing more.
    g_messages.clear();
    settings.load();
    QVERIFY(settings.defaultsInForce());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

void TestServerSettings::installationFileReused()
{
    // The first load creates the file; its bytes are saved to show that the second load leaves it
    // untouched.
    InstallationSettings first;
    first.load();
    const QByteArray file = readAll(InstallationSettings::fileName());
    g_messages.clear();

    InstallationSettings second;
    second.load();
    QCOMPARE(second.passPhrase1(), first.passPhrase1());
    QCOMPARE(second.passPhrase2(), first.passPhrase2());
    // A byte-identical file means the second load wrote nothing.
    QCOMPARE(readAll(InstallationSettings::fileName()), file);
    QVERIFY(g_messages.isEmpty());

    // Another installation gets its own pair.
    QTemporaryDir other;
    // A fresh base directory has no installation file, so a new pair is generated; differing from
    // the first pair shows the pass phrases are not fixed values.
    AppGlobals::setBaseDir(other.path());
    InstallationSettings third;
    third.load();
    QVERIFY(third.passPhrase1() != first.passPhrase1());
    QVERIFY(third.passPhrase2() != first.passPhrase2());
}

// A file without both pass phrases is written afresh rather than letting the
// login fall back to nothing.
void TestServerSettings::damagedInstallationFileReplaced()
{
    {
        // The inner scope destroys QSettings, so the file with a single pass phrase is written
        // before load() reads it.
        QSettings ini(InstallationSettings::fileName(), QSettings::IniFormat);
        ini.setValue("Login/DefaultPassPhrase1", "только-один");
    }
    InstallationSettings installation;
    installation.load();
    // Both pass phrases are replaced by generated ones of full length.
    QCOMPARE(installation.passPhrase1().size(), InstallationSettings::passPhraseLength);
    QCOMPARE(installation.passPhrase2().size(), InstallationSettings::passPhraseLength);
    // The rewritten file is owner-only as well.
    QCOMPARE(modeOf(InstallationSettings::fileName()), 0600);
    QCOMPARE(g_messages.size(), 1);

    // A second load returns the replacement pair, so it was saved.
    InstallationSettings reread;
    reread.load();
    QCOMPARE(reread.passPhrase1(), installation.passPhrase1());
    QCOMPARE(reread.passPhrase2(), installation.passPhrase2());
}

void TestServerSettings::newPassPhraseClasses()
{
    // Letters used to recognise the Cyrillic class; Ё and ё are not in this set, so a phrase whose
    // only Cyrillic letters were those would fail the check.
    const QString cyrillic = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя";
    QSet<QString> seen;
    // Each of 200 new pass phrases must have the full length and contain all four character
    // classes.
    for (int i = 0; i < 200; ++i) {
        const QString phrase = InstallationSettings::newPassPhrase();
        QCOMPARE(phrase.size(), InstallationSettings::passPhraseLength);
        bool hasCyrillic = false, hasLatin = false, hasDigit = false, hasPunctuation = false;
        for (const QChar c : phrase) {
            hasCyrillic |= cyrillic.contains(c);
            // Latin means an ASCII letter; Cyrillic letters are above 127, so they never count as
            // Latin.
            hasLatin |= c.unicode() < 128 && c.isLetter();
            hasDigit |= c.isDigit();
            hasPunctuation |= QStringLiteral("!$%*+-.:?_~").contains(c);
        }
        QVERIFY2(hasCyrillic && hasLatin && hasDigit && hasPunctuation, qPrintable(phrase));
        seen.insert(phrase);
    }
    // A set of size 200 means no pass phrase repeated within the run.
    QCOMPARE(seen.size(), 200);
}

void TestServerSettings::storedPassPhrases_data()
{
    QTest::addColumn<QByteArray>("pwd1");
    QTest::addColumn<QByteArray>("pwd2");
    // Empty: the installation's defaults.
    QTest::addColumn<QString>("login1");
    QTest::addColumn<QString>("login2");
    // How many critical messages the row expects: one for each stored value that is present but
    // cannot be decoded.
    QTest::addColumn<int>("undecodable");

    const QByteArray absent;
    const QByteArray one = stored("пароль-один");
    const QByteArray two = stored("Password#2");
    // Only when both values decode does the login use them instead of the defaults.
    QTest::newRow("both stored") << one << two << QString("пароль-один") << QString("Password#2")
                                 << 0;
    QTest::newRow("both absent") << absent << absent << QString() << QString() << 0;
    // A single stored pass phrase is not enough: the login takes both defaults, and no message is
    // logged because an absent value is not damage.
    QTest::newRow("first stored only") << one << absent << QString() << QString() << 0;
    QTest::newRow("second stored only") << absent << two << QString() << QString() << 0;
    QTest::newRow("first stored empty") << QByteArray("") << two << QString() << QString() << 0;
    // Decoded text is cut at the first zero byte: "abc\0def" gives "abc".
    QTest::newRow("cut at the first zero byte")
        << stored(QByteArray("abc\0def", 7)) << two << QString("abc") << QString("Password#2") << 0;
    // "!!!*" is not base64, so that value is damaged: one message, and both defaults apply.
    QTest::newRow("not base64") << QByteArray("!!!*") << two << QString() << QString() << 1;
    QTest::newRow("not compressed")
        << QByteArray("plain text, not zlib").toBase64() << two << QString() << QString() << 1;
    // The four-byte length header of qCompress("x") is replaced by 0x7fffffff while the zlib data
    // still holds "x"; trusting the header would allocate about 2 GiB, which the 1 MiB bound in
    // storedPassPhrases catches.
    QTest::newRow("claims 2 GiB")
        << (QByteArray::fromHex("7fffffff") + qCompress("x").mid(4)).toBase64() << two << QString()
        << QString() << 1;
    // Decodes, but to empty text, so it counts as damaged and gets a message, unlike an empty
    // stored value, which gets none.
    QTest::newRow("compressed empty text") << stored("") << two << QString() << QString() << 1;
    // A lone zero byte is cut to empty text, the same case as the row above.
    QTest::newRow("only a zero byte")
        << stored(QByteArray(1, '\0')) << two << QString() << QString() << 1;
    // 100000 bytes in base64 become 133336 characters; this decodes correctly but is expected to
    // be refused as damaged.
    QTest::newRow("far too long") << stored(QByteArray(100000, 'a').toBase64()) << two << QString()
                                  << QString() << 1;
    QTest::newRow("both undecodable")
        << QByteArray("!!!*") << QByteArray("%%%%") << QString() << QString() << 2;
}

void TestServerSettings::storedPassPhrases()
{
    QFETCH(QByteArray, pwd1);
    QFETCH(QByteArray, pwd2);
    QFETCH(QString, login1);
    QFETCH(QString, login2);
    QFETCH(int, undecodable);
    InstallationSettings installation;
    // The installation is loaded before server.ini is written, so its message for new pass phrases
    // can be cleared and only ServerSettings::load() is counted.
    installation.load();
    writeServerIni(pwd1, pwd2, QVariant());
    g_messages.clear();

    ServerSettings settings;
    // Reset just before load(), so only allocations made while loading are measured.
    g_largestAllocation = 0;
    settings.load();
    QVERIFY2(g_largestAllocation < 1024 * 1024,
             qPrintable(QString::number(g_largestAllocation.load())));
    // Rows with an empty expected login are the ones where both defaults apply.
    const bool defaults = login1.isEmpty();
    QCOMPARE(settings.defaultsInForce(), defaults);
    QCOMPARE(settings.passPhrase1(), defaults ? installation.passPhrase1() : login1);
    QCOMPARE(settings.passPhrase2(), defaults ? installation.passPhrase2() : login2);
    QCOMPARE(g_messages.size(), undecodable);
    for (int i = 0; i < undecodable; ++i)
        QVERIFY(g_messages.at(i).contains(serverIni()));
    // No message may contain a default pass phrase or the stored "Password#2".
    QVERIFY(!mentionsAny(g_messages,
                         {installation.passPhrase1(), installation.passPhrase2(), "Password#2"}));
}

void TestServerSettings::port_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("critical");
    QTest::newRow("absent") << QVariant() << 55321 << false;
    QTest::newRow("int") << QVariant(40000) << 40000 << false;
    QTest::newRow("text") << QVariant("1234") << 1234 << false;
    // 70000 is cut to 16 bits, giving 70000 − 65536 = 4464, without a message.
    QTest::newRow("cut to 16 bits") << QVariant(70000) << 70000 - 65536 << false;
    // Text that is not a number gives the default port and one critical message.
    QTest::newRow("not a number") << QVariant("abc") << 55321 << true;
}

void TestServerSettings::port()
{
    QFETCH(QVariant, value);
    QFETCH(int, port);
    QFETCH(bool, critical);
    // Both pass phrases are valid, so only the port can produce a message.
    writeServerIni(stored("a"), stored("b"), value);
    // The installation file is created here and its message cleared before ServerSettings is
    // loaded.
    InstallationSettings().load();
    g_messages.clear();
    ServerSettings settings;
    settings.load();
    QCOMPARE(int(settings.port()), port);
    QCOMPARE(g_messages.size(), critical ? 1 : 0);
}

void TestServerSettings::storeWritesStoredForm()
{
    ServerSettings settings;
    settings.load();
    // store() updates the values in memory as well as the file, so the checks right after it need
    // no reload.
    settings.store("один", "two", 40000);
    QCOMPARE(settings.port(), quint16(40000));
    QVERIFY(!settings.defaultsInForce());
    QCOMPARE(settings.passPhrase1(), QStringLiteral("один"));
    QCOMPARE(settings.passPhrase2(), QStringLiteral("two"));

    // The stored form is UTF-8, compressed with qCompress, then base64, the same form that
    // stored() builds.
    QCOMPARE(qUncompress(QByteArray::fromBase64(storedValue("Connection/PWD1").toByteArray())),
             QStringLiteral("один").toUtf8());
    QCOMPARE(qUncompress(QByteArray::fromBase64(storedValue("Connection/PWD2").toByteArray())),
             QByteArray("two"));
    QCOMPARE(storedValue("Connection/Port").toInt(), 40000);
    // The file written by store() is owner-only.
    QCOMPARE(modeOf(serverIni()), 0600);

    g_messages.clear();
    ServerSettings reread;
    reread.load();
    QCOMPARE(reread.passPhrase1(), QStringLiteral("один"));
    QCOMPARE(reread.passPhrase2(), QStringLiteral("two"));
    QCOMPARE(reread.port(), quint16(40000));
    QVERIFY(g_messages.isEmpty());
}

// One empty pass phrase: the login takes both defaults, yet the file keeps
// what was sent, the empty one as an empty value.
void TestServerSettings::storeWithOneEmptyUsesDefaults()
{
    ServerSettings settings;
    settings.load();
    InstallationSettings installation;
    installation.load();
    g_messages.clear();

    // With the first pass phrase empty, the login falls back to both defaults, and no message is
    // logged.
    settings.store(QString(), "two", 55321);
    QVERIFY(settings.defaultsInForce());
    QCOMPARE(settings.passPhrase1(), installation.passPhrase1());
    QCOMPARE(settings.passPhrase2(), installation.passPhrase2());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
    // The empty pass phrase is written as an empty value, while the second is stored encoded.
    QVERIFY(storedValue("Connection/PWD1").toByteArray().isEmpty());
    QCOMPARE(qUncompress(QByteArray::fromBase64(storedValue("Connection/PWD2").toByteArray())),
             QByteArray("two"));
}

// A file written readable by others (an older version, a restore by hand) is
// narrowed, and a write through Qt's settings class keeps it so.
void TestServerSettings::existingFileMadeOwnerOnly()
{
    writeServerIni(stored("a"), stored("b"), 40000);
    // Mode 0644 is set on purpose, so the narrowing can be seen.
    QVERIFY(QFile::setPermissions(serverIni(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ReadGroup |
                                                   QFileDevice::ReadOther));
    ServerSettings settings;
    settings.load();
    // load() alone narrows the file to 0600.
    QCOMPARE(modeOf(serverIni()), 0600);
    settings.store("c", "d", 40001);
    // It stays 0600 after store() rewrites the file.
    QCOMPARE(modeOf(serverIni()), 0600);
    QCOMPARE(settings.port(), quint16(40001));
}

QTEST_GUILESS_MAIN(TestServerSettings)
#include "tst_serversettings.moc"
