// The road of a panel event while the event store refuses records: the
// panel link on its stepped clock beside a scripted panel, the road over a
// real store in a folder of the test's own, writes refused by a file-size
// limit, and a sync step the test holds or fails.

#include "core/SimpleFileDB.h"
#include "core/StopRequest.h"
#include "service/monitoring/EventRoad.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"
#include "tests/support/FileSizeLimit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

constexpr int waitMs = 10000;
// The link answers this many requests in each step of its clock, about a
// hundred a second.
constexpr qint64 stepMs = 50;
constexpr int answersPerStep = 5;
const QString recordRead = QStringLiteral("rh46264x16");
const QString countRead = QStringLiteral("rh46162x1");

// An alarm in zone 5; its user is its number, so that the event tells it.
QVector<quint16> alarmRecord(quint16 number)
{
    return {number, 0x0003, 0x0302, 0x0005, 0x0102, number};
}

QString acknowledgementOf(quint16 number)
{
    return QStringLiteral("wh46163=%1").arg(number);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool replaceFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QStringList g_journal;

void keepCriticals(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg)
        g_journal << text;
}

// The panel link with one zone, its scripted panel, and the road over the
// store, bound as the monitoring service binds them.
struct RoadRig {
    explicit RoadRig(bool openStore)
    {
        if (openStore)
            store.openFile(path(), EventC2000PP::recordSize, SimpleFileDB::OnHeaderMismatch::Fatal,
                           SimpleFileDB::Durability::Synced);
        road.durable.setSyncStep([this](int fd) {
            if (holdSyncs)
                gate.tryAcquire(1, 3 * waitMs);
            ++syncs;
            if (syncStep)
                return syncStep(fd, syncs.load());
            return ::fdatasync(fd) == 0;
        });
        // Queued after the road's own connection: the road has acted on
        // every answer counted here.
        QObject::connect(&road.durable, &DurableSync::synced, &road, [this] { ++answered; });
        QObject::connect(&pp, &C2000PP::eventReceived, &road, [this] { ++handings; });
        QObject::connect(&pp, &C2000PP::eventReadAgain, &road, [this] { ++handings; });
        pp.configure({{5, 1, 1, 1}});
        road.bind(pp, store, [this](int index, const QByteArray &record) {
            pushes << qMakePair(index, record);
        });
        QObject::connect(&road, &EventRoad::dispatchDue, &road,
                         [this](const EventC2000PP &event) { dispatched << event.user; });
        link.identify();
        sent.clear();
    }
    ~RoadRig()
    {
        holdSyncs = false;
        gate.release(100);
    }

    QString path() const { return dir.path() + "/Events/C2000PP.bin"; }

    // Answers the link and lets the road's answers in, for ms of link time.
    // The syncs run on a thread of their own in real time: while each time
    // the road is handed the event makes a sync, a step waits for their
    // answers, as a quick disk would give them.
    void pass(qint64 ms)
    {
        for (qint64 passed = 0; passed < ms; passed += stepMs) {
            pp.testClock.advance(stepMs);
            QDeadlineTimer deadline(waitMs);
            do
                QCoreApplication::processEvents();
            while (everyHandingSyncs && !holdSyncs && answered < handings &&
                   !deadline.hasExpired());
            sent += link.run(answersPerStep);
        }
    }
    // The same, a step at a time, until the condition holds or ms have passed.
    bool passUntil(const std::function<bool()> &condition, qint64 ms)
    {
        for (qint64 passed = 0; passed < ms && !condition(); passed += stepMs)
            pass(stepMs);
        return condition();
    }
    // Answers the link with its clock standing still, until the condition
    // holds: what happens here takes no link time.
    bool until(const std::function<bool()> &condition)
    {
        QDeadlineTimer deadline(waitMs);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            sent += link.run(1);
        }
        return true;
    }
    int count(const QString &request) const { return sent.count(request); }
    // Answers the link, its clock standing still, until the request is
    // sent, and leaves it unanswered.
    bool untilSent(const QString &request)
    {
        const auto waiting = [&] {
            return std::any_of(link.pending.begin(), link.pending.end(),
                               [&](const auto &r) { return r.text() == request; });
        };
        QDeadlineTimer deadline(waitMs);
        while (!waiting()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!waiting())
                link.step();
        }
        sent += link.take();
        return true;
    }

    QTemporaryDir dir;
    SimpleFileDB store;
    C2000PPProbe pp;
    FakePanelLink link{pp};
    EventRoad road;
    // Each sync waits for the gate while held; the step, when set, decides
    // its outcome (fd, the how-manieth sync).
    std::atomic<bool> holdSyncs{false};
    QSemaphore gate;
    std::atomic<int> syncs{0};
    // Syncs answered, and the times the link handed the road its event.
    int answered = 0;
    int handings = 0;
    bool everyHandingSyncs = false;
    std::function<bool(int, int)> syncStep;
    QList<QPair<int, QByteArray>> pushes;
    QList<quint16> dispatched;
    QStringList sent;
};

} // namespace

class TestEventRoad : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void failedSyncIsFollowedByAWrite();
    void refusingStore_data();
    void refusingStore();
    void unopenedStore();
    void storeWithoutHeader();
    void recoveryLineOnce();
    void boundCountsFromTheRefusal();
    void hungSync_data();
    void hungSync();

private:
    QtMessageHandler previousHandler = nullptr;
};

void TestEventRoad::init()
{
    g_journal.clear();
    previousHandler = qInstallMessageHandler(keepCriticals);
}

void TestEventRoad::cleanup()
{
    qInstallMessageHandler(previousHandler);
}

// A failed fdatasync may drop the pages it could not write and still mark
// them clean, so a second sync would find nothing to do and succeed: the
// record must be written again before it. The failing sync here wipes the
// record as the disk may have lost it.
void TestEventRoad::failedSyncIsFollowedByAWrite()
{
    RoadRig rig(true);
    rig.holdSyncs = true;
    QByteArray atSecondSync;
    rig.syncStep = [&atSecondSync](int fd, int sync) {
        if (sync == 1) {
            const QByteArray zeros(EventC2000PP::recordSize, '\0');
            (void)!::pwrite(fd, zeros.constData(), size_t(zeros.size()), 1);
            errno = EIO;
            return false;
        }
        atSecondSync.resize(EventC2000PP::recordSize);
        (void)!::pread(fd, atSecondSync.data(), size_t(atSecondSync.size()), 1);
        return ::fdatasync(fd) == 0;
    };
    rig.link.model.events = {alarmRecord(0x0102)};
    QVERIFY(rig.until([&] { return rig.pushes.size() == 1; }));
    const QByteArray record = rig.pushes.first().second;
    QCOMPARE(rig.pushes.first().first, 0);

    rig.gate.release();
    QVERIFY(rig.until([&] { return !g_journal.isEmpty(); }));
    QVERIFY(g_journal.first().startsWith("[EventRoad] Событие не сохранено на диске ("));
    QVERIFY(rig.passUntil([&] { return rig.count(recordRead) == 2; }, 1000));
    rig.pass(200);
    QCOMPARE(rig.syncs.load(), 1);
    QCOMPARE(rig.count(acknowledgementOf(0x0102)), 0);

    rig.gate.release();
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(0x0102)) == 1; }));
    QCOMPARE(rig.syncs.load(), 2);
    QCOMPARE(atSecondSync, record);
    QCOMPARE(rig.store.count, 1);
    QCOMPARE(rig.pushes.size(), 1);
    QCOMPARE(rig.dispatched, QList<quint16>{0x0102});
    QCOMPARE(g_journal.size(), 2);
    QVERIFY(g_journal.last().startsWith("[EventRoad] База событий снова принимает записи"));
}

void TestEventRoad::refusingStore_data()
{
    QTest::addColumn<bool>("writeRefused");
    QTest::newRow("write refused: file-size limit") << true;
    QTest::newRow("sync fails") << false;
}

// Alarms go on while the store refuses: the held event is pushed and
// dispatched at once, read again twice a second while the count is polled,
// and acknowledged unstored after the bound; later events are tried once
// and acknowledged at once; the first record kept again brings back the
// acknowledgement after the sync. One journal line per event and cause.
void TestEventRoad::refusingStore()
{
    QFETCH(bool, writeRefused);
    RoadRig rig(true);
    // The store holds its header byte alone.
    auto full = std::make_unique<FileSizeLimit>(1);
    QVERIFY(full->isValid());
    if (!writeRefused)
        full.reset();
    std::atomic<bool> syncFails{!writeRefused};
    rig.everyHandingSyncs = !writeRefused;
    rig.syncStep = [&syncFails](int fd, int) {
        if (!syncFails)
            return ::fdatasync(fd) == 0;
        errno = EIO;
        return false;
    };
    rig.link.model.events = {alarmRecord(1), alarmRecord(2)};
    QVERIFY(rig.until([&] { return rig.pushes.size() == 1; }));
    const qint64 firstRead = rig.pp.clockMs();
    QCOMPARE(rig.pushes.at(0).first, writeRefused ? -1 : 0);
    QCOMPARE(rig.dispatched, QList<quint16>{1});
    const QByteArray first = rig.pushes.at(0).second;

    // Held for the bound: read again no faster than twice a second, the
    // unread count polled all along, nothing acknowledged.
    const qint64 held = EventRoad::refusalBoundMs - 1000;
    for (int second = 0; second < held / 1000; ++second) {
        const int polls = rig.count(countRead);
        rig.pass(1000);
        QVERIFY2(rig.count(countRead) - polls >= 20, qPrintable(rig.sent.join(' ')));
    }
    const int rereads = rig.count(recordRead) - 1;
    QVERIFY2(rereads <= held / 500 && rereads >= held / 1000, qPrintable(QString::number(rereads)));
    QCOMPARE(rig.count(acknowledgementOf(1)), 0);
    QCOMPARE(rig.pushes.size(), 1);
    QCOMPARE(rig.dispatched.size(), 1);
    QCOMPARE(g_journal.size(), 1);
    QVERIFY(g_journal.at(0).contains(writeRefused ? "не записано в базу событий ("
                                                  : "не сохранено на диске ("));
    QVERIFY(g_journal.at(0).contains("панели не подтверждено"));
    QVERIFY(g_journal.at(0).endsWith(QString::fromLatin1(first.toHex())));

    QVERIFY(rig.passUntil([&] { return rig.count(acknowledgementOf(1)) == 1; }, 2000));
    const qint64 waited = rig.pp.clockMs() - firstRead;
    QVERIFY2(waited >= EventRoad::refusalBoundMs && waited < EventRoad::refusalBoundMs + 1000,
             qPrintable(QString::number(waited)));

    // The next event is read once and acknowledged at once.
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(2)) == 1; }));
    const int firstAck = rig.sent.indexOf(acknowledgementOf(1));
    const int secondAck = rig.sent.indexOf(acknowledgementOf(2));
    QCOMPARE(rig.sent.mid(firstAck, secondAck - firstAck).count(recordRead), 1);
    QCOMPARE(rig.pushes.size(), 2);
    QCOMPARE(rig.pushes.at(1).first, writeRefused ? -1 : 1);
    QCOMPARE(rig.dispatched, (QList<quint16>{1, 2}));
    QCOMPARE(g_journal.size(), 3);
    QVERIFY(g_journal.at(1).startsWith("[EventRoad] База событий не принимает запись 10 с"));
    QVERIFY(g_journal.at(1).contains("подтверждено панели без записи"));
    QVERIFY(g_journal.at(1).endsWith(QString::fromLatin1(first.toHex())));
    QVERIFY(g_journal.at(2).contains("подтверждено панели без записи"));
    QVERIFY(g_journal.at(2).endsWith(QString::fromLatin1(rig.pushes.at(1).second.toHex())));

    // Room again: acknowledged only once its sync has returned.
    full.reset();
    syncFails = false;
    rig.holdSyncs = true;
    for (quint16 number = 3; number <= 4; ++number) {
        rig.link.model.events = {alarmRecord(number)};
        QVERIFY(rig.passUntil([&] { return rig.pushes.size() == number; }, 2000));
        rig.pass(500);
        QCOMPARE(rig.count(acknowledgementOf(number)), 0);
        rig.gate.release();
        QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(number)) == 1; }));
    }
    const int firstIndex = writeRefused ? 0 : 2;
    QCOMPARE(rig.pushes.at(2).first, firstIndex);
    QCOMPARE(rig.pushes.at(3).first, firstIndex + 1);
    QCOMPARE(rig.store.count, firstIndex + 2);
    QCOMPARE(rig.store.record(firstIndex), rig.pushes.at(2).second);
    QCOMPARE(g_journal.size(), 4);
    QVERIFY(g_journal.at(3).startsWith("[EventRoad] База событий снова принимает записи"));
    QVERIFY(g_journal.filter("SimpleFileDB").isEmpty());
}

// A store that could not be opened refuses from the start: every event is
// tried once, pushed, dispatched and acknowledged, a journal line each, and
// the link goes on polling.
void TestEventRoad::unopenedStore()
{
    RoadRig rig(false);
    rig.link.model.events = {alarmRecord(1), alarmRecord(2)};
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(2)) == 1; }));
    QCOMPARE(rig.count(recordRead), 2);
    QCOMPARE(rig.pushes.size(), 2);
    for (const auto &push : rig.pushes)
        QCOMPARE(push.first, -1);
    QCOMPARE(rig.dispatched, (QList<quint16>{1, 2}));
    QCOMPARE(g_journal.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QVERIFY(g_journal.at(i).startsWith(
            "[EventRoad] Событие не записано: база событий не открыта, подтверждено панели "
            "без записи: "));
        QVERIFY(g_journal.at(i).endsWith(QString::fromLatin1(rig.pushes.at(i).second.toHex())));
    }
    const int polls = rig.count(countRead);
    rig.pass(1000);
    QVERIFY(rig.count(countRead) - polls >= 20);
    QCOMPARE(rig.syncs.load(), 0);
}

// The store's first start could not write its header: the empty file is
// not a store, every event is acknowledged unstored and the store tried
// again at each; a file of another record size found meanwhile is refused
// with one line and the server runs on; once the header can be written,
// the record follows it and is acknowledged after its sync, which also
// carries the header and the file's name to the disk, since the reopen
// leaves them to the sync thread; while a folder on the way cannot be
// synced, the event counts as unstored.
void TestEventRoad::storeWithoutHeader()
{
    auto full = std::make_unique<FileSizeLimit>(0);
    QVERIFY(full->isValid());
    RoadRig rig(true);
    QVERIFY(!rig.store.isOpen());
    QCOMPARE(g_journal.size(), 1);
    QVERIFY(g_journal.at(0).startsWith("[SimpleFileDB::openFile] " + rig.path() + ": "));
    rig.link.model.events = {alarmRecord(1)};
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(1)) == 1; }));
    QCOMPARE(rig.pushes.at(0).first, -1);
    QCOMPARE(readAll(rig.path()), QByteArray());
    // Said at start already, not again at the try.
    QCOMPARE(g_journal.size(), 2);
    QVERIFY(g_journal.at(1).startsWith(
        "[EventRoad] Событие не записано: база событий не открыта, подтверждено панели без "
        "записи: "));

    full.reset();
    const QByteArray foreign = QByteArray(1, '\x06') + QByteArray(12, 'q');
    QVERIFY(replaceFile(rig.path(), foreign));
    rig.link.model.events = {alarmRecord(2), alarmRecord(3)};
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(3)) == 1; }));
    QCOMPARE(StopRequest::exitCode(), 0);
    QCOMPARE(readAll(rig.path()), foreign);
    QCOMPARE(g_journal.size(), 5);
    QCOMPARE(g_journal.at(2),
             "[EventRoad] База событий не открывается: [SimpleFileDB::openFile]: Не совпадает "
             "размер записи файла " +
                 rig.path());
    QCOMPARE(g_journal.filter("Не совпадает размер записи").size(), 1);

    QVERIFY(replaceFile(rig.path(), QByteArray()));
    rig.holdSyncs = true;
    rig.link.model.events = {alarmRecord(4)};
    QVERIFY(rig.passUntil([&] { return rig.pushes.size() == 4; }, 2000));
    QCOMPARE(rig.pushes.at(3).first, 0);
    QCOMPARE(readAll(rig.path()),
             QByteArray(1, char(EventC2000PP::recordSize)) + rig.pushes.at(3).second);
    rig.pass(EventRoad::hungSyncBoundMs / 2);
    QCOMPARE(rig.count(acknowledgementOf(4)), 0);
    // The reopen left the file's name to the sync thread: while the folder
    // that holds it cannot be synced (it is gone), the sync fails, and the
    // event counts as unstored.
    const QString events = rig.dir.path() + "/Events";
    const QString moved = rig.dir.path() + "/Moved";
    QVERIFY(QDir().rename(events, moved));
    rig.gate.release();
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(4)) == 1; }));
    QCOMPARE(g_journal.size(), 6);
    QVERIFY2(g_journal.at(5).startsWith("[EventRoad] Событие не сохранено на диске (" + events +
                                        ": fsync: "),
             qPrintable(g_journal.at(5)));
    QVERIFY(g_journal.at(5).contains("подтверждено панели без записи"));

    QVERIFY(QDir().rename(moved, events));
    rig.link.model.events = {alarmRecord(5)};
    QVERIFY(rig.passUntil([&] { return rig.pushes.size() == 5; }, 2000));
    QCOMPARE(rig.pushes.at(4).first, 1);
    rig.pass(EventRoad::hungSyncBoundMs / 2);
    QCOMPARE(rig.count(acknowledgementOf(5)), 0);
    rig.gate.release();
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(5)) == 1; }));
    QCOMPARE(rig.syncs.load(), 2);
    QCOMPARE(rig.store.count, 2);
    QCOMPARE(readAll(rig.path()), QByteArray(1, char(EventC2000PP::recordSize)) +
                                      rig.pushes.at(3).second + rig.pushes.at(4).second);
    QCOMPARE(g_journal.size(), 7);
    QVERIFY(g_journal.last().startsWith("[EventRoad] База событий снова принимает записи"));
}

// After a recovery the panel answers the acknowledgement "busy" and
// presents the event again: synced again, it is acknowledged, and the
// recovery is said once.
void TestEventRoad::recoveryLineOnce()
{
    RoadRig rig(true);
    rig.everyHandingSyncs = true;
    rig.syncStep = [](int fd, int sync) {
        if (sync > 1)
            return ::fdatasync(fd) == 0;
        errno = EIO;
        return false;
    };
    rig.link.faults[46163] = {{FakePanelLink::Fault::Exception, 6}};
    rig.link.model.events = {alarmRecord(1)};
    QVERIFY(rig.passUntil([&] { return rig.link.model.events.isEmpty(); }, 5000));
    QCOMPARE(rig.count(acknowledgementOf(1)), 2);
    QCOMPARE(rig.syncs.load(), 3);
    QCOMPARE(rig.pushes.size(), 1);
    QCOMPARE(rig.store.count, 1);
    QCOMPARE(g_journal.size(), 2);
    QVERIFY(g_journal.at(0).startsWith("[EventRoad] Событие не сохранено на диске ("));
    QVERIFY(g_journal.at(1).startsWith("[EventRoad] База событий снова принимает записи"));
}

// The record was synced and its acknowledgement lost with the link; the
// link is back after more than the bound, and the first sync then fails:
// the store refused the event only now, so it is not given up at once.
void TestEventRoad::boundCountsFromTheRefusal()
{
    RoadRig rig(true);
    rig.everyHandingSyncs = true;
    std::atomic<bool> syncFails{false};
    rig.syncStep = [&syncFails](int fd, int) {
        if (!syncFails.exchange(false))
            return ::fdatasync(fd) == 0;
        errno = EIO;
        return false;
    };
    rig.link.model.events = {alarmRecord(1)};
    QVERIFY(rig.untilSent(acknowledgementOf(1)));
    rig.link.dropLink();
    rig.pass(EventRoad::refusalBoundMs + 6000);
    syncFails = true;
    rig.link.connectLink();
    QVERIFY(rig.passUntil([&] { return !g_journal.isEmpty(); }, 5000));
    QCOMPARE(rig.syncs.load(), 2);
    QVERIFY(g_journal.at(0).startsWith("[EventRoad] Событие не сохранено на диске ("));
    QVERIFY(g_journal.at(0).contains("панели не подтверждено"));
    QVERIFY(rig.passUntil([&] { return rig.link.model.events.isEmpty(); }, 2000));
    QCOMPARE(rig.syncs.load(), 3);
    QCOMPARE(rig.count(acknowledgementOf(1)), 2);
    QCOMPARE(rig.store.count, 1);
    QCOMPARE(rig.pushes.size(), 1);
    QCOMPARE(g_journal.size(), 2);
    QVERIFY(g_journal.at(1).startsWith("[EventRoad] База событий снова принимает записи"));
}

void TestEventRoad::hungSync_data()
{
    QTest::addColumn<bool>("releasedWhileHeld");
    QTest::newRow("sync returns between events") << false;
    QTest::newRow("sync returns while an event is held") << true;
}

// A sync that never returns (a dead disk) is a refusal: the event is held
// for the bound and then acknowledged unstored, each later event waits at
// most the short bound while the sync thread stays stuck, and the link
// polls all along. An answer for an older ticket acknowledges nothing; the
// first record synced once the disk answers again brings back the
// acknowledgement after the sync.
void TestEventRoad::hungSync()
{
    QFETCH(bool, releasedWhileHeld);
    RoadRig rig(true);
    rig.holdSyncs = true;
    rig.link.model.events = {alarmRecord(1), alarmRecord(2), alarmRecord(3)};
    QVERIFY(rig.until([&] { return rig.pushes.size() == 1; }));
    const qint64 firstRead = rig.pp.clockMs();
    QCOMPARE(rig.pushes.at(0).first, 0);
    QCOMPARE(rig.dispatched, QList<quint16>{1});

    for (int second = 0; second < EventRoad::refusalBoundMs / 1000 - 1; ++second) {
        const int polls = rig.count(countRead);
        rig.pass(1000);
        QVERIFY2(rig.count(countRead) - polls >= 20, qPrintable(rig.sent.join(' ')));
    }
    QCOMPARE(rig.count(recordRead), 1);
    QCOMPARE(rig.count(acknowledgementOf(1)), 0);
    QVERIFY(g_journal.isEmpty());
    QVERIFY(rig.passUntil([&] { return rig.count(acknowledgementOf(1)) == 1; }, 2000));
    const qint64 waited = rig.pp.clockMs() - firstRead;
    QVERIFY2(waited >= EventRoad::refusalBoundMs && waited <= EventRoad::refusalBoundMs + stepMs,
             qPrintable(QString::number(waited)));
    QCOMPARE(g_journal.size(), 1);
    QVERIFY(g_journal.at(0).startsWith(
        "[EventRoad] База событий не принимает запись 10 с: событие не сохранено на диске "
        "(синхронизация не завершилась за 10 с), подтверждено панели без записи: "));
    QVERIFY(g_journal.at(0).endsWith(QString::fromLatin1(rig.pushes.at(0).second.toHex())));

    // The sync thread is still stuck: each later event is held no longer
    // than the short bound, pushed and dispatched once, and written.
    const int laterEvents = releasedWhileHeld ? 1 : 2;
    for (quint16 number = 2; number < 2 + laterEvents; ++number) {
        QVERIFY(rig.passUntil([&] { return rig.pushes.size() == number; }, 1000));
        const qint64 read = rig.pp.clockMs();
        const int polls = rig.count(countRead);
        QVERIFY(rig.passUntil([&] { return rig.count(acknowledgementOf(number)) == 1; }, 2000));
        const qint64 held = rig.pp.clockMs() - read;
        QVERIFY2(held >= EventRoad::hungSyncBoundMs && held <= EventRoad::hungSyncBoundMs + stepMs,
                 qPrintable(QString::number(held)));
        QVERIFY(rig.count(countRead) - polls >= 15);
        QCOMPARE(rig.pushes.at(number - 1).first, number - 1);
        QCOMPARE(g_journal.size(), int(number));
        QVERIFY(g_journal.last().startsWith(
            "[EventRoad] Событие не сохранено на диске (синхронизация не завершилась за 1 с), "
            "подтверждено панели без записи: "));
    }
    QCOMPARE(rig.syncs.load(), 0);

    if (releasedWhileHeld) {
        // The stuck sync answers for event 1 alone; the sync of event 3
        // starts after it and is held in turn.
        QVERIFY(rig.passUntil([&] { return rig.pushes.size() == 3; }, 1000));
        rig.gate.release();
        QVERIFY(rig.until([&] { return rig.answered == 1; }));
        QCOMPARE(rig.count(acknowledgementOf(3)), 0);
        rig.gate.release();
        QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(3)) == 1; }));
    } else {
        // Both events are acknowledged already: the answers change the mode
        // alone.
        rig.holdSyncs = false;
        rig.gate.release();
        QVERIFY(rig.until([&] { return rig.answered == 2; }));
    }
    QCOMPARE(rig.syncs.load(), 2);
    const int lines = 2 + laterEvents;
    QCOMPARE(g_journal.size(), lines);
    QVERIFY(g_journal.last().startsWith("[EventRoad] База событий снова принимает записи"));

    // The acknowledgement waits for the sync again, past the short bound.
    rig.holdSyncs = true;
    rig.link.model.events = {alarmRecord(4)};
    QVERIFY(rig.passUntil([&] { return rig.pushes.size() == 4; }, 2000));
    rig.pass(3 * EventRoad::hungSyncBoundMs);
    QCOMPARE(rig.count(acknowledgementOf(4)), 0);
    rig.gate.release();
    QVERIFY(rig.until([&] { return rig.count(acknowledgementOf(4)) == 1; }));
    for (quint16 number = 1; number <= 4; ++number)
        QCOMPARE(rig.count(acknowledgementOf(number)), 1);
    QCOMPARE(rig.dispatched, (QList<quint16>{1, 2, 3, 4}));
    QCOMPARE(rig.store.count, 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(rig.store.record(i), rig.pushes.at(i).second);
    QCOMPARE(g_journal.size(), lines);
}

QTEST_GUILESS_MAIN(TestEventRoad)
#include "tst_eventroad.moc"
