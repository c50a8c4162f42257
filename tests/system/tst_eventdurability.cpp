// The panel forgets an event once it is acknowledged, so the event must be
// in the store before the acknowledgement goes out, and an acknowledgement
// that does not get through must cost no event nor report it twice. The
// real server beside the panel simulator, with the acknowledgement refused
// by the panel, the connection cut on it or on the request right after the
// record read, or the server killed the moment it reaches the panel; and
// with a store that refuses records, which must not hold up the alarms, or
// whose disk is full before it has its first byte.
#include "panel/model/EventC2000PP.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FullFileSystem.h"
#include "tests/support/system/ServerRig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {

constexpr int bound = ServerRig::bound;

QList<EventC2000PP> storedEvents(const QString &path)
{
    QFile file(path);
    QList<EventC2000PP> events;
    if (!file.open(QIODevice::ReadOnly))
        return events;
    const QByteArray bytes = file.readAll().mid(1);
    for (int at = 0; at + EventC2000PP::recordSize <= bytes.size();
         at += EventC2000PP::recordSize) {
        EventC2000PP event;
        event.fromByteArray(bytes.mid(at, EventC2000PP::recordSize));
        events << event;
    }
    return events;
}

qint64 storeSize(const ServerRig &rig)
{
    return QFileInfo(rig.storePath()).size();
}

PanelEvent alarmOf(int user)
{
    PanelEvent alarm;
    alarm.code = 44;
    alarm.zone = 5;
    alarm.part = 2;
    alarm.user = user;
    return alarm;
}

// Message 12 as a monitoring client hears it.
struct Push {
    qint32 index = 0;
    EventC2000PP event;
    qint64 atMs = 0;
};

// The pushes of message 12 that reached the client so far.
void takePushes(ServerRig &rig, const QElapsedTimer &clock, QList<Push> &pushes)
{
    constexpr qint8 newEvent = 12;
    QByteArray payload;
    while (rig.take(ServerRig::monitoringCanal, newEvent, payload, 0)) {
        qint8 code = 0;
        Push push;
        QByteArray record;
        if (!LocalCanalClient::readMessage(payload, code, push.index, record))
            continue;
        push.event.fromByteArray(record);
        push.atMs = clock.elapsed();
        pushes << push;
    }
}

// Until `count` pushes have come and the panel's log is empty.
bool waitForDrained(ServerRig &rig, const QElapsedTimer &clock, QList<Push> &pushes, int count)
{
    return rig.app.waitFor(
        [&] {
            takePushes(rig, clock, pushes);
            return pushes.size() >= count && rig.panel.model().unread() == 0;
        },
        bound);
}

} // namespace

class TestEventDurability : public QObject {
    Q_OBJECT
private slots:
    void acknowledgementInterrupted_data();
    void acknowledgementInterrupted();
    void refusingStoreKeepsAlarmsGoing();
    void storeFullAtFirstStart();
};

void TestEventDurability::acknowledgementInterrupted_data()
{
    QTest::addColumn<QString>("interruption");
    // Records in the store once the panel's log is empty.
    QTest::addColumn<int>("records");
    // The panel refuses the write: the link stays up and knows the number
    // it read, so the record read again is acknowledged, not stored again.
    QTest::newRow("acknowledgement refused") << "refused" << 1;
    // A lost link keeps the number and record of the event whose
    // acknowledgement the panel has not taken: read first after the
    // reconnect, it is acknowledged, neither pushed nor stored again.
    QTest::newRow("connection dropped on the acknowledgement") << "dropped" << 1;
    QTest::newRow("connection dropped after the record read") << "dropped after the record" << 1;
    // A restart knows nothing of it: the event, still in the panel, comes
    // again as stored before the link came up, with the first copy on the
    // disk.
    QTest::newRow("server killed on the acknowledgement") << "killed" << 2;
}

void TestEventDurability::acknowledgementInterrupted()
{
    QFETCH(QString, interruption);
    QFETCH(int, records);
    const bool killed = interruption == QLatin1String("killed");
    const bool afterRecord = interruption == QLatin1String("dropped after the record");
    ServerRig rig(false);
    FaultPlan::Fault cut;
    cut.kind = interruption == QLatin1String("refused") ? FaultPlan::Kind::Exception
               : killed                                 ? FaultPlan::Kind::NoReply
                                                        : FaultPlan::Kind::DropConnection;
    cut.exceptionCode = 6;
    cut.function = afterRecord ? 0 : 6;
    cut.address = afterRecord ? -1 : 46163;
    cut.after = afterRecord ? PanelEvent::recordAddress : -1;
    cut.times = killed ? 0 : 1;
    rig.panel.faults().add(cut);
    // What the store held each time an acknowledgement reached the panel.
    QList<qint64> storedAtAck;
    connect(&rig.panel.log(), &RequestLog::requestReceived, this,
            [&](const RequestLog::Entry &entry) {
                if (entry.function != 6 || entry.address != 46163)
                    return;
                storedAtAck << storeSize(rig);
                if (killed && storedAtAck.size() == 1)
                    rig.app.sendSignal(SIGKILL);
            });
    QVERIFY(rig.start());
    // Identified, and the first unread count read: the event comes as new.
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, 46162) >= 2; }, bound));

    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 3;
    alarm.part = 1;
    alarm.user = 7;
    alarm.time = QDateTime(QDate(2025, 6, 15), QTime(13, 30, 45));
    rig.panel.model().pushEvent(alarm);
    if (killed) {
        QVERIFY(rig.app.waitFor([&] { return !storedAtAck.isEmpty(); }, bound));
        QVERIFY(rig.app.waitForExit(bound));
        QVERIFY(rig.app.crashed());
        QCOMPARE(storedEvents(rig.storePath()).size(), 1);
        QCOMPARE(rig.panel.model().unread(), 1);
        rig.panel.faults().clear();
        QVERIFY(rig.app.start());
    }
    QVERIFY(rig.app.waitFor([&] { return rig.panel.model().unread() == 0; }, bound));
    QVERIFY(rig.app.waitFor([&] { return storeSize(rig) >= 1 + 16 * records; }, bound));
    QVERIFY(rig.panel.faults().pending().isEmpty());
    if (!killed) {
        // The count's reply follows every push sent before it.
        QCOMPARE(rig.storedEvents(), records);
        const QList<LocalCanalClient::Frame> arrived = rig.pending();
        const int pushes = int(std::count_if(arrived.begin(), arrived.end(), [](const auto &f) {
            return f.canal == ServerRig::monitoringCanal && f.payload.startsWith('\x0c');
        }));
        QCOMPARE(pushes, 1);
    }

    const qint64 oneRecord = 1 + EventC2000PP::recordSize;
    QVERIFY(!storedAtAck.isEmpty());
    QCOMPARE(storedAtAck.first(), oneRecord);
    QCOMPARE(rig.panel.model().acknowledgedCount(), 1);
    const QList<EventC2000PP> events = storedEvents(rig.storePath());
    QCOMPARE(events.size(), records);
    for (int i = 0; i < events.size(); ++i) {
        const EventC2000PP &event = events.at(i);
        QCOMPARE(event.code, quint8(3));
        QCOMPARE(event.number, quint16(3));
        QCOMPARE(event.user, quint16(7));
        QCOMPARE(event.time, events.first().time);
        QCOMPARE(bool(event.flags & EventC2000PP::flagStoredBeforeLink), i > 0);
    }
    QVERIFY(rig.stop());
    QCOMPARE(storedEvents(rig.storePath()).size(), records);
}

// The store's disk refuses every record: the server's file-size limit is
// lowered to the store's size (the store already larger than any journal
// the run writes). Alarms placed a second apart all reach the monitoring
// client once, well within the time it takes the first to be given up, the
// panel's log drains, the count is polled all along, and the journal holds
// a line or two per event. With room again, a new event is acknowledged
// once it is on the disk.
void TestEventDurability::refusingStoreKeepsAlarmsGoing()
{
    constexpr int alarms = 5;
    constexpr int placedApartMs = 1000;
    constexpr qint64 pushBoundMs = 15000;
    constexpr int storedRecords = 32768;
    ServerRig rig(false);
    QVERIFY(rig.app.writeFile("/Events/C2000PP.bin",
                              QByteArray(1, char(EventC2000PP::recordSize)) +
                                  QByteArray(storedRecords * EventC2000PP::recordSize, '\0')));
    const qint64 fullSize = 1 + qint64(storedRecords) * EventC2000PP::recordSize;
    QElapsedTimer clock;
    QList<qint64> storedAtAck;
    // When the first alarm was given up, and the count and record reads
    // until then.
    qint64 firstAckMs = -1;
    int countReadsHeld = 0;
    int recordReadsHeld = 0;
    connect(&rig.panel.log(), &RequestLog::requestReceived, this,
            [&](const RequestLog::Entry &entry) {
                if (entry.function != 6 || entry.address != 46163)
                    return;
                storedAtAck << storeSize(rig);
                if (firstAckMs >= 0)
                    return;
                firstAckMs = clock.elapsed();
                countReadsHeld += rig.panel.log().count(3, 46162);
                recordReadsHeld = rig.panel.log().count(3, 46264);
            });
    QVERIFY(rig.start());
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, 46162) >= 2; }, bound));
    FileSizeLimit full(fullSize, rig.app.pid());
    QVERIFY(full.isValid());

    clock.start();
    countReadsHeld = -rig.panel.log().count(3, 46162);
    QList<qint64> placedAtMs;
    QList<Push> pushes;
    for (int user = 1; user <= alarms; ++user) {
        placedAtMs << clock.elapsed();
        rig.panel.model().pushEvent(alarmOf(user));
        const qint64 next = placedAtMs.last() + placedApartMs;
        rig.app.waitFor(
            [&] {
                takePushes(rig, clock, pushes);
                return clock.elapsed() >= next;
            },
            placedApartMs);
    }
    QVERIFY(rig.app.waitFor(
        [&] {
            takePushes(rig, clock, pushes);
            return pushes.size() >= alarms && rig.panel.model().unread() == 0;
        },
        bound));
    QVERIFY(rig.app.isRunning());

    QCOMPARE(pushes.size(), alarms);
    for (int i = 0; i < alarms; ++i) {
        const Push &push = pushes.at(i);
        QCOMPARE(push.index, -1);
        QCOMPARE(int(push.event.user), i + 1);
        QCOMPARE(push.event.code, quint8(44));
        const qint64 late = push.atMs - placedAtMs.at(i);
        qInfo("alarm %d pushed %lld ms after it was placed", i + 1, late);
        QVERIFY2(late <= pushBoundMs, qPrintable(QString::number(late)));
    }
    QCOMPARE(rig.panel.model().acknowledgedCount(), alarms);
    QCOMPARE(storeSize(rig), fullSize);
    // The first alarm, held until it was given up: read again about twice a
    // second, the count read all along (at least every 750 ms).
    const qint64 heldMs = firstAckMs - placedAtMs.first();
    qInfo("first alarm held %lld ms: %d record reads, %d count reads", heldMs, recordReadsHeld,
          countReadsHeld);
    QVERIFY(heldMs >= 10000);
    QVERIFY(countReadsHeld * 1000 >= heldMs);
    QVERIFY(recordReadsHeld * 1000 <= 3 * heldMs);
    const QStringList journal =
        rig.app.logText("Critical.log").split('\n', Qt::SkipEmptyParts).filter("[EventRoad]");
    qInfo("journal: %d lines for %d events", int(journal.size()), alarms);
    QVERIFY2(journal.size() <= 2 * alarms, qPrintable(journal.join('\n')));
    QVERIFY(journal.size() >= alarms);
    QVERIFY(!rig.app.logText("Critical.log").contains("[SimpleFileDB::writeRecord]"));

    // Room again: stored, synced, then acknowledged, with a line to say so.
    full.lift();
    rig.panel.model().pushEvent(alarmOf(alarms + 1));
    QVERIFY(rig.app.waitFor(
        [&] {
            takePushes(rig, clock, pushes);
            return rig.panel.model().unread() == 0 && pushes.size() == alarms + 1;
        },
        bound));
    QCOMPARE(pushes.last().index, storedRecords);
    QCOMPARE(storedAtAck.size(), alarms + 1);
    QCOMPARE(storedAtAck.last(), fullSize + EventC2000PP::recordSize);
    QCOMPARE(rig.storedRecords().last().user, quint16(alarms + 1));
    QVERIFY(rig.app.logText("Critical.log").contains("База событий снова принимает записи"));
    QVERIFY(rig.stop());
    QCOMPARE(pushes.size(), alarms + 1);
}

// The store's folder is on a full disk at the very first start: the store
// file is made but cannot take its header byte. The alarm goes on, pushed
// once and acknowledged; with room again the next event is the first record
// of a well-formed store, on the disk before its acknowledgement; and the
// next start runs on that store.
void TestEventDurability::storeFullAtFirstStart()
{
    constexpr qint64 pushBoundMs = 15000;
    constexpr qint64 oneRecord = 1 + EventC2000PP::recordSize;
    ServerRig rig(false);
    FullFileSystem disk(QFileInfo(rig.storePath()).absolutePath());
    if (!disk.isMounted())
        QSKIP(qPrintable("a full disk needs a tmpfs of its own, and the mount was refused: " +
                         disk.error()));
    QVERIFY(disk.isFull());
    QList<qint64> storedAtAck;
    connect(&rig.panel.log(), &RequestLog::requestReceived, this,
            [&](const RequestLog::Entry &entry) {
                if (entry.function == 6 && entry.address == 46163)
                    storedAtAck << storeSize(rig);
            });
    QVERIFY(rig.start());
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, 46162) >= 2; }, bound));
    QVERIFY(QFileInfo::exists(rig.storePath()));
    QCOMPARE(storeSize(rig), 0);
    QVERIFY(rig.app.logText("Critical.log")
                .contains("[SimpleFileDB::openFile] " + rig.storePath() + ": "));

    QElapsedTimer clock;
    clock.start();
    QList<Push> pushes;
    rig.panel.model().pushEvent(alarmOf(1));
    QVERIFY(waitForDrained(rig, clock, pushes, 1));
    QVERIFY2(pushes.first().atMs <= pushBoundMs, qPrintable(QString::number(pushes.first().atMs)));
    // The count's reply follows every push sent before it.
    QCOMPARE(rig.storedEvents(), 0);
    takePushes(rig, clock, pushes);
    QCOMPARE(pushes.size(), 1);
    QCOMPARE(pushes.first().index, -1);
    QCOMPARE(pushes.first().event.user, quint16(1));
    QCOMPARE(rig.panel.model().acknowledgedCount(), 1);
    QCOMPARE(storedAtAck, QList<qint64>{0});
    QCOMPARE(storeSize(rig), 0);

    QVERIFY(disk.makeRoom());
    rig.panel.model().pushEvent(alarmOf(2));
    QVERIFY(waitForDrained(rig, clock, pushes, 2));
    QCOMPARE(pushes.last().index, 0);
    QCOMPARE(storedAtAck, (QList<qint64>{0, oneRecord}));
    QFile store(rig.storePath());
    QVERIFY(store.open(QIODevice::ReadOnly));
    QCOMPARE(store.readAll(),
             QByteArray(1, char(EventC2000PP::recordSize)) + pushes.last().event.toByteArray());
    store.close();
    QVERIFY(rig.app.logText("Critical.log").contains("База событий снова принимает записи"));

    // Identified again, and the unread count read after it.
    const int identifications = rig.panel.log().count(3, 46152);
    const int countReads = rig.panel.log().count(3, 46162);
    QVERIFY(rig.restart());
    QVERIFY(rig.app.waitFor(
        [&] {
            return rig.panel.log().count(3, 46152) > identifications &&
                   rig.panel.log().count(3, 46162) >= countReads + 2;
        },
        bound));
    QCOMPARE(rig.storedEvents(), 1);
    rig.panel.model().pushEvent(alarmOf(3));
    QVERIFY(waitForDrained(rig, clock, pushes, 3));
    QCOMPARE(pushes.last().index, 1);
    QCOMPARE(storedAtAck.last(), oneRecord + EventC2000PP::recordSize);
    const QList<EventC2000PP> stored = storedEvents(rig.storePath());
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).user, quint16(2));
    QCOMPARE(stored.at(1).user, quint16(3));
    // Each event pushed once: the count's reply follows the pushes.
    QCOMPARE(rig.storedEvents(), 2);
    takePushes(rig, clock, pushes);
    QCOMPARE(pushes.size(), 3);
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestEventDurability)
#include "tst_eventdurability.moc"
