// Whole-file and record-file stores: atomic replacement, owner-only secret
// files, record counting from the file length, the one-record cache, and a
// failed write that must not leave phantom records behind.
#include "core/SimpleFileBA.h"
#include "core/SimpleFileDB.h"
#include "core/StopRequest.h"
#include "tests/support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Collects critical and fatal message texts; init clears it before each test.
QStringList g_messages;

// Debug, info and warning messages are dropped, so counts refer only to reported failures.
void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        g_messages << text;
}

// An unreadable or missing file gives an empty array.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Only the permission bits are kept; -1 means stat failed.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

// Needed so that Durability can serve as a QTest data column.
Q_DECLARE_METATYPE(SimpleFileDB::Durability)

class TestRecordFiles : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void wholeFileWriteCreatesDirectory();
    void wholeFileOwnerOnly();
    void wholeFileFailedWriteKeepsOldFile();
    void wholeFileUnreadable();

    void openCreatesHeader_data();
    void openCreatesHeader();
    void countFromLength_data();
    void countFromLength();
    void recordPaddedOrCut_data();
    void recordPaddedOrCut();
    void cacheServesRepeatedReads();
    void readOutsideRecords();
    void headerMismatch_data();
    void headerMismatch();
    void zeroRecordSizeRefused();
    void failedWriteLeavesNoPhantom();
    void headerWriteFails_data();
    void headerWriteFails();
    void reopenRefusesForeignHeader();
    void offsetsBeyondTwoGiB();

private:
    // Replaced in init, so each test starts in a new empty directory and the previous one is
    // removed.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestRecordFiles::init()
{
    dir = std::make_unique<QTemporaryDir>();
    g_messages.clear();
    // A fatal header mismatch leaves an exit code behind, so it is cleared before each test.
    StopRequest::resetForTest();
    // Installed per test; cleanup passes nullptr, which puts Qt's default handler back.
    qInstallMessageHandler(collect);
}

void TestRecordFiles::cleanup()
{
    qInstallMessageHandler(nullptr);
}

void TestRecordFiles::wholeFileWriteCreatesDirectory()
{
    SimpleFileBA file;
    // Neither directory exists yet; the write must create both.
    file.fileName = dir->path() + "/Base/deep/x.bin";
    QVERIFY(file.write("content"));
    // false means a failed read stays silent, as wholeFileUnreadable shows.
    QCOMPARE(file.read(false), QByteArray("content"));
    QVERIFY(file.write("new"));
    QCOMPARE(readAll(file.fileName), QByteArray("new"));
    QVERIFY(g_messages.isEmpty());
}

void TestRecordFiles::wholeFileOwnerOnly()
{
    SimpleFileBA file;
    file.fileName = dir->path() + "/secret.bin";
    writeFile(file.fileName, "old");
    // The file starts out readable by group and others, so the test shows OwnerOnly narrows an
    // existing file to 0600.
    QFile::setPermissions(file.fileName, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                             QFile::ReadGroup);
    QVERIFY(file.write("secret", SimpleFileBA::Access::OwnerOnly));
    QCOMPARE(modeOf(file.fileName), 0600);
    // A second write still leaves the mode at 0600.
    QVERIFY(file.write("again", SimpleFileBA::Access::OwnerOnly));
    QCOMPARE(modeOf(file.fileName), 0600);
    QCOMPARE(readAll(file.fileName), QByteArray("again"));
}

void TestRecordFiles::wholeFileFailedWriteKeepsOldFile()
{
    SimpleFileBA file;
    file.fileName = dir->path() + "/settings.bin";
    writeFile(file.fileName, "previous content");
    {
        // While this limit is in scope, the 4096-byte write cannot complete.
        FileSizeLimit limit(64);
        QVERIFY(!file.write(QByteArray(4096, 'n')));
    }
    QCOMPARE(readAll(file.fileName), QByteArray("previous content"));
    // One critical message that starts with the method tag and the file name.
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith("[SimpleFileBA::write] " + file.fileName + ": "));
    // Only the target remains in the directory: no partial or side file is left behind.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{"settings.bin"});
}

void TestRecordFiles::wholeFileUnreadable()
{
    SimpleFileBA file;
    file.fileName = dir->path() + "/missing.bin";
    // A missing file reads as empty, and without the flag nothing is reported.
    QCOMPARE(file.read(false), QByteArray());
    QVERIFY(g_messages.isEmpty());
    // With the flag the same miss yields exactly one message.
    QCOMPARE(file.read(true), QByteArray());
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith("[SimpleFileBA::read] " + file.fileName + ": "));

    // A regular file named "file", so a path below it cannot be created and the write must fail.
    writeFile(dir->path() + "/file", "x");
    file.fileName = dir->path() + "/file/below.bin";
    QVERIFY(!file.write("y"));
    QVERIFY(g_messages.last().startsWith("[SimpleFileBA::write] "));
}

void TestRecordFiles::openCreatesHeader_data()
{
    QTest::addColumn<SimpleFileDB::Durability>("durability");
    QTest::newRow("written") << SimpleFileDB::Durability::Written;
    QTest::newRow("synced") << SimpleFileDB::Durability::Synced;
}

void TestRecordFiles::openCreatesHeader()
{
    QFETCH(SimpleFileDB::Durability, durability);
    // Both directory levels are missing; the open creates them.
    const QString path = dir->path() + "/Events/sub/C2000PP.bin";
    SimpleFileDB db;
    QVERIFY(db.openFile(path, 16, SimpleFileDB::OnHeaderMismatch::Fatal, durability));
    // At start the open syncs the header and names itself: nothing is left.
    QVERIFY(db.takeFoldersToSync().isEmpty());
    QCOMPARE(db.count, 0);
    // A new file holds only the header: one byte with the record size, 16.
    QCOMPARE(readAll(path), QByteArray(1, '\x10'));
    QCOMPARE(db.append("abc"), 0);
    // 1 header byte + one 16-byte record.
    QCOMPARE(QFileInfo(path).size(), 17);
    // The store is already open, so the size of 6 is ignored and records stay 16 bytes: 1 + 2 × 16
    // = 33.
    QVERIFY(db.openFile(path, 6)); // already open: nothing changes
    QCOMPARE(db.append("def"), 1);
    QCOMPARE(QFileInfo(path).size(), 33);
    // Record 1 begins at 1 + 16 = 17.
    QCOMPARE(readAll(path).mid(17, 3), QByteArray("def"));
    QVERIFY(g_messages.isEmpty());
}

void TestRecordFiles::countFromLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("count");
    QTest::newRow("header only") << 1 << 0;
    QTest::newRow("one record") << 7 << 1;
    QTest::newRow("partial first") << 4 << 0;
    // count is (length − 1) / 6 rounded down: 16 bytes give 15 / 6 = 2, and 4 bytes give 0.
    QTest::newRow("two and a half") << 1 + 6 * 2 + 3 << 2;
}

void TestRecordFiles::countFromLength()
{
    QFETCH(int, length);
    QFETCH(int, count);
    const QString path = dir->path() + "/adc001.bin";
    QByteArray bytes(length, 'r');
    // The header byte must equal the record size of 6 that openFile asks for.
    bytes[0] = 6;
    writeFile(path, bytes);
    SimpleFileDB db;
    QVERIFY(db.openFile(path, 6));
    QCOMPARE(db.count, count);
    // The next record goes over any partial tail.
    QCOMPARE(db.append("123456"), count);
    // The new record starts at 1 + 6 × count and replaces any tail; e.g. 16 bytes with count 2
    // become 1 + 6 × 3 = 19.
    QCOMPARE(QFileInfo(path).size(), qint64(1 + 6 * (count + 1)));
    QCOMPARE(readAll(path).right(6), QByteArray("123456"));
}

void TestRecordFiles::recordPaddedOrCut_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("stored");
    // Short data is padded with zero bytes up to the record size, and longer data is cut to it.
    QTest::newRow("empty") << QByteArray() << QByteArray(6, '\0');
    QTest::newRow("short") << QByteArray("abc") << QByteArray("abc\0\0\0", 6);
    QTest::newRow("exact") << QByteArray("abcdef") << QByteArray("abcdef");
    QTest::newRow("long") << QByteArray("abcdefghijk") << QByteArray("abcdef");
}

void TestRecordFiles::recordPaddedOrCut()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, stored);
    const QString path = dir->path() + "/r.bin";
    {
        SimpleFileDB db;
        QVERIFY(db.openFile(path, 6));
        QCOMPARE(db.append(data), 0);
        QCOMPARE(db.record(0), stored);
    }
    // After the store is destroyed, the bytes after the header are exactly the stored record.
    QCOMPARE(readAll(path).mid(1), stored);
}

void TestRecordFiles::cacheServesRepeatedReads()
{
    const QString path = dir->path() + "/c.bin";
    SimpleFileDB db;
    QVERIFY(db.openFile(path, 4));
    db.append("AAAA");
    db.append("BBBB");
    QCOMPARE(db.record(0), QByteArray("AAAA"));
    // Changed behind the store's back: the cached copy is what a repeated
    // read gets, which shows it cost no file access.
    {
        QFile other(path);
        QVERIFY(other.open(QIODevice::ReadWrite));
        other.seek(1);
        other.write("XXXX");
    }
    QCOMPARE(db.record(0), QByteArray("AAAA"));
    // Reading record 1 replaces the one cached record.
    QCOMPARE(db.record(1), QByteArray("BBBB"));
    // Record 0 is no longer cached, so it is read from the file again and shows the outside
    // change.
    QCOMPARE(db.record(0), QByteArray("XXXX"));
}

void TestRecordFiles::readOutsideRecords()
{
    SimpleFileDB db;
    QVERIFY(db.openFile(dir->path() + "/o.bin", 4));
    db.append("AAAA");
    // Negative indices and indices at or past count give an empty array, not a read.
    QCOMPARE(db.record(-1), QByteArray());
    QCOMPARE(db.record(1), QByteArray());
    QCOMPARE(db.record(1000000), QByteArray());
    QCOMPARE(db.record(0), QByteArray("AAAA"));
}

void TestRecordFiles::headerMismatch_data()
{
    QTest::addColumn<bool>("fatal");
    QTest::newRow("event store stops") << true;
    QTest::newRow("history refused") << false;
}

void TestRecordFiles::headerMismatch()
{
    QFETCH(bool, fatal);
    const QString path = dir->path() + "/m.bin";
    // The header says 6, but 16 is asked for below.
    const QByteArray content = QByteArray(1, '\x06') + QByteArray(12, 'q');
    writeFile(path, content);
    SimpleFileDB db;
    QVERIFY(!db.openFile(path, 16,
                         fatal ? SimpleFileDB::OnHeaderMismatch::Fatal
                               : SimpleFileDB::OnHeaderMismatch::Refuse));
    // The fatal text goes straight to the process logs (checked on the real
    // binary); a refusal is an ordinary critical message.
    if (!fatal)
        QCOMPARE(g_messages,
                 QStringList{
                     QStringLiteral("[SimpleFileDB::openFile]: Не совпадает размер записи файла %1")
                         .arg(path)});
    // A fatal mismatch requests a stop with -1; a refusal leaves the exit code at 0.
    QCOMPARE(StopRequest::exitCode(), fatal ? -1 : 0);
    QCOMPARE(db.count, 0);
    QCOMPARE(db.append("x"), -1);
    QCOMPARE(db.record(0), QByteArray());
    // In both modes the file is left exactly as it was.
    QCOMPARE(readAll(path), content);
}

void TestRecordFiles::zeroRecordSizeRefused()
{
    SimpleFileDB db;
    // The header holds a single byte, so a record size of 256 is refused before any file is
    // created, with one critical message.
    QVERIFY(!db.openFile(dir->path() + "/z.bin", 256));
    QVERIFY(!QFile::exists(dir->path() + "/z.bin"));
    QCOMPARE(db.append("x"), -1);
    QCOMPARE(g_messages.size(), 1);
}

void TestRecordFiles::failedWriteLeavesNoPhantom()
{
    const QString path = dir->path() + "/Events/C2000PP.bin";
    SimpleFileDB db;
    QVERIFY(db.openFile(path, 16));
    QCOMPARE(db.append(QByteArray(16, 'a')), 0);
    QCOMPARE(db.append(QByteArray(16, 'b')), 1);
    {
        // Room for half of record 2 only: a short write.
        FileSizeLimit limit(1 + 16 * 2 + 8);
        // The limit of 1 + 32 + 8 = 41 bytes leaves room for only 8 bytes of record 2 at offset
        // 33.
        QCOMPARE(db.append(QByteArray(16, 'c')), -1);
        // Appends at the same offset as the failed one before it, so the count stays at 2.
        QCOMPARE(db.append(QByteArray(16, 'd')), -1);
    }
    QCOMPARE(db.count, 2);
    // One message for each failed append; the first names the write method and the path.
    QCOMPARE(g_messages.size(), 2);
    QVERIFY(g_messages.first().startsWith("[SimpleFileDB::writeRecord] " + path));
    // Each failed append went over the same partial tail instead of past it.
    QCOMPARE(db.record(2), QByteArray(8, 'd'));

    // With the limit lifted, record 2 overwrites the partial tail: the file is 1 + 3 × 16 = 49
    // bytes.
    QCOMPARE(db.append(QByteArray(16, 'e')), 2);
    QCOMPARE(db.count, 3);
    QCOMPARE(QFileInfo(path).size(), 1 + 16 * 3);
    QCOMPARE(readAll(path).mid(1), QByteArray(16, 'a') + QByteArray(16, 'b') + QByteArray(16, 'e'));
}

void TestRecordFiles::headerWriteFails_data()
{
    QTest::addColumn<SimpleFileDB::Durability>("durability");
    QTest::addColumn<bool>("failuresReported");
    QTest::newRow("written, reported") << SimpleFileDB::Durability::Written << true;
    QTest::newRow("synced, left to the owner") << SimpleFileDB::Durability::Synced << false;
}

// A disk that cannot take the header byte leaves an empty file: the store is
// not open and takes no record, so none can land where the header belongs;
// with room again the next open writes the header first.
void TestRecordFiles::headerWriteFails()
{
    QFETCH(SimpleFileDB::Durability, durability);
    QFETCH(bool, failuresReported);
    const QString path = dir->path() + "/Events/C2000PP.bin";
    SimpleFileDB db;
    // Decides whether failures produce critical messages; the synced row keeps them silent.
    db.setFailuresReported(failuresReported);
    QString why;
    {
        // A limit of 0 lets the file be created but stops the header byte from being written.
        FileSizeLimit full(0);
        QVERIFY(full.isValid());
        QVERIFY(!db.openFile(path, 16, SimpleFileDB::OnHeaderMismatch::Fatal, durability));
        QVERIFY(!db.isOpen());
        // A store that is not open reports -1 as its handle.
        QCOMPARE(db.handle(), -1);
        // The reason is kept, so the message checked below can be compared with it.
        why = db.failure();
        QVERIFY(!why.isEmpty());
        QCOMPARE(db.append(QByteArray(16, 'a')), -1);
        QVERIFY(!db.reopen());
        QCOMPARE(db.append(QByteArray(16, 'b')), -1);
    }
    QVERIFY(QFile::exists(path));
    QCOMPARE(QFileInfo(path).size(), 0);
    QCOMPARE(db.count, 0);
    if (failuresReported) {
        // Two messages in all for the failing calls; the first is the open failure with the saved
        // reason.
        QCOMPARE(g_messages.size(), 2);
        QCOMPARE(g_messages.first(), "[SimpleFileDB::openFile] " + path + ": " + why);
    } else {
        QVERIFY(g_messages.isEmpty());
    }
    // A header that cannot be written is not fatal: no stop is requested.
    QCOMPARE(StopRequest::exitCode(), 0);

    // Without the limit, reopen writes the header first, then the store accepts records.
    QVERIFY(db.reopen());
    QVERIFY(db.isOpen());
    QVERIFY(db.failure().isEmpty());
    QCOMPARE(readAll(path), QByteArray(1, '\x10'));
    // Reopened while the program runs, a synced store leaves the header and
    // the names to its owner's sync thread: the file's folder and the one
    // that holds the folder made for it. Handed over once.
    const QStringList unsynced = durability == SimpleFileDB::Durability::Synced
                                     ? QStringList{dir->path() + "/Events", dir->path()}
                                     : QStringList();
    QCOMPARE(db.takeFoldersToSync(), unsynced);
    // The list is handed over once; taking it again gives nothing.
    QVERIFY(db.takeFoldersToSync().isEmpty());
    QCOMPARE(db.append(QByteArray(16, 'c')), 0);
    QCOMPARE(readAll(path), QByteArray(1, '\x10') + QByteArray(16, 'c'));
    // The successful reopen and append add no messages.
    QCOMPARE(g_messages.size(), failuresReported ? 2 : 0);
}

// A store that did not open at start and meets a file of another record
// size later: the program runs on, the file is left as it is.
void TestRecordFiles::reopenRefusesForeignHeader()
{
    const QString path = dir->path() + "/Events/C2000PP.bin";
    SimpleFileDB db;
    db.setFailuresReported(false);
    {
        FileSizeLimit full(0);
        // Leaves an empty file and a store that is not open.
        QVERIFY(!db.openFile(path, 16));
    }
    const QByteArray foreign = QByteArray(1, '\x06') + QByteArray(12, 'q');
    // A file with another record size replaces it before the reopen.
    writeFile(path, foreign);
    QVERIFY(!db.reopen());
    QVERIFY(!db.isOpen());
    // The mismatch neither stops the program nor sends a message; its text is kept as failure().
    QCOMPARE(StopRequest::exitCode(), 0);
    QCOMPARE(
        db.failure(),
        QStringLiteral("[SimpleFileDB::openFile]: Не совпадает размер записи файла %1").arg(path));
    QVERIFY(g_messages.isEmpty());
    QCOMPARE(db.append("x"), -1);
    QCOMPARE(readAll(path), foreign);
}

void TestRecordFiles::offsetsBeyondTwoGiB()
{
    const QString path = dir->path() + "/big.bin";
    const int index = 9000000; // offset 1 + index * 255 is past 2^31
    // 1 + 9000000 × 255 = 2295000001, past 2^31 = 2147483648; the qint64 cast comes before the
    // multiplication so the product does not overflow int.
    const qint64 offset = 1 + qint64(index) * 255;
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Header byte 0xff: a record size of 255.
        file.write("\xff", 1);
        QVERIFY(file.resize(offset + 255)); // sparse: costs no disk
        file.seek(offset);
        file.write("marker");
    }
    SimpleFileDB db;
    QVERIFY(db.openFile(path, 255));
    // (offset + 255 − 1) / 255 = 9000001 records, index + 1.
    QCOMPARE(db.count, index + 1);
    QVERIFY(db.record(index).startsWith("marker"));
    // The new record goes at offset + 255, giving a file of offset + 2 × 255 bytes.
    QCOMPARE(db.append("next"), index + 1);
    QCOMPARE(QFileInfo(path).size(), offset + 2 * 255);
    db.readRecord(index + 1);
    QVERIFY(db.record(index + 1).startsWith("next"));
}

// Generates main() without an application object.
QTEST_APPLESS_MAIN(TestRecordFiles)
#include "tst_recordfiles.moc"
