// The real server beside the panel simulator, watched and driven by the
// configuration tool's clients over the local socket and over TCP: zone
// states, events, link statistics and commands on the monitoring canal, and
// bad input on both canals.
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/canal/TcpCanalClient.h"
#include "tests/support/system/ServerRig.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {
constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr quint8 monitoringCanal = ServerRig::monitoringCanal;
constexpr int recordBytes = 16;

// Monitoring codes.
constexpr qint8 statistics = 1;
constexpr qint8 getEventCount = 8;
constexpr qint8 eventCount = 9;
constexpr qint8 newEvent = 12;
constexpr qint8 getZoneStates = 13;
constexpr qint8 allZoneStates = 14;
constexpr qint8 zoneState = 15;
constexpr qint8 zoneCommand = 22;
constexpr qint8 partitionCommand = 23;
constexpr qint8 relayCommand = 24;

// Panel register map as the simulator serves it.
constexpr int zoneRegister = 39999;
constexpr int partRegister = 44095;
constexpr int relayCoil = 9999;

// Returns an empty array when the file cannot be opened, so a comparison against stored bytes then
// fails instead of aborting the test.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True if any logged request has this function, address and first value and was answered. An entry
// with no values reads as 0 through value(0).
bool sawWrite(PanelSimulator &panel, quint8 function, int address, quint16 value)
{
    const auto entries = panel.log().entries();
    return std::any_of(entries.begin(), entries.end(), [&](const RequestLog::Entry &e) {
        return e.function == function && e.address == address && e.values.value(0) == value &&
               e.outcome == RequestLog::Outcome::Answered;
    });
}

// Every call builds the same event, so repeated pushes must yield records that differ only by
// where they are stored.
PanelEvent alarm()
{
    PanelEvent event;
    event.code = 44;
    event.zone = 5;
    event.part = 2;
    return event;
}

// Each test fed by this runs twice: once with the local-socket client and once with the TCP
// client.
void addChannels()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}
} // namespace

// QTest runs these private slots in turn. Each *_data slot fills the rows its test fetches with
// QFETCH.
class TestMonitoringRun : public QObject {
    Q_OBJECT
private slots:
    void zoneStates_data() { addChannels(); }
    void zoneStates();
    void eventsStoredAndPushed_data() { addChannels(); }
    void eventsStoredAndPushed();
    void stopAfterEventDeliversPush_data();
    void stopAfterEventDeliversPush();
    void linkStatisticsPushed_data() { addChannels(); }
    void linkStatisticsPushed();
    void commandsReachPanel_data() { addChannels(); }
    void commandsReachPanel();
    void badInputLeavesServerServing_data() { addChannels(); }
    void badInputLeavesServerServing();
};

// The states the server reads at start answer request 13; a state the panel
// changes later (and announces by an event) is pushed as message 15.
void TestMonitoringRun::zoneStates()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    // Set before start so the state is among those the server reads when it begins.
    rig.panel.model().setZoneState(1, 24);
    QVERIFY(rig.start());
    // A read (function 3) of zoneRegister + 1 (zone 1) shows the start-up state reading has begun.
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, zoneRegister + 1) > 0; }, bound));

    QMap<qint16, qint8> states;
    // The request is re-sent on each retry because the reply may lack zone 1 until start-up
    // reading has finished. Each try waits at most 1000 ms.
    QVERIFY(rig.app.waitFor(
        [&] {
            rig.send(monitoringCanal, LocalCanalClient::message(getZoneStates));
            QByteArray reply;
            qint8 code = 0;
            return rig.take(monitoringCanal, allZoneStates, reply, 1000) &&
                   LocalCanalClient::readMessage(reply, code, states) && states.contains(1);
        },
        bound));
    QCOMPARE(states.value(1), qint8(24));
    // Zone 2 had no state set before start, so the start-up reply must not list it.
    QVERIFY(!states.contains(2));

    // The model change alone is not enough; the pushed event is what announces it to the server.
    rig.panel.model().setZoneState(2, 24);
    PanelEvent armed;
    armed.code = 24;
    armed.zone = 2;
    armed.part = 1;
    rig.panel.model().pushEvent(armed);
    // The states read at start were pushed as well; the change comes after.
    qint16 zone = 0;
    qint8 state = 0;
    // Pushes for other zones are consumed and skipped until one for zone 2 arrives.
    QVERIFY(rig.app.waitFor(
        [&] {
            QByteArray push;
            qint8 code = 0;
            return rig.take(monitoringCanal, zoneState, push, 1000) &&
                   LocalCanalClient::readMessage(push, code, zone, state) && zone == 2;
        },
        bound));
    QCOMPARE(state, qint8(24));
    QVERIFY(rig.stop());
}

// Each panel event is stored before it is acknowledged, and the push carries
// the very bytes stored at the index it names.
void TestMonitoringRun::eventsStoredAndPushed()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    for (int n = 0; n < 2; ++n) {
        rig.panel.model().pushEvent(alarm());
        QByteArray push;
        QVERIFY(rig.take(monitoringCanal, newEvent, push, bound));
        qint8 code = 0;
        qint32 index = -1;
        QByteArray record;
        QVERIFY(LocalCanalClient::readMessage(push, code, index, record));
        // Indexes start at 0 and rise by one per event: the first push names 0, the second 1.
        QCOMPARE(index, n);
        QCOMPARE(record.size(), recordBytes);
        QVERIFY(
            rig.app.waitFor([&] { return rig.panel.model().acknowledgedCount() == n + 1; }, bound));
        // One header byte precedes the 16-byte records. For example, index 1 reads bytes 17 to 32.
        QCOMPARE(readFile(rig.storePath()).mid(1 + index * recordBytes, recordBytes), record);
    }
    QCOMPARE(rig.panel.model().unread(), 0);
    QCOMPARE(rig.storedEvents(), 2);
    QVERIFY(rig.stop());
}

void TestMonitoringRun::stopAfterEventDeliversPush_data()
{
    QTest::addColumn<bool>("onceStored");
    QTest::newRow("stop as the panel replies with the record") << false;
    QTest::newRow("stop once the record is stored") << true;
}

// A graceful stop right after an event: every event the store holds has
// reached the subscribed local client as message 12.
void TestMonitoringRun::stopAfterEventDeliversPush()
{
    QFETCH(bool, onceStored);
    // Local client only, because the check drains pushes from the subscribed local client.
    ServerRig rig(false);
    QVERIFY(rig.start());
    // Baseline size; any growth past it means a record was appended.
    const qint64 emptyStore = QFileInfo(rig.storePath()).size();
    bool stopped = false;
    // In the first row, SIGTERM goes out at the moment the panel finishes answering the
    // event-record read. The stopped flag makes it fire once.
    connect(&rig.panel.log(), &RequestLog::requestFinished, this, [&](const RequestLog::Entry &e) {
        if (onceStored || stopped || e.function != 3 || e.address != PanelEvent::recordAddress)
            return;
        stopped = true;
        rig.app.sendSignal(SIGTERM);
    });
    rig.panel.model().pushEvent(alarm());
    if (onceStored) {
        QVERIFY(
            rig.app.waitFor([&] { return QFileInfo(rig.storePath()).size() > emptyStore; }, bound));
        rig.app.sendSignal(SIGTERM);
    } else {
        QVERIFY(rig.app.waitFor([&] { return stopped; }, bound));
    }
    QVERIFY(rig.app.waitForExit(bound));
    QCOMPARE(rig.app.exitStatus(), 0);
    QVERIFY(!rig.app.hasFaultReport());
    // Read after exit. In the first row the stop may come before or after storing, so 0 or 1
    // records are both accepted, but the push count must match.
    const int stored = rig.storedRecords().size();
    if (onceStored)
        QCOMPARE(stored, 1);
    int pushed = 0;
    QByteArray push;
    // Drains every pending push; the loop ends after 1000 ms with none.
    while (rig.take(monitoringCanal, newEvent, push, 1000))
        ++pushed;
    QCOMPARE(pushed, stored);
}

void TestMonitoringRun::linkStatisticsPushed()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    // Waits for any panel traffic so the link has something to count.
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().total() > 0; }, bound));
    // The per-second counts of a link that is working are not both zero.
    QVERIFY(rig.app.waitFor(
        [&] {
            QByteArray push;
            qint8 code = 0;
            qint8 sub = -1;
            qint16 sent = 0;
            qint16 received = 0;
            // The 1500 ms wait spans more than one per-second period. Pushes with zero counts are
            // skipped until a nonzero one arrives.
            return rig.take(monitoringCanal, statistics, push, 1500) &&
                   LocalCanalClient::readMessage(push, code, sub, sent, received) && sub == 0 &&
                   sent > 0 && received > 0;
        },
        bound));
    QVERIFY(rig.stop());
}

// Zone, partition and relay commands of the monitoring canal become writes
// to the panel; codes the panel link does not know go nowhere.
void TestMonitoringRun::commandsReachPanel()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    // Waits until zone states are being read, so the link is up before commands are sent.
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, zoneRegister + 1) > 0; }, bound));

    // Code 110 must not be written to the panel (checked below), while 24 for zones 2 and 1 must
    // be.
    rig.send(monitoringCanal, LocalCanalClient::message(zoneCommand, qint32(110), QSet<qint16>{1}));
    rig.send(monitoringCanal,
             LocalCanalClient::message(zoneCommand, qint32(24), QSet<qint16>{2, 1}));
    rig.send(monitoringCanal,
             LocalCanalClient::message(partitionCommand, qint32(109), QSet<qint8>{2}));
    rig.send(monitoringCanal, LocalCanalClient::message(relayCommand, true, QSet<qint8>{1}));

    QVERIFY(rig.app.waitFor(
        [&] {
            // Addresses are base plus number. For example, zone 2 is 39999 + 2 = 40001, partition
            // 2 is 44097, and relay 1 is coil 10000.
            return sawWrite(rig.panel, 6, zoneRegister + 1, 24) &&
                   sawWrite(rig.panel, 6, zoneRegister + 2, 24) &&
                   sawWrite(rig.panel, 6, partRegister + 2, 109) &&
                   sawWrite(rig.panel, 5, relayCoil + 1, 1);
        },
        bound));
    QVERIFY(!sawWrite(rig.panel, 6, zoneRegister + 1, 110));
    QVERIFY(rig.panel.model().relay(1));
    QVERIFY(!rig.panel.log().overlapSeen());
    QVERIFY(rig.stop());
}

// Garbage on a second connection and malformed messages on the client's own
// leave the server answering and the event store as it was.
void TestMonitoringRun::badInputLeavesServerServing()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    rig.panel.model().pushEvent(alarm());
    QByteArray push;
    QVERIFY(rig.take(monitoringCanal, newEvent, push, bound));
    QVERIFY(rig.app.waitFor([&] { return rig.panel.model().acknowledgedCount() == 1; }, bound));
    const QByteArray storeBefore = readFile(rig.storePath());
    // After one event the store holds the header byte plus one record: 1 + 16 = 17 bytes.
    QCOMPARE(storeBefore.size(), 1 + recordBytes);

    const QByteArray garbage = QByteArray::fromHex("bffaffffff7f02") + QByteArray(64, '\xee');
    // The garbage arrives on a separate connection of the matching kind, not on the rig's own
    // client.
    if (overTcp) {
        TcpCanalClient intruder;
        QVERIFY(intruder.connectToServer(QHostAddress::LocalHost, rig.port));
        intruder.sendRaw(garbage);
        intruder.sendRaw(QByteArray(4096, '\x00'));
        // Gives the server time to read and drop the garbage before the checks below.
        QTest::qWait(300);
    } else {
        LocalCanalClient intruder;
        QVERIFY(intruder.connectToServer(rig.localServerName()));
        intruder.sendRaw(garbage);
        intruder.sendRaw(QByteArray(4096, '\x00'));
        QTest::qWait(300);
    }

    // Each malformed payload goes out on both canals of the rig's own client.
    for (const QByteArray &payload :
         {QByteArray(), QByteArray::fromHex("0a"), QByteArray::fromHex("0affffffff"),
          QByteArray::fromHex("1b"), QByteArray::fromHex("16000000180000ffff"),
          QByteArray::fromHex("80"), QByteArray::fromHex("ff01020304")}) {
        rig.send(monitoringCanal, payload);
        rig.send(configCanal, payload);
    }
    rig.send(configCanal, QByteArray::fromHex("06ffffffff"));
    rig.send(configCanal, QByteArray::fromHex("13ffffff00"));

    // Neither the bad input nor the garbage may add an event or alter the stored bytes.
    QCOMPARE(rig.storedEvents(), 1);
    QVERIFY(rig.app.isRunning());
    QCOMPARE(readFile(rig.storePath()), storeBefore);
    rig.panel.model().pushEvent(alarm());
    QVERIFY(rig.take(monitoringCanal, newEvent, push, bound));
    qint8 code = 0;
    qint32 index = -1;
    QVERIFY(LocalCanalClient::readMessage(push, code, index));
    // Numbering continues from the one stored event, so the next index is 1.
    QCOMPARE(index, 1);
    QVERIFY(rig.app.waitFor([&] { return rig.panel.model().acknowledgedCount() == 2; }, bound));
    // The earlier record and header stay intact; the new record is appended after them.
    QCOMPARE(readFile(rig.storePath()).left(storeBefore.size()), storeBefore);
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestMonitoringRun)
#include "tst_monitoringrun.moc"
