/*
 * Tests LogFile, a journal that rotates at a byte limit, inside a fresh temporary application
 * directory that init sets before each test. A write that brings the file past its limit moves the
 * whole file, including that entry, to a ".bak" beside it, and writing goes on in an empty file
 * under the same name. With keepLines set, the journal also keeps its lines in memory: it reads
 * them back on open, cleaned and capped in count, and then follows writes, rotation and clear. The
 * tests also check that unsafe names are refused and that a journal that cannot open ignores
 * writes. The helpers read and append raw bytes through QFile, not through LogFile, so the
 * expected contents do not depend on the code under test.
 */
#include "core/AppGlobals.h"
#include "core/LogFile.h"
#include "core/Logging.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Returns an empty array when the file cannot be opened, so a ".bak" that does not exist compares
// equal to empty content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return only from this helper; a failure is still recorded and fails the
// test that called it.
void append(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(data), qint64(data.size()));
}

// "[dd.MM.yy, hh:mm:ss]" built apart from the journal's own formatting.
QString stampOf(const QDateTime &time)
{
    const QDate d = time.date();
    const QTime t = time.time();
    // year % 100 keeps the year to two digits, matching the two-digit year in the journal's stamp.
    return QString::asprintf("[%02d.%02d.%02d, %02d:%02d:%02d]", d.day(), d.month(), d.year() % 100,
                             t.hour(), t.minute(), t.second());
}

// Every entry below root, directories marked with a trailing slash.
QSet<QString> entriesBelow(const QString &root)
{
    QSet<QString> entries;
    // Hidden and System are included so that any new entry, even a dot-file or a special file,
    // appears in the before-and-after difference that unsafeNameRefused takes.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The trailing slash lets unsafeNameRefused accept new directories inside the log
        // directory while still rejecting any new file.
        entries.insert(it.fileInfo().isDir() ? path + '/' : path);
    }
    return entries;
}

} // namespace

class tst_LogFile : public QObject {
    Q_OBJECT

private slots:
    void init();

    void rotationLimit_data();
    void rotationLimit();
    void secondRotationReplacesBak();
    void reopenWhileOpenChangesNothing();

    void readBackKeepsFirstLines();
    void readBackCleansLines();
    void keptLinesRestartAfterRotation();

    void stampedEntryIsOneLine();
    void clearEmptiesJournal();

    void unsafeNameRefused_data();
    void unsafeNameRefused();
    void subdirectoryJournalRotatesInPlace();
    void unopenableJournalSkipsWrites();

private:
    // Logging::logDirectory depends on the base directory set in init, so this path is only valid
    // after init has run.
    QString logPath(const QString &name) const { return Logging::logDirectory() + '/' + name; }

    // Held through a pointer so that init can replace it for each test; replacing it destroys the
    // previous temporary directory and its files.
    std::unique_ptr<QTemporaryDir> base;
};

void tst_LogFile::init()
{
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    // Must happen before any LogFile is opened, so that every journal and every logPath resolves
    // inside this test's directory.
    AppGlobals::setBaseDir(base->path());
}

void tst_LogFile::rotationLimit_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<int>("entryLength");
    QTest::addColumn<bool>("keepLines");
    QTest::addColumn<bool>("rotated");

    // Limit 100 bytes; an entry of n characters takes n + 1 bytes.
    QTest::newRow("entry reaches the limit") << QByteArray() << 99 << false << false;
    // 100 characters plus the newline make 101 bytes, one more than the limit, so this write
    // rotates; the row above makes exactly 100 bytes and does not, so reaching the limit is
    // allowed.
    QTest::newRow("entry one byte past") << QByteArray() << 100 << false << true;
    // 59 bytes plus a newline make 60 old bytes; with 39 + 1 new bytes the file holds exactly 100.
    QTest::newRow("old content plus entry reach the limit") << QByteArray(59, 'o') + '\n'
                                                            << 39 << false << false;
    // 60 old bytes + 40 + 1 new bytes = 101, so the old content counts towards the limit and goes
    // into the ".bak" with the entry.
    QTest::newRow("old content plus entry one byte past") << QByteArray(59, 'o') + '\n'
                                                          << 40 << false << true;
    // Keeping lines in memory does not move the threshold; these rows repeat the first two with
    // keepLines set.
    QTest::newRow("kept lines, reaches the limit") << QByteArray() << 99 << true << false;
    QTest::newRow("kept lines, one byte past") << QByteArray() << 100 << true << true;
}

void tst_LogFile::rotationLimit()
{
    QFETCH(QByteArray, existing);
    QFETCH(int, entryLength);
    QFETCH(bool, keepLines);
    QFETCH(bool, rotated);

    const QString path = logPath("limit.log");
    // The directory is made by hand because the existing content is written before the journal has
    // created anything.
    QVERIFY(Logging::makePath(Logging::logDirectory()));
    if (!existing.isEmpty())
        append(path, existing);

    LogFile journal(100);
    QVERIFY(journal.open("limit.log", keepLines));
    const QByteArray entry(entryLength, 'e');
    // The second argument turns stamping off, so each entry adds exactly its length plus one byte.
    journal.write(QString::fromLatin1(entry), false);

    // The full content after the first write, whether it ends up in the ".bak" or in the live
    // file.
    const QByteArray written = existing + entry + '\n';
    QCOMPARE(QFileInfo::exists(path + ".bak"), rotated);
    QCOMPARE(readAll(path + ".bak"), rotated ? written : QByteArray());
    QCOMPARE(readAll(path), rotated ? QByteArray() : written);

    // Writing goes on in the file under the same name; past the limit now
    // when the first entry was not rotated.
    QVERIFY(journal.isOpen());
    QCOMPARE(journal.fileName(), path);
    journal.write("next", false);
    // Without rotation the file holds exactly 100 bytes, so "next\n" brings it to 105 and this
    // second write rotates everything; with rotation the old ".bak" stays and "next\n" starts the
    // new file.
    QCOMPARE(readAll(path + ".bak"), rotated ? written : written + "next\n");
    QCOMPARE(readAll(path), rotated ? QByteArray("next\n") : QByteArray());
}

void tst_LogFile::secondRotationReplacesBak()
{
    // With a limit of 10, "first entry\n" (12 bytes) and "second entry\n" (13 bytes) each rotate
    // on their own, while "third\n" (6 bytes) stays.
    LogFile journal(10);
    QVERIFY(journal.open("twice.log", false));
    journal.write("first entry", false);
    journal.write("second entry", false);

    const QString path = logPath("twice.log");
    // Only the second entry is in the ".bak": the second rotation replaced the file that held the
    // first.
    QCOMPARE(readAll(path + ".bak"), QByteArray("second entry\n"));
    QCOMPARE(readAll(path), QByteArray());
    journal.write("third", false);
    QCOMPARE(readAll(path), QByteArray("third\n"));
}

void tst_LogFile::reopenWhileOpenChangesNothing()
{
    LogFile journal;
    QVERIFY(journal.open("first.log", false));
    // The return value is ignored; the test checks only that the journal still writes to the first
    // file.
    journal.open("second.log", true);

    QCOMPARE(journal.fileName(), logPath("first.log"));
    QVERIFY(!QFileInfo::exists(logPath("second.log")));
    journal.write("entry", false);
    QCOMPARE(readAll(logPath("first.log")), QByteArray("entry\n"));
    // The first open did not ask for kept lines, so writes do not fill lines() either.
    QVERIFY(journal.lines().isEmpty());
}

void tst_LogFile::readBackKeepsFirstLines()
{
    QVERIFY(Logging::makePath(Logging::logDirectory()));
    QByteArray content;
    // 150000 lines of UTF-8 text, more than the journal reads back.
    for (int i = 0; i < 150000; ++i)
        content += QStringLiteral("строка %1\n").arg(i).toUtf8();
    const QString path = logPath("big.log");
    append(path, content);

    LogFile journal(LogFile::scriptSizeLimit);
    QVERIFY(journal.open("big.log", true));
    const QStringList lines = journal.lines();
    // Read-back stops early: of the 150000 lines, only the first 99999 come back.
    QCOMPARE(lines.size(), 99999);
    QCOMPARE(lines.first(), QStringLiteral("строка 0"));
    QCOMPARE(lines.last(), QStringLiteral("строка 99998"));

    // The limit is for reading back only; a new entry goes to the end of the
    // file, not where reading stopped.
    journal.write("новая запись", false);
    // A write appends to the kept lines, so their count can go past the number that was read back.
    QCOMPARE(journal.lines().size(), 100000);
    QCOMPARE(journal.lines().last(), QStringLiteral("новая запись"));
    QCOMPARE(readAll(path), content + QStringLiteral("новая запись\n").toUtf8());
}

void tst_LogFile::readBackCleansLines()
{
    // The literal contains NUL bytes, so its length comes from sizeof and not from the first NUL.
    static const char raw[] = "  a \t  b  \n"
                              "до\0после\n"
                              "\tтолько \x0b\x0c пробелы\r\n"
                              "\n"
                              "\xd0\xb0\0\xff\n"
                              "без перевода строки";
    QVERIFY(Logging::makePath(Logging::logDirectory()));
    // sizeof raw - 1 drops only the terminating NUL; building the array from the pointer alone
    // would stop at the first embedded NUL.
    append(logPath("dirty.log"), QByteArray(raw, sizeof raw - 1));

    LogFile journal;
    QVERIFY(journal.open("dirty.log", true));
    // Expected cleaning: runs of spaces, tabs, vertical tabs and form feeds become one space and
    // the ends are trimmed; a line ends at a NUL, so whatever follows a NUL is dropped; the CR of
    // a CRLF goes; an empty line stays as an empty string; a last line without a newline is still
    // returned.
    const QStringList expected{QStringLiteral("a b"),
                               QStringLiteral("до"),
                               QStringLiteral("только пробелы"),
                               QString(),
                               QStringLiteral("а"),
                               QStringLiteral("без перевода строки")};
    QCOMPARE(journal.lines(), expected);
}

void tst_LogFile::keptLinesRestartAfterRotation()
{
    QVERIFY(Logging::makePath(Logging::logDirectory()));
    const QString path = logPath("kept.log");
    append(path, "old one\nold two\n");

    // The old content is 16 bytes and the entry 42 + 1 bytes, 59 in total, so the first write
    // passes the limit of 50.
    LogFile journal(50);
    QVERIFY(journal.open("kept.log", true));
    QCOMPARE(journal.lines(), QStringList({"old one", "old two"}));

    journal.write("this entry passes the limit of fifty bytes", false);
    // Rotation empties the kept lines along with the file.
    QVERIFY(journal.lines().isEmpty());
    QCOMPARE(readAll(path + ".bak"),
             QByteArray("old one\nold two\nthis entry passes the limit of fifty bytes\n"));

    // After rotation, kept lines follow new writes again and match the new file exactly.
    journal.write("после ротации", false);
    journal.write("ещё одна", false);
    QCOMPARE(journal.lines(), QStringList({"после ротации", "ещё одна"}));
    QCOMPARE(readAll(path), QStringLiteral("после ротации\nещё одна\n").toUtf8());
}

void tst_LogFile::stampedEntryIsOneLine()
{
    LogFile journal;
    QVERIFY(journal.open("stamped.log", true));
    // The stamp is taken during the write, so the second it shows lies between these two readings;
    // both are accepted.
    const QDateTime before = QDateTime::currentDateTime();
    journal.write(QStringLiteral("  Канал:\tвход\r\nпользователь   Иван\n\n\tзавершён  "), true);
    const QDateTime after = QDateTime::currentDateTime();

    // Tabs, CR, LF and repeated spaces in the entry collapse to single spaces and the ends are
    // trimmed, so the whole entry becomes one line behind the stamp.
    const QString text = QStringLiteral(" Канал: вход пользователь Иван завершён");
    const QString atBefore = stampOf(before) + text;
    const QString atAfter = stampOf(after) + text;
    const QByteArray file = readAll(logPath("stamped.log"));
    QVERIFY2(file == (atBefore + '\n').toUtf8() || file == (atAfter + '\n').toUtf8(), file);
    // The kept line is the file's line with the stamp included, without its newline.
    QCOMPARE(journal.lines(), QStringList({QString::fromUtf8(file.chopped(1))}));
}

void tst_LogFile::clearEmptiesJournal()
{
    // The first entry is 47 + 1 bytes, more than the limit of 45, so it rotates at once, and "kept
    // entry" alone stays.
    LogFile journal(45);
    QVERIFY(journal.open("clear.log", true));
    journal.write("an entry long enough to be rotated away at once", false);
    journal.write("kept entry", false);
    const QString path = logPath("clear.log");
    QVERIFY(QFileInfo::exists(path + ".bak"));
    QCOMPARE(journal.lines(), QStringList({"kept entry"}));

    // clear removes the ".bak", leaves the live file in place at zero length and empties the kept
    // lines.
    journal.clear();
    QVERIFY(!QFileInfo::exists(path + ".bak"));
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(QFileInfo(path).size(), qint64(0));
    QVERIFY(journal.lines().isEmpty());

    journal.write("первая", true);
    // A single line ending in a newline splits into that line and an empty tail, hence two parts.
    const QList<QByteArray> fileLines = readAll(path).split('\n');
    QCOMPARE(fileLines.size(), 2);
    QVERIFY(fileLines.at(0).startsWith('['));
    QVERIFY(fileLines.at(0).endsWith(QStringLiteral("] первая").toUtf8()));
    QCOMPARE(journal.lines(), QStringList({QString::fromUtf8(fileLines.at(0))}));
}

void tst_LogFile::unsafeNameRefused_data()
{
    QTest::addColumn<QString>("name");

    // "<base>" stands for the application directory of the test.
    QTest::newRow("parent") << "../x";
    QTest::newRow("climbing out of a subdirectory") << "a/../../x";
    QTest::newRow("climbing out of the application directory") << "../../../x";
    QTest::newRow("absolute system path") << "/etc/x";
    QTest::newRow("absolute path beside the log directory") << "<base>/x";
    // A NUL followed by a path that climbs out: a check that stopped at the NUL would see only
    // "x".
    QTest::newRow("NUL") << QStringLiteral("x") + QChar(0) + "/../../../y";
    QTest::newRow("NUL at the end") << QStringLiteral("x.log") + QChar(0);
    QTest::newRow("line break") << "x\n.log";
    QTest::newRow("tab") << "x\t.log";
    QTest::newRow("escape") << "x\x1b[2J.log";
    QTest::newRow("delete") << "x\x7f.log";
    // U+0085 is a C1 control character and is refused like the ASCII controls above it.
    QTest::newRow("C1 control") << QStringLiteral("x") + QChar(0x85) + ".log";
}

void tst_LogFile::unsafeNameRefused()
{
    QFETCH(QString, name);
    // The temporary path is known only at run time, so the data rows hold a placeholder that is
    // replaced here.
    name.replace("<base>", base->path());

    const QString logDir = Logging::logDirectory();
    QVERIFY(Logging::makePath(logDir));
    // Recorded so that the end of the test can show the journal neither created nor removed an
    // absolute target that entriesBelow does not see.
    const bool absoluteExisted = QFileInfo::exists(name);
    const QSet<QString> before = entriesBelow(base->path());

    LogFile journal(10);
    QVERIFY(!journal.open(name, true));
    QVERIFY(!journal.isOpen());
    // A refused journal must ignore this entry, even though it is past the limit and would
    // otherwise rotate, and must also ignore clear.
    journal.write("an entry past the limit", true);
    journal.clear();
    QVERIFY(journal.lines().isEmpty());

    // No file anywhere, and not even a directory outside the log directory.
    for (const QString &entry : entriesBelow(base->path()) - before)
        QVERIFY2(entry.startsWith(logDir + '/') && entry.endsWith('/'), qPrintable(entry));
    // Absolute names may point outside the temporary directory, so their existence is checked
    // directly.
    if (QDir::isAbsolutePath(name))
        QCOMPARE(QFileInfo::exists(name), absoluteExisted);
}

void tst_LogFile::subdirectoryJournalRotatesInPlace()
{
    LogFile journal(30);
    // A relative name with subdirectories is accepted, and the missing directories are created
    // below the log directory.
    QVERIFY(journal.open("scripts/out/data.txt", false));
    const QString path = logPath("scripts/out/data.txt");
    QCOMPARE(journal.fileName(), path);

    // 30 characters plus the newline make 31 bytes, more than 30, so this write rotates; the
    // ".bak" goes into the same subdirectory.
    journal.write("an entry that passes the limit", false);
    QCOMPARE(readAll(path + ".bak"), QByteArray("an entry that passes the limit\n"));
    journal.write("после", false);
    QCOMPARE(readAll(path), QStringLiteral("после\n").toUtf8());
    QCOMPARE(journal.fileName(), path);
    // Neither the file nor its ".bak" appears flat in the log directory.
    QVERIFY(!QFileInfo::exists(logPath("data.txt")));
    QVERIFY(!QFileInfo::exists(logPath("data.txt.bak")));
}

void tst_LogFile::unopenableJournalSkipsWrites()
{
    // A regular file where the log directory's parent should be.
    append(base->path() + "/log", "not a directory\n");

    LogFile journal;
    // The log directory cannot be created below a regular file, so the open fails.
    QVERIFY(!journal.open("blocked.log", true));
    QVERIFY(!journal.isOpen());
    journal.write("entry", true);
    journal.clear();
    QVERIFY(journal.lines().isEmpty());
    // The blocking file keeps its content: nothing was written into it or put in its place.
    QCOMPARE(readAll(base->path() + "/log"), QByteArray("not a directory\n"));
}

// Generates main() with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(tst_LogFile)
#include "tst_logfile.moc"
