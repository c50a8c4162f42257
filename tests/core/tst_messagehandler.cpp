/*
 * Tests the process message handler that Logging::installLogging puts in place. Info and critical
 * messages go to standard error with a prefix and to Info.log or Critical.log behind a stamp;
 * debug and warning messages produce neither; text passed to Logging::fatalMessage goes to
 * Fatal.log and requests a stop with exit code -1 instead of aborting. All tests share one
 * temporary base directory and one installed handler for the whole run, so the logs grow from test
 * to test, and each check compares sizes or contents from before and after. StderrCapture
 * redirects descriptor 2 into a file around each check. Further tests cover rotation of the
 * process logs at 1 MiB, eight threads writing at once, and close-on-exec descriptors.
 */
#include "core/AppGlobals.h"
#include "core/Logging.h"
#include "core/MessageLogFile.h"
#include "core/StopRequest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 1 MiB, the size at which processLogRotation expects a process log to rotate.
constexpr qint64 processLogLimit = 1048576;
// "[dd.MM.yy, hh:mm:ss] " before the text and "\n" after it.
constexpr int stampedLineOverhead = 22;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 sizeOf(const QString &path)
{
    // QFileInfo::size gives 0 for a missing file, so a log that was never written counts as empty.
    return QFileInfo(path).size();
}

// Appends filler lines behind the writer's back (its appends still land at
// the real end) until the file holds exactly `size` bytes.
void fillTo(const QString &path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    // In append mode size() is the current length, so the loop writes only the bytes still
    // missing.
    qint64 missing = size - file.size();
    QVERIFY(missing >= 0);
    while (missing > 0) {
        // Chunks of at most 1000 bytes, each ending in a newline, keep the file made of lines; for
        // example, 2500 missing bytes are written as 1000, 1000 and 500.
        const qint64 length = qMin<qint64>(missing, 1000);
        QByteArray line(int(length), 'f');
        line[int(length) - 1] = '\n';
        QCOMPARE(file.write(line), length);
        missing -= length;
    }
}

QByteArray stampOf(const QDateTime &time)
{
    const QDate d = time.date();
    const QTime t = time.time();
    // year - 2000 yields the two-digit year used in the stamp.
    return QString::asprintf("[%02d.%02d.%02d, %02d:%02d:%02d]", d.day(), d.month(),
                             d.year() - 2000, t.hour(), t.minute(), t.second())
        .toLatin1();
}

// A line written between the before and after readings carries one of their two seconds, so both
// are accepted.
bool isStampedLine(const QByteArray &line, const QString &text, const QDateTime &before,
                   const QDateTime &after)
{
    // The added bytes must be exactly one line: a stamp, one space, the UTF-8 text and a newline.
    const QByteArray rest = ' ' + text.toUtf8() + '\n';
    return line == stampOf(before) + rest || line == stampOf(after) + rest;
}

// Standard error redirected into a file for as long as the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const QString &path) : path(path)
    {
        // Flushing first sends anything still buffered to the real standard error and not into the
        // capture.
        std::fflush(stderr);
        // A duplicate of the original descriptor, kept so that restore can put it back.
        saved = ::dup(STDERR_FILENO);
        // O_TRUNC makes every capture start empty even though all captures share one path.
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Restores standard error even when a failed QVERIFY returns before finish is called.
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    QByteArray finish()
    {
        // Restoring first flushes the stream, so everything written so far is in the file before
        // it is read.
        restore();
        return readAll(path);
    }

private:
    void restore()
    {
        // saved is -1 once restored, so a second call from the destructor after finish does
        // nothing.
        if (saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }

    QString path;
    int saved = -1;
};

// The lines of the concurrency test: every writer sends its even-numbered
// texts as info and its odd-numbered ones as critical messages; each text is
// padded to 80 bytes, so that each log gets about 1.6 MB.
class LoadLines {
public:
    // 8 writers × 4000 texts give 16000 lines per log of 80 + 22 = 102 bytes, about 1.6 MB: past 1
    // MiB once, but not twice.
    static constexpr int writers = 8;
    static constexpr int perWriter = 4000;

    // parity 0 checks the info lines (even n) and parity 1 the critical lines (odd n); each
    // writer's expected n starts at parity and steps by 2.
    explicit LoadLines(int parity) : parity(parity), next(writers, parity) {}

    static QString text(int writer, int n)
    {
        QString text = QStringLiteral("[Нагрузка] поток %1 сообщение %2 %3 ")
                           .arg(writer)
                           .arg(n, 5, 10, QLatin1Char('0'))
                           .arg(n % 2 == 0 ? "info" : "critical");
        // leftJustified counts QChars, while each Cyrillic letter takes two UTF-8 bytes;
        // subtracting the extra bytes pads to exactly 80 bytes, e.g. 50 QChars in 70 bytes are
        // padded to 60 QChars, which is 80 bytes.
        return text.leftJustified(80 - (text.toUtf8().size() - text.size()), '.');
    }

    // Each writer's texts must come whole, once each and in its own order.
    void check(const QByteArray &line)
    {
        // Static, so the pattern is compiled once for all the lines checked.
        static const QRegularExpression pattern(
            QStringLiteral("^\\[Нагрузка\\] поток (\\d) сообщение (\\d{5}) "));
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(line));
        const int writer = match.captured(1).toInt();
        const int n = match.captured(2).toInt();
        // A wrong n catches a lost, repeated or reordered line; comparing with the full text
        // catches a torn or mixed line; writer >= writers keeps the index inside next.
        if (!match.hasMatch() || writer >= writers || n != next[writer] ||
            line != text(writer, n).toUtf8())
            return fail("line", line);
        next[writer] += 2;
    }

    void fail(const QString &where, const QByteArray &line)
    {
        // Only the first fault is kept, since later ones usually follow from it.
        if (fault.isEmpty())
            fault = QStringLiteral("%1: unexpected \"%2\"").arg(where, QString::fromUtf8(line));
    }

    bool complete()
    {
        // When all lines are there, each writer has moved past its last number: 3998 + 2 = 4000
        // for even and 3999 + 2 = 4001 for odd, that is perWriter + parity.
        for (int writer = 0; writer < writers && fault.isEmpty(); ++writer)
            if (next[writer] != perWriter + parity)
                fault = QStringLiteral("writer %1 stopped at %2").arg(writer).arg(next[writer]);
        return fault.isEmpty();
    }

    QString fault;

private:
    int parity;
    std::vector<int> next;
};

// The text goes in as a %s argument, so % directives inside it are never read as formats.
void send(QtMsgType type, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    switch (type) {
    case QtDebugMsg:
        qDebug("%s", utf8.constData());
        break;
    case QtWarningMsg:
        qWarning("%s", utf8.constData());
        break;
    case QtInfoMsg:
        qInfo("%s", utf8.constData());
        break;
    case QtCriticalMsg:
        qCritical("%s", utf8.constData());
        break;
    default:
        // QFAIL returns from send only; the calling test is still marked as failed.
        QFAIL("fatal messages go through Logging::fatalMessage");
    }
}

} // namespace

class tst_MessageHandler : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void messageTypes_data();
    void messageTypes();
    void fatalMessageStopsInOrder();

    void processLogRotation();
    void unopenableProcessLogSkipsWrites();
    void concurrentWritersKeepLinesWhole();
    void processLogsCloseOnExec();

private:
    QString logPath(const QString &name) const { return Logging::logDirectory() + '/' + name; }
    QString stderrPath() const { return base.filePath("stderr.txt"); }
    QMap<QString, qint64> logSizes() const;

    // Created once for the whole run; initTestCase points the application at it.
    QTemporaryDir base;
    QtMessageHandler testHandler = nullptr;
};

void tst_MessageHandler::initTestCase()
{
    QVERIFY(base.isValid());
    AppGlobals::setBaseDir(base.path());
    // Installing nullptr returns the handler in use, which is put straight back; the handler is
    // captured so that cleanupTestCase can restore it after installLogging replaces it.
    testHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(testHandler);
    Logging::installLogging();
}

void tst_MessageHandler::cleanupTestCase()
{
    Logging::uninstallLogging();
    qInstallMessageHandler(testHandler);
}

void tst_MessageHandler::cleanup()
{
    // fatalMessageStopsInOrder leaves a stop request behind, so it is cleared after every test.
    StopRequest::resetForTest();
}

QMap<QString, qint64> tst_MessageHandler::logSizes() const
{
    QMap<QString, qint64> sizes;
    // Sizes before a check; a missing log counts as 0.
    for (const char *name : {"Info.log", "Critical.log", "Fatal.log"})
        sizes[name] = sizeOf(logPath(name));
    return sizes;
}

void tst_MessageHandler::messageTypes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QString>("logName");

    // Debug and warning rows expect no standard error output and no growth in any of the three
    // logs.
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray() << QString();
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray() << QString();
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("Info: ") << "Info.log";
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("Critical: ") << "Critical.log";
}

void tst_MessageHandler::messageTypes()
{
    QFETCH(int, type);
    QFETCH(QByteArray, prefix);
    QFETCH(QString, logName);

    // Format directives in the text must come out as they are.
    const QString text = QStringLiteral("[Тест::messageTypes] %1: «сообщение» %s %d 100%")
                             .arg(QTest::currentDataTag());
    const QMap<QString, qint64> before = logSizes();
    const QDateTime start = QDateTime::currentDateTime();
    StderrCapture capture(stderrPath());
    send(QtMsgType(type), text);
    const QByteArray errors = capture.finish();
    const QDateTime end = QDateTime::currentDateTime();

    // Standard error gets the local 8-bit encoding, while the log files hold UTF-8.
    QCOMPARE(errors, prefix.isEmpty() ? QByteArray() : prefix + text.toLocal8Bit() + '\n');
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        // Taking the bytes from the old size onward leaves only what this row added.
        const QByteArray added = readAll(logPath(it.key())).mid(int(it.value()));
        if (it.key() == logName)
            QVERIFY2(isStampedLine(added, text, start, end), added);
        else
            QCOMPARE(added, QByteArray());
    }
    QVERIFY(!StopRequest::requested());
}

void tst_MessageHandler::fatalMessageStopsInOrder()
{
    const QString text =
        QStringLiteral("[SimpleFileDB::openFile]: Не совпадает размер записи файла x");
    const QMap<QString, qint64> before = logSizes();
    const QDateTime start = QDateTime::currentDateTime();
    StderrCapture capture(stderrPath());
    // Uses the dedicated fatal path rather than qFatal, which send refuses.
    Logging::fatalMessage(text);
    const QByteArray errors = capture.finish();
    const QDateTime end = QDateTime::currentDateTime();

    // Still here: the handler returned instead of aborting.
    QCOMPARE(errors, "Fatal: " + text.toLocal8Bit() + '\n');
    const QByteArray added = readAll(logPath("Fatal.log")).mid(int(before["Fatal.log"]));
    QVERIFY2(isStampedLine(added, text, start, end), added);
    QCOMPARE(sizeOf(logPath("Info.log")), before["Info.log"]);
    QCOMPARE(sizeOf(logPath("Critical.log")), before["Critical.log"]);
    // The fatal text alone has already requested a stop with exit code -1.
    QCOMPARE(StopRequest::exitCode(), -1);

    // A normal stop asked for afterwards (SIGTERM, the quit command) does not
    // hide the failure.
    StopRequest::request(0);
    // A later request with 0 leaves the failure code in place.
    QCOMPARE(StopRequest::exitCode(), -1);

    // exec is expected to return -1 at once because a stop is already requested; if it does not,
    // the timer ends the loop with 99 after five seconds, so the comparison fails instead of
    // hanging.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, QCoreApplication::instance(),
            [] { QCoreApplication::exit(99); });
    guard.start(5000);
    QCOMPARE(QCoreApplication::exec(), -1);
}

void tst_MessageHandler::processLogRotation()
{
    const QString path = logPath("Info.log");
    const QString bak = path + ".bak";
    // A ".bak" from an earlier test would make the "no rotation yet" check meaningless.
    QFile::remove(bak);
    const QString text = QStringLiteral("[Тест::processLogRotation] строка %1");
    // The byte size of one stamped line for these texts, since the numbers 1 to 4 all have the
    // same length.
    const qint64 line = stampedLineOverhead + text.arg(1).toUtf8().size();
    // Keeps the standard error copies of these messages out of the test output.
    StderrCapture capture(stderrPath());

    fillTo(path, processLogLimit - line);
    qInfo("%s", qUtf8Printable(text.arg(1)));
    QCOMPARE(sizeOf(path), processLogLimit);
    QVERIFY(!QFileInfo::exists(bak));

    qInfo("%s", qUtf8Printable(text.arg(2)));
    QCOMPARE(sizeOf(bak), processLogLimit + line);
    QVERIFY(readAll(bak).endsWith(text.arg(2).toUtf8() + '\n'));
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(sizeOf(path), qint64(0));

    const QDateTime start = QDateTime::currentDateTime();
    qInfo("%s", qUtf8Printable(text.arg(3)));
    const QDateTime end = QDateTime::currentDateTime();
    const QByteArray third = readAll(path);
    QVERIFY2(isStampedLine(third, text.arg(3), start, end), third);

    // One byte past the limit; the new ".bak" replaces the older one.
    fillTo(path, processLogLimit + 1 - line);
    qInfo("%s", qUtf8Printable(text.arg(4)));
    const QByteArray rotated = readAll(bak);
    QCOMPARE(qint64(rotated.size()), processLogLimit + 1);
    QVERIFY(rotated.startsWith(third));
    QVERIFY(rotated.endsWith(text.arg(4).toUtf8() + '\n'));
    QVERIFY(!rotated.contains(text.arg(2).toUtf8()));
    QCOMPARE(sizeOf(path), qint64(0));
}

void tst_MessageHandler::unopenableProcessLogSkipsWrites()
{
    // A regular file, so no log can be opened below it as if it were a directory.
    const QString blocker = base.filePath("blocker");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    MessageLogFile log;
    log.open(QFile::encodeName(blocker + "/Info.log"));
    QVERIFY(!log.isOpen());
    log.write("skipped");
    // The blocking file is left empty: the write was skipped and nothing was put in its place.
    QCOMPARE(sizeOf(blocker), qint64(0));
}

void tst_MessageHandler::concurrentWritersKeepLinesWhole()
{
    // Removing the ".bak" and truncating each log leaves only this test's lines to check; resize
    // expects the log to exist.
    for (const char *name : {"Info.log", "Critical.log"}) {
        QFile::remove(logPath(name) + ".bak");
        QVERIFY(QFile::resize(logPath(name), 0));
    }

    // Every thread waits on this flag, so all of them start writing at the same moment and their
    // messages interleave.
    std::atomic<bool> go{false};
    StderrCapture capture(stderrPath());
    std::vector<std::thread> writers;
    for (int writer = 0; writer < LoadLines::writers; ++writer)
        writers.emplace_back([writer, &go] {
            while (!go.load())
                std::this_thread::yield();
            for (int n = 0; n < LoadLines::perWriter; ++n) {
                const QByteArray text = LoadLines::text(writer, n).toUtf8();
                if (n % 2 == 0)
                    qInfo("%s", text.constData());
                else
                    qCritical("%s", text.constData());
            }
        });
    go = true;
    for (std::thread &writer : writers)
        writer.join();
    const QByteArray errors = capture.finish();

    LoadLines infoErrors(0), criticalErrors(1);
    for (const QByteArray &line : errors.split('\n')) {
        // "Info: " is 6 bytes and "Critical: " is 10, hence the offsets.
        if (line.startsWith("Info: "))
            infoErrors.check(line.mid(6));
        else if (line.startsWith("Critical: "))
            criticalErrors.check(line.mid(10));
        else if (!line.isEmpty())
            infoErrors.fail("standard error", line);
    }
    QVERIFY2(infoErrors.complete(), qPrintable(infoErrors.fault));
    QVERIFY2(criticalErrors.complete(), qPrintable(criticalErrors.fault));

    // The stamp plus its space is 21 characters, matching left(21) and mid(21) below.
    const QRegularExpression stamp(R"(^\[\d\d\.\d\d\.\d\d, \d\d:\d\d:\d\d\] )");
    for (const char *name : {"Info.log", "Critical.log"}) {
        const QString path = logPath(name);
        // Each log passes 1 MiB once and never twice: every line is in the
        // ".bak" or in the new file.
        QVERIFY(QFileInfo::exists(path + ".bak"));
        // The ".bak" holds the older lines and the live file the newer ones, so putting them
        // together gives each writer's full sequence.
        const QByteArray content = readAll(path + ".bak") + readAll(path);
        QVERIFY(content.endsWith('\n'));
        LoadLines lines(qstrcmp(name, "Info.log") == 0 ? 0 : 1);
        // The final newline is dropped so that split gives no empty last element.
        for (const QByteArray &line : content.chopped(1).split('\n')) {
            if (stamp.match(QString::fromLatin1(line.left(21))).hasMatch())
                lines.check(line.mid(21));
            else
                lines.fail(name, line);
        }
        QVERIFY2(lines.complete(), qPrintable(QStringLiteral("%1: %2").arg(name, lines.fault)));
    }
}

// No program the server starts may inherit a process log: each is
// close-on-exec from the moment it is opened.
void tst_MessageHandler::processLogsCloseOnExec()
{
    for (const char *name : {"Info.log", "Critical.log", "Fatal.log"}) {
        // The canonical path is compared because /proc link targets are canonical paths.
        const QString path = QFileInfo(logPath(name)).canonicalFilePath();
        bool seen = false;
        // On Linux, each open descriptor appears here as a symbolic link to its file.
        const QFileInfoList descriptors =
            QDir("/proc/self/fd").entryInfoList(QDir::AllEntries | QDir::System);
        for (const QFileInfo &descriptor : descriptors) {
            if (descriptor.symLinkTarget() != path)
                continue;
            seen = true;
            // F_GETFD returns the descriptor flags, or -1 on failure.
            const int flags = ::fcntl(descriptor.fileName().toInt(), F_GETFD);
            QVERIFY2(flags >= 0 && (flags & FD_CLOEXEC), name);
        }
        // The log must be open at all, or the flag check above would pass on nothing.
        QVERIFY2(seen, name);
    }
}

// Generates main() with a QCoreApplication, which fatalMessageStopsInOrder needs for exec.
QTEST_GUILESS_MAIN(tst_MessageHandler)
#include "tst_messagehandler.moc"
