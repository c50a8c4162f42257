// The choice of the next request: order and fairness of the queues, the
// acceptance of commands, the cyclic poll, the filler reads, the polling
// plan and the re-reads after commands.

#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Builds one ZoneSpec per zone from `from` to `to` inclusive, all on the same device, partition
// and type; zonesOn(1, 1, 6, 10, 12) gives zones 10, 11 and 12, and a `from` above `to` gives an
// empty list.
QList<ZoneSpec> zonesOn(quint8 device, quint8 part, quint8 type, quint16 from, quint16 to)
{
    QList<ZoneSpec> zones;
    for (quint16 z = from; z <= to; ++z)
        zones.append({z, device, part, type});
    return zones;
}

// Reduces a command queue to its numbers in queue order, so a test can compare which zones,
// partitions or relays are queued and how often, regardless of their codes.
QList<quint16> numbers(const QList<C2000PP::Command> &commands)
{
    QList<quint16> list;
    for (const C2000PP::Command &c : commands)
        list << c.number;
    return list;
}

} // namespace

// Each slot drives a C2000PPProbe through a FakePanelLink and compares either the request texts
// the link sent or the probe's queues; each *_data slot supplies the rows for the slot of the same
// name.
class TestC2000PPScheduler : public QObject {
    Q_OBJECT
private slots:
    void commandsAndIdleReadsInFairOrder();
    void commandFloodDelaysEventReadButKeepsOrder();
    void eventsReadWithinASecondUnderCommandFlood();
    void zoneCommandAcceptance_data();
    void zoneCommandAcceptance();
    void partitionCommands_data();
    void partitionCommands();
    void relayCommandAcceptance();
    void commandScopeFollowsTheLink();
    void rereadsAtSecondAndSixthTick_data();
    void rereadsAtSecondAndSixthTick();
    void hourlyRefresh();
    void pollRotatesOneZoneLists();
    void pollLimitedPerSecond();
    void fillers_data();
    void fillers();
    void planFromConfiguration();
};

// Two relay commands and three zone commands are queued at once. The run sends both relay writes,
// then two zone writes, then one read at 46162, then the third zone write, so the queues take
// turns rather than one draining first.
void TestC2000PPScheduler::commandsAndIdleReadsInFairOrder()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 1, 1, 1, 5), {1, 2}, {1});
    FakePanelLink link(pp);
    link.identify();
    pp.controlRelay(1, true);
    pp.controlRelay(2, true);
    for (quint16 z = 1; z <= 3; ++z)
        pp.controlSh(z, 24);

    // run(1) lets one request out: a coil write for relay 1 at 10000, so relay n sits at coil
    // 10000 + n - 1.
    QCOMPARE(link.run(1), QStringList{"wc10000=65535"});
    // A command stays at the head of its queue until its reply.
    QCOMPARE(pp.relayCmds.size(), 2);
    QCOMPARE(link.run(5),
             (QStringList{"wc10001=65535", "wh40000=24", "wh40001=24", "rh46162x1", "wh40002=24"}));
    // The third zone command has just been sent and its reply is not yet taken, so it is still
    // queued.
    QCOMPARE(pp.zoneCmds.size(), 1);
    // One more step takes that reply and empties both queues.
    link.run(1);
    QVERIFY(pp.zoneCmds.isEmpty());
    QVERIFY(pp.relayCmds.isEmpty());
}

// Commands go before the event read even while an alarm waits: the order of
// the classes is the panel protocol's own.
void TestC2000PPScheduler::commandFloodDelaysEventReadButKeepsOrder()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 1, 1, 1, 5));
    FakePanelLink link(pp);
    link.identify();
    for (quint16 z = 1; z <= 5; ++z)
        pp.controlSh(z, 24);
    // One event record waits in the fake panel; its first value, 7, is written back to 46163 after
    // the 16-register read at 46264.
    link.model.events = {{7, 3}};
    // The event read and its write-back fall between the second and third zone commands, and the
    // zone commands keep their own order around them.
    QCOMPARE(link.run(8), (QStringList{"wh40000=24", "wh40001=24", "rh46264x16", "wh46163=7",
                                       "wh40002=24", "wh40003=24", "rh46162x1", "wh40004=24"}));
}

// However long the stream of commands lasts, the unread count has its place
// at least every 750 ms of link time, and the events it announces are read
// before the next command; the commands still get most of the link.
void TestC2000PPScheduler::eventsReadWithinASecondUnderCommandFlood()
{
    constexpr qint64 requestMs = 25; // one transaction at 9600 baud
    C2000PPProbe pp;
    // Forty zones, eight relays and four partitions give every queue work on each step.
    pp.configure(zonesOn(1, 1, 1, 1, 40), {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4});
    FakePanelLink link(pp);
    link.identify();
    // Latency is measured from the latest push; pushes are 300 steps apart, 7500 ms of link time,
    // so each received event is timed against its own push.
    qint64 pushedAt = -1;
    QList<qint64> latencies;
    connect(&pp, &C2000PP::eventReceived, &pp,
            [&](const EventC2000PP &) { latencies << pp.clockMs() - pushedAt; });
    // Requests sent during identification are left out of the counts below.
    const int before = link.log.size();
    for (int i = 0; i < 6000; ++i) {
        // Each step asks for one zone, one partition and one relay. The zone code flips every 40
        // steps: steps 0 to 39 ask 24 for zones 1 to 40, and steps 40 to 79 ask 109. Partition and
        // relay values flip every 4 and 8 steps, one full cycle of their numbers, so a repeated
        // call always carries the other code.
        pp.controlSh(quint16(1 + i % 40), (i / 40) % 2 ? 109 : 24);
        pp.controlPart(quint8(1 + i % 4), (i / 4) % 2 ? 109 : 24);
        pp.controlRelay(quint8(1 + i % 8), (i / 8) % 2 == 0);
        // At 25 ms a step, every 40 steps is one second tick per second of link time; the hour
        // tick, every 500 steps, comes every 12.5 s.
        if (i % 40 == 0)
            pp.secondTick();
        if (i % 500 == 0)
            pp.hourTick();
        // Events go in at steps 150, 450 and so on up to 5850: 20 pushes, which is the number of
        // latencies checked below.
        if (i % 300 == 150) {
            link.model.events.append({quint16(i), 3});
            pushedAt = pp.clockMs();
        }
        // The clock moves before each step, so each transaction takes the 25 ms of one request.
        pp.testClock.advance(requestMs);
        QVERIFY(link.step());
    }

    QCOMPARE(latencies.size(), 20);
    for (qint64 latency : qAsConst(latencies))
        QVERIFY2(latency <= 1000, qPrintable(QString::number(latency)));
    QStringList sent;
    for (int i = before; i < link.log.size(); ++i)
        sent << link.log.at(i).text();
    // Command writes are the coil writes at 1000x and the holding writes from 40000 to 44999; an
    // event write-back such as wh46163 falls outside, since 46 is not in 40 to 44.
    const int commands = sent.filter(QRegularExpression("^w[hc](4[0-4]|1000)")).size();
    QVERIFY2(commands > sent.size() / 2, qPrintable(QString::number(commands)));
    // The link never has more than one request outstanding at a time.
    QCOMPARE(link.maxInFlight, 1);
}

// Each row gives flat zone-and-code pairs and the zone numbers expected in the queue. A repeated
// pair is queued once and the same zone with another code twice. Zone 0, unconfigured zone 6, zone
// 20 (above the panel's count) and zone 600 (beyond 512) are not queued at all.
void TestC2000PPScheduler::zoneCommandAcceptance_data()
{
    QTest::addColumn<QList<int>>("queued");
    QTest::addColumn<QList<quint16>>("expected");
    // Pairs of zone and code.
    QTest::newRow("twice the same") << QList<int>{5, 24, 5, 24} << QList<quint16>{5};
    QTest::newRow("two codes") << QList<int>{5, 24, 5, 109} << QList<quint16>{5, 5};
    QTest::newRow("zone 0") << QList<int>{0, 24} << QList<quint16>{};
    QTest::newRow("not configured") << QList<int>{6, 24} << QList<quint16>{};
    QTest::newRow("above the panel's count") << QList<int>{20, 24} << QList<quint16>{};
    QTest::newRow("beyond 512") << QList<int>{600, 24} << QList<quint16>{};
}

void TestC2000PPScheduler::zoneCommandAcceptance()
{
    QFETCH(QList<int>, queued);
    QFETCH(QList<quint16>, expected);
    C2000PPProbe pp;
    // Zones 1 to 5 and 20 are configured, so zone 6 is unknown and zone 20 exists only in the
    // configuration.
    pp.configure(zonesOn(1, 1, 1, 1, 5) + zonesOn(1, 1, 1, 20, 20));
    FakePanelLink link(pp);
    // The second count, 10, is the panel's zone count that zone 20 runs over; it is set before
    // identify so that identify reads it.
    link.model.counts = {0, 10, 1, 0, 0, 0, 32};
    link.identify();
    // What a front is told beforehand agrees with what the queue takes.
    QCOMPARE(pp.takesZoneCommand(quint16(queued.at(0))), !expected.isEmpty());
    // The loop stops at the last full pair, so an odd trailing value is ignored.
    for (int i = 0; i + 1 < queued.size(); i += 2)
        pp.controlSh(ushort(queued.at(i)), uchar(queued.at(i + 1)));
    QCOMPARE(numbers(pp.zoneCmds), expected);
}

// Each row gives the firmware, the partition commanded, and the numbers expected in the zone and
// partition queues. With firmware 199, partition 3 (which holds type-6 zone 7) becomes commands to
// its zones 7 and 12 in ascending order, while partition 2 stays a partition command. With 200,
// partition 1 becomes zones 1 and 2, and with 201 both stay partition commands. Unconfigured
// partition 70 becomes its zones; partitions 9 and 0 give nothing.
void TestC2000PPScheduler::partitionCommands_data()
{
    QTest::addColumn<quint16>("firmware");
    QTest::addColumn<int>("part");
    QTest::addColumn<QList<quint16>>("zones");
    QTest::addColumn<QList<quint16>>("parts");
    QTest::newRow("199, a type-6 zone")
        << quint16(199) << 3 << QList<quint16>{7, 12} << QList<quint16>{};
    QTest::newRow("199, no type-6 zone")
        << quint16(199) << 2 << QList<quint16>{} << QList<quint16>{2};
    QTest::newRow("200, partition 1")
        << quint16(200) << 1 << QList<quint16>{1, 2} << QList<quint16>{};
    QTest::newRow("200, partition 2") << quint16(200) << 2 << QList<quint16>{} << QList<quint16>{2};
    QTest::newRow("201, partition 1") << quint16(201) << 1 << QList<quint16>{} << QList<quint16>{1};
    QTest::newRow("201, partition 3") << quint16(201) << 3 << QList<quint16>{} << QList<quint16>{3};
    QTest::newRow("partition 70 used by zones")
        << quint16(201) << 70 << QList<quint16>{30, 31} << QList<quint16>{};
    QTest::newRow("partition 9 unknown")
        << quint16(201) << 9 << QList<quint16>{} << QList<quint16>{};
    QTest::newRow("partition 0") << quint16(201) << 0 << QList<quint16>{} << QList<quint16>{};
}

void TestC2000PPScheduler::partitionCommands()
{
    QFETCH(quint16, firmware);
    QFETCH(int, part);
    QFETCH(QList<quint16>, zones);
    QFETCH(QList<quint16>, parts);
    C2000PPProbe pp;
    // Each entry is zone, device, partition and type; only partitions 1 to 3 are configured, and
    // partition 70 appears only through zones 30 and 31.
    pp.configure({{1, 1, 1, 1},
                  {2, 1, 1, 1},
                  {4, 1, 2, 1},
                  {12, 2, 3, 1},
                  {7, 2, 3, 6},
                  {30, 3, 70, 1},
                  {31, 3, 70, 1}},
                 {}, {1, 2, 3});
    FakePanelLink link(pp);
    link.model.firmware = firmware;
    link.identify();
    // takesPartCommand must agree with whether either queue gained an entry.
    QCOMPARE(pp.takesPartCommand(uchar(part)), !zones.isEmpty() || !parts.isEmpty());
    pp.controlPart(uchar(part), 24);
    QCOMPARE(numbers(pp.zoneCmds), zones);
    QCOMPARE(numbers(pp.partCmds), parts);
}

void TestC2000PPScheduler::relayCommandAcceptance()
{
    C2000PPProbe pp;
    pp.configure({}, {1, 20});
    FakePanelLink link(pp);
    // The first count, 10, is the panel's relay count; relays 1 and 20 are configured.
    link.model.counts = {10, 0, 0, 0, 0, 0, 32};
    link.identify();
    pp.controlRelay(1, true);
    // An identical second request is dropped, while the opposite value below becomes a second
    // entry for relay 1.
    pp.controlRelay(1, true);
    pp.controlRelay(1, false);
    // Relays 2 and 0 are not configured and are refused.
    pp.controlRelay(2, true);
    pp.controlRelay(0, true);
    // Above the panel's relay count but configured: accepted.
    pp.controlRelay(20, true);
    QCOMPARE(numbers(pp.relayCmds), (QList<quint16>{1, 1, 20}));
    QVERIFY(pp.takesRelayCommand(1) && pp.takesRelayCommand(20));
    QVERIFY(!pp.takesRelayCommand(2) && !pp.takesRelayCommand(0));
}

// Commands are taken from the moment the counts are read until the link
// goes down, and each change is told.
void TestC2000PPScheduler::commandScopeFollowsTheLink()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 1, 1, 1, 5));
    FakePanelLink link(pp);
    QSignalSpy changes(&pp, &C2000PP::commandScopeChanged);
    QVERIFY(!pp.takesCommands());
    link.identify();
    QVERIFY(pp.takesCommands());
    QVERIFY(!changes.isEmpty());
    changes.clear();
    // A link drop is simulated by calling the state slot directly with UnconnectedState.
    pp.stateChanged(QModbusDevice::UnconnectedState);
    QVERIFY(!pp.takesCommands());
    QVERIFY(!changes.isEmpty());
}

// A command to zone 2 and one to partition 2, whose only zone is zone 2 here, both re-read
// register 40001, zone 2's register (zone z sits at 40000 + z - 1). Relay 2 re-reads coil 10001.
void TestC2000PPScheduler::rereadsAtSecondAndSixthTick_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reread");
    QTest::newRow("zone") << "zone"
                          << "rh40001x1";
    QTest::newRow("partition") << "partition"
                               << "rh40001x1";
    QTest::newRow("relay") << "relay"
                           << "rc10001x1";
}

void TestC2000PPScheduler::rereadsAtSecondAndSixthTick()
{
    QFETCH(QString, kind);
    QFETCH(QString, reread);
    C2000PPProbe pp;
    // Zone 1 is in partition 1 and zone 2 in partition 2, both on device 2; relays and partitions
    // 1 and 2 are configured.
    pp.configure({{1, 2, 1, 1}, {2, 2, 2, 1}}, {1, 2}, {1, 2});
    FakePanelLink link(pp);
    link.identify();
    if (kind == "zone")
        pp.controlSh(2, 24);
    else if (kind == "partition")
        pp.controlPart(2, 24);
    else
        pp.controlRelay(2, true);
    // settle() returns what the link sent until it went quiet; at least two requests shows the
    // command went out before the ticks are counted.
    QVERIFY(link.settle().size() >= 2);

    QList<int> ticks;
    // Over eight second ticks, the re-read must come on the second and sixth only.
    for (int tick = 1; tick <= 8; ++tick) {
        pp.secondTick();
        if (link.settle().contains(reread))
            ticks << tick;
    }
    QCOMPARE(ticks, (QList<int>{2, 6}));
}

void TestC2000PPScheduler::hourlyRefresh()
{
    C2000PPProbe pp;
    // Relays 1 and 3 are configured. The model knows zones 1 to 3 with states 24, 24 and 109, and
    // nothing for zones 4 and 5.
    pp.configure(zonesOn(1, 1, 1, 1, 5), {1, 3});
    FakePanelLink link(pp);
    link.model.zones = {{1, 24}, {2, 24}, {3, 109}};
    link.identify();
    // The refresh starts with the three-value clock write at 46165. rc10000x3 reads coils 10000 to
    // 10002, relays 1 to 3 including the unconfigured relay 2, and the pass ends with the
    // one-register read at 46162.
    pp.hourTick();
    // Zones with a known state in one run, the others one by one; relays in
    // between as fairness asks.
    QCOMPARE(link.run(6), (QStringList{"wh46165=5893,2335,3098", "rh40000x3", "rh40003x1",
                                       "rc10000x3", "rh40004x1", "rh46162x1"}));
}

void TestC2000PPScheduler::pollRotatesOneZoneLists()
{
    C2000PPProbe pp;
    // Three type-6 zones, 10 to 12, on one device.
    pp.configure(zonesOn(1, 1, 6, 10, 12));
    FakePanelLink link(pp);
    link.model.adcResult = 0x1234;
    QSignalSpy adc(&pp, &C2000PP::shOneADC);
    link.identify();
    // With directAdc off, each type-6 zone is measured by writing its number to 46179, so the
    // three zones make up the rotation list.
    QVERIFY(!pp.directAdc);
    QCOMPARE(pp.pollType6.size(), 3);

    pp.elapsedMs = 500;
    // Forty steps, with a second tick every ten.
    for (int i = 0; i < 40; ++i) {
        if (i % 10 == 0)
            pp.secondTick();
        link.step();
    }
    QStringList writes;
    for (const FakePanelLink::Request &r : link.log)
        writes << r.text();
    writes = writes.filter("wh46179");
    QVERIFY(writes.size() >= 4);
    // The rotation starts at zone 11, not 10, and wraps from 12 back to 10.
    QCOMPARE(writes.mid(0, 4),
             (QStringList{"wh46179=11", "wh46179=12", "wh46179=10", "wh46179=11"}));
    // Each result is signalled with the zone and the model's value; the first is zone 11 with
    // 0x1234.
    QVERIFY(adc.size() >= 3);
    QCOMPARE(adc.first().at(0).toInt(), 11);
    QCOMPARE(adc.first().at(1).toInt(), 0x1234);
}

void TestC2000PPScheduler::pollLimitedPerSecond()
{
    C2000PPProbe pp;
    // Zone 20 is type 7 and zone 21 type 8; their polls are the writes to 46180 or 46181 counted
    // below.
    pp.configure({{20, 1, 1, 7}, {21, 1, 1, 8}});
    FakePanelLink link(pp);
    link.identify();
    pp.elapsedMs = 1000;
    link.run(10);
    // Ten requests reach the cap of three polls in this second.
    QCOMPARE(pp.pollsThisSecond, quint8(3));
    // With the cap reached, only the one-register read at 46162 goes out.
    QCOMPARE(link.run(4), (QStringList{"rh46162x1", "rh46162x1", "rh46162x1", "rh46162x1"}));
    // A second tick lifts the cap: of the next 40 requests exactly three are polls, and the same
    // holds after the following tick.
    pp.secondTick();
    QStringList sent = link.run(40);
    // At most three poll requests start within one second.
    QCOMPARE(sent.filter(QRegularExpression("^wh4618[01]")).size(), 3);
    pp.secondTick();
    sent = link.run(40);
    QCOMPARE(sent.filter(QRegularExpression("^wh4618[01]")).size(), 3);
}

// queueFillers(n) appends codes until the queue holds n entries, in the order 46152, 46166, then
// 46162 as often as needed; a queue of n or more entries is left alone. With {46162} and n 3 it
// appends 46152 and 46166; with an empty queue and n 4 it appends 46152, 46166, 46162, 46162.
void TestC2000PPScheduler::fillers_data()
{
    QTest::addColumn<QList<quint16>>("queued");
    QTest::addColumn<int>("n");
    QTest::addColumn<QList<quint16>>("expected");
    QTest::newRow("n 3, empty") << QList<quint16>{} << 3 << QList<quint16>{46152, 46166, 46162};
    QTest::newRow("n 3, one code")
        << QList<quint16>{46162} << 3 << QList<quint16>{46162, 46152, 46166};
    QTest::newRow("n 4, empty") << QList<quint16>{} << 4
                                << QList<quint16>{46152, 46166, 46162, 46162};
    QTest::newRow("n 2") << QList<quint16>{} << 2 << QList<quint16>{46152, 46166};
    QTest::newRow("n 1") << QList<quint16>{} << 1 << QList<quint16>{46152};
    QTest::newRow("n 0") << QList<quint16>{} << 0 << QList<quint16>{};
    const QList<quint16> five{8, 46162, 46165, 46162, 46152};
    QTest::newRow("five codes queued") << five << 3 << five;
}

void TestC2000PPScheduler::fillers()
{
    QFETCH(QList<quint16>, queued);
    QFETCH(int, n);
    QFETCH(QList<quint16>, expected);
    C2000PPProbe pp;
    // queueFillers works on codeQueue alone, so no configuration or link is needed.
    pp.codeQueue = queued;
    pp.queueFillers(n);
    QCOMPARE(pp.codeQueue, expected);
}

void TestC2000PPScheduler::planFromConfiguration()
{
    C2000PPProbe pp;
    // Zones 1 to 10 are on device 1 and are type 6, except zone 4, which is type 7. Zones 11 and
    // 12 (type 8) and zone 14 (type 6) are on device 2, and zone 13 is missing.
    pp.configure(zonesOn(1, 1, 6, 1, 3) + zonesOn(1, 1, 7, 4, 4) + zonesOn(1, 1, 6, 5, 10) +
                     zonesOn(2, 1, 8, 11, 12) + zonesOn(2, 1, 6, 14, 14),
                 {3, 9});
    // State runs map a first zone to a length. Zones 1 to 10 are consecutive on one device, yet
    // the run from 1 stops after 8 zones and 9 and 10 form the next. The change to device 2 starts
    // a run at 11, and the gap at 13 starts one at 14.
    const QMap<quint16, quint16> stateRuns{{1, 8}, {9, 2}, {11, 2}, {14, 1}};
    // ADC runs cover type-6 zones only, so zone 4 (type 7) splits 1 to 3 from 5 to 10.
    const QMap<quint16, quint16> adcRuns{{1, 3}, {5, 6}, {14, 1}};
    QCOMPARE(pp.stateRuns, stateRuns);
    QCOMPARE(pp.adcRuns, adcRuns);
    QCOMPARE(pp.type6Zones, (QList<quint16>{1, 2, 3, 5, 6, 7, 8, 9, 10, 14}));
    QCOMPARE(pp.type7Zones, QList<quint16>{4});
    QCOMPARE(pp.type8Zones, (QList<quint16>{11, 12}));
    // maxRelay is the highest configured relay, 9, not the number of relays.
    QCOMPARE(pp.maxRelay, quint8(9));
    // Applying the configuration again rebuilds the same plan without doubling the type-6 list.
    pp.applyConfiguration();
    QCOMPARE(pp.stateRuns, stateRuns);
    QCOMPARE(pp.adcRuns, adcRuns);
    QCOMPARE(pp.type6Zones.size(), 10);
}

QTEST_GUILESS_MAIN(TestC2000PPScheduler)
#include "tst_c2000pp_scheduler.moc"
