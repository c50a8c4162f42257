// What replies do: zone and relay states, readings, write replies, retries
// and drops after Modbus exceptions, device links, and replies that do not
// belong to the request in flight.

#include "panel/model/EventVocabulary.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

using Fault = FakePanelLink::Fault;

// Builds one ZoneSpec per zone number from `from` to `to` inclusive, all on the same device with
// the same type; zonesOn(1, 6, 10, 10) gives the single zone 10 on device 1 with type 6.
QList<ZoneSpec> zonesOn(quint8 device, quint8 type, quint16 from, quint16 to)
{
    QList<ZoneSpec> zones;
    for (quint16 z = from; z <= to; ++z)
        zones.append({z, device, 1, type});
    return zones;
}

// Scans codes 1 to 255 and returns the first one that EventVocabulary does not list; 0 means every
// code is listed, which zoneRegister_data rejects.
quint8 unlistedCode()
{
    for (int c = 1; c < 256; ++c) {
        if (!EventVocabulary::isListed(quint8(c)))
            return quint8(c);
    }
    return 0;
}

// Answers the first `times` writes to `address` with `code`.
std::function<Fault(const FakePanelLink::Request &)> failWrites(int address, int code, int times)
{
    // The counter sits behind a shared_ptr so every copy of the returned std::function counts down
    // the same value. With failWrites(40001, 6, 15), the first fifteen writes to 40001 get
    // exception 6 and the sixteenth gets a default Fault; reads and other addresses always get a
    // default Fault.
    auto left = std::make_shared<int>(times);
    return [=](const FakePanelLink::Request &r) {
        if (r.write && r.unit.startAddress() == address && *left > 0) {
            --*left;
            return Fault{Fault::Exception, code};
        }
        return Fault{};
    };
}

// Gives `times` copies of one fault for link.faults; singleZoneReadFailures expects one failed
// read per copy.
QList<Fault> repeated(const Fault &fault, int times)
{
    QList<Fault> faults;
    for (int i = 0; i < times; ++i)
        faults << fault;
    return faults;
}

// Texts of the logged requests in sending order, so tests can count forms such as "rh40001x1" or
// "wh40001=".
QStringList sentTexts(const FakePanelLink &link)
{
    QStringList texts;
    for (const FakePanelLink::Request &r : link.log)
        texts << r.text();
    return texts;
}

// Reads shStateChanged arguments as (zone, state) and keeps the states of one zone in emission
// order; the list is empty when that zone never changed.
QList<int> zoneStates(const QSignalSpy &spy, int zone)
{
    QList<int> states;
    for (const QVariantList &args : spy) {
        if (args.at(0).toInt() == zone)
            states << args.at(1).toInt();
    }
    return states;
}

} // namespace

// Qt Test runs each private slot as a case, and a slot ending in _data supplies the rows for the
// slot of the same name; each case builds its own C2000PPProbe and FakePanelLink, so no state
// carries between cases.
class TestC2000PPReplies : public QObject {
    Q_OBJECT
private slots:
    void zoneRegister_data();
    void zoneRegister();
    void adcResult_data();
    void adcResult();
    void counterResult();
    void commandExceptions_data();
    void commandExceptions();
    void commandLeavesQueueOnItsOwnEcho_data();
    void commandLeavesQueueOnItsOwnEcho();
    void zoneRunExceptionSplitsIntoSingles();
    void singleZoneReadFailures_data();
    void singleZoneReadFailures();
    void oneZoneResultRetriedThenGivenUp();
    void oneZoneStartException_data();
    void oneZoneStartException();
    void deviceLinkLostAndRestored();
    void deviceZeroLinkLost();
    void recheckOf251IsBounded();
    void directAdcSplitsAndMerges();
    void strayReplyIsDropped();
};

void TestC2000PPReplies::zoneRegister_data()
{
    // `value` is the raw register holding one state code per byte, and `expected` lists the states
    // emitted for zone 1.
    QTest::addColumn<quint16>("value");
    QTest::addColumn<QList<int>>("expected");
    const quint8 unlisted = unlistedCode();
    // A failing check in a data function aborts the whole test, so no row can rest on a code of 0.
    QVERIFY(unlisted != 0);
    QTest::newRow("high byte") << quint16(0x1800) << QList<int>{24};
    QTest::newRow("low byte") << quint16(0x0018) << QList<int>{24};
    QTest::newRow("none") << quint16(0x0000) << QList<int>{};
    // 0x1803 holds 24 in the high byte and 3 in the low byte, and 3 is expected; 0x0318 swaps the
    // bytes to show that byte position does not matter.
    QTest::newRow("alarm beats armed, low") << quint16(0x1803) << QList<int>{3};
    QTest::newRow("alarm beats armed, high") << quint16(0x0318) << QList<int>{3};
    // 0x0507 holds 5 and 7, and 5 from the high byte is expected when both rank the same.
    QTest::newRow("equal priority takes high") << quint16(0x0507) << QList<int>{5};
    QTest::newRow("unlisted beats listed")
        << quint16(0x1800 | unlisted) << QList<int>{int(unlisted)};
}

void TestC2000PPReplies::zoneRegister()
{
    QFETCH(quint16, value);
    QFETCH(QList<int>, expected);
    C2000PPProbe pp;
    // A single zone 1 on device 1 with type 1, so the register read at identify holds only zone 1.
    pp.configure(zonesOn(1, 1, 1, 1));
    FakePanelLink link(pp);
    link.model.zones = {{1, value}};
    QSignalSpy states(&pp, &C2000PP::shStateChanged);
    link.identify();
    // The test expects identify alone to read the register and emit, with nothing emitted for
    // 0x0000.
    QCOMPARE(zoneStates(states, 1), expected);
    // The same state read again is no change.
    pp.hourTick();
    link.settle();
    QCOMPARE(zoneStates(states, 1), expected);
}

void TestC2000PPReplies::adcResult_data()
{
    QTest::addColumn<quint16>("raw");
    QTest::addColumn<int>("value");
    // 0x1201 ends in the marker byte 1, which is cleared to give 0x1200; 0x1280 keeps its low
    // byte; 0xFF00 read as signed 16 bits gives -256.
    QTest::newRow("marker byte 1 cleared") << quint16(0x1201) << 0x1200;
    QTest::newRow("other low byte kept") << quint16(0x1280) << 0x1280;
    QTest::newRow("negative") << quint16(0xFF00) << -256;
}

void TestC2000PPReplies::adcResult()
{
    QFETCH(quint16, raw);
    QFETCH(int, value);
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 6, 10, 10));
    FakePanelLink link(pp);
    link.model.adcResult = raw;
    QSignalSpy adc(&pp, &C2000PP::shOneADC);
    link.identify();
    // After identify, zone 10 is the one waiting for a reading, with nothing emitted yet.
    QCOMPARE(pp.pendingAdcZone, quint16(10));
    QCOMPARE(adc.size(), 0);
    // The result is read only once the panel had its time.
    pp.elapsedMs = 499;
    // At 499 ms the next two requests are both "rh46162x1" polls, and the result register is not
    // touched yet; at 500 the result is read.
    QCOMPARE(link.run(2), (QStringList{"rh46162x1", "rh46162x1"}));
    pp.elapsedMs = 500;
    // The test expects a write naming zone 10 straight after its result is read.
    QCOMPARE(link.run(2), (QStringList{"rh46328x1", "wh46179=10"}));
    QCOMPARE(adc.size(), 1);
    QCOMPARE(adc.first().at(0).toInt(), 10);
    QCOMPARE(adc.first().at(1).toInt(), value);
    QCOMPARE(pp.pendingAdcZone, quint16(0));
}

void TestC2000PPReplies::counterResult()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 7, 20, 20));
    FakePanelLink link(pp);
    // Three result registers combine high word first: 1 * 4294967296 + 2 * 65536 + 3 = 4295098371.
    link.model.counter = {1, 2, 3};
    QSignalSpy counters(&pp, &C2000PP::shOneCounter);
    link.identify();
    pp.elapsedMs = 500;
    link.run(2);
    QCOMPARE(counters.size(), 1);
    QCOMPARE(counters.first().at(0).toInt(), 20);
    QCOMPARE(counters.first().at(1).toULongLong(), 1ull * 4294967296ull + 2 * 65536 + 3);

    pp.secondTick();
    // The loop stops after 20 steps, so a counter read that never comes fails the QCOMPARE instead
    // of hanging.
    for (int i = 0; i < 20 && link.pending.first().text() != "rh46332x3"; ++i)
        link.step();
    QCOMPARE(link.pending.first().text(), QString("rh46332x3"));
    // Only two values answer a three-register read; the test expects no second counter signal, and
    // the pending zone is still cleared.
    link.reply({1, 2});
    QCOMPARE(counters.size(), 1);
    QCOMPARE(pp.pendingCounterZone, quint16(0));
}

void TestC2000PPReplies::commandExceptions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    // `failures` is how many writes are answered with `code`, `writes` is how many writes the test
    // expects in all, and `done` is whether the command finally took effect.
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("writes");
    QTest::addColumn<bool>("done");
    QTest::newRow("zone, busy 6 fifteen times") << "zone" << 6 << 15 << 15 << false;
    // Fourteen failures leave the fifteenth write to succeed, while fifteen failures use up all
    // fifteen tries and the command is dropped.
    QTest::newRow("zone, busy 6 fourteen times") << "zone" << 6 << 14 << 15 << true;
    QTest::newRow("zone, 11 three times") << "zone" << 11 << 3 << 4 << true;
    // Exception 2 ends the command after one write with no retry.
    QTest::newRow("zone, 2 at once") << "zone" << 2 << 1 << 1 << false;
    QTest::newRow("partition, 15 fifteen times") << "partition" << 15 << 15 << 15 << false;
    QTest::newRow("partition, 3 at once") << "partition" << 3 << 1 << 1 << false;
    QTest::newRow("relay, 6 fifteen times") << "relay" << 6 << 15 << 15 << false;
    QTest::newRow("relay, 2 at once") << "relay" << 2 << 1 << 1 << false;
}

void TestC2000PPReplies::commandExceptions()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(int, failures);
    QFETCH(int, writes);
    QFETCH(bool, done);
    C2000PPProbe pp;
    pp.configure({{1, 1, 1, 1}, {2, 1, 2, 1}}, {1, 2}, {1, 2});
    FakePanelLink link(pp);
    link.identify();
    // Each address is the write target for object 2 of its kind.
    const int address = kind == "zone" ? 40001 : kind == "partition" ? 44097 : 10001;
    link.faultFor = failWrites(address, code, failures);
    if (kind == "zone")
        pp.controlSh(2, 24);
    else if (kind == "partition")
        pp.controlPart(2, 24);
    else
        pp.controlRelay(2, true);
    link.settle();

    const QStringList sent = sentTexts(link);
    // Relays are written as coils, "wc", and zones and partitions as holding registers, "wh".
    const QString prefix = kind == "relay" ? "wc" : "wh";
    QCOMPARE(sent.filter(prefix + QString::number(address) + "=").size(), writes);
    // Whether it succeeds or is dropped, every command must leave its queue.
    QVERIFY(pp.zoneCmds.isEmpty() && pp.partCmds.isEmpty() && pp.relayCmds.isEmpty());
    const bool busy = code == 6 || code == 15;
    // For busy codes 6 and 15 the test expects the "rh46165x3" read somewhere among the requests.
    if (busy)
        QVERIFY(sent.contains("rh46165x3"));
    // The partition rows check only the write count and the empty queues.
    if (kind == "relay")
        QCOMPARE(link.model.coils.value(2), done);
    else if (kind == "zone")
        QCOMPARE(link.model.zones.value(2), quint16(done ? 24 : 0));
}

void TestC2000PPReplies::commandLeavesQueueOnItsOwnEcho_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("relay above the relay count, success") << "relay" << 0;
    QTest::newRow("relay above the relay count, exception 2") << "relay" << 2;
    QTest::newRow("zone above a smaller new zone count") << "zone" << 0;
}

// A command beyond the counts the panel reported must still leave its queue
// when the panel answers it; otherwise it is sent for ever.
void TestC2000PPReplies::commandLeavesQueueOnItsOwnEcho()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 1, 1, 8), {1, 20});
    FakePanelLink link(pp);
    // Identify uses these counts; the zone row reconnects with the second count lowered from 8 to
    // 5, below zone 8 already queued.
    link.model.counts = {10, 8, 1, 0, 0, 0, 32};
    link.identify();
    if (kind == "relay") {
        pp.controlRelay(20, true);
    } else {
        pp.controlSh(8, 24);
        link.dropLink();
        link.model.counts = {10, 5, 1, 0, 0, 0, 32};
        link.connectLink();
    }
    // Relay 20 maps to coil 10019 and zone 8 to register 40007, one below each number.
    const int address = kind == "relay" ? 10019 : 40007;
    if (code != 0)
        link.faultFor = failWrites(address, code, 1);
    link.settle();
    // A second settle would send a command still left in its queue again, making the count 2.
    link.settle();
    const QString prefix = kind == "relay" ? "wc" : "wh";
    QCOMPARE(sentTexts(link).filter(prefix + QString::number(address) + "=").size(), 1);
    QVERIFY(pp.relayCmds.isEmpty());
    QVERIFY(pp.zoneCmds.isEmpty());
}

void TestC2000PPReplies::zoneRunExceptionSplitsIntoSingles()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 1, 1, 8));
    FakePanelLink link(pp);
    // Only the first request at 40000 fails: the eight-zone read gets exception 2.
    link.faults[40000] = {{Fault::Exception, 2}};
    link.identify();
    const QStringList sent = sentTexts(link);
    // After the one grouped read, every zone from 40000 to 40007 is expected to get its own single
    // read.
    QCOMPARE(sent.filter("rh40000x8").size(), 1);
    for (int z = 0; z < 8; ++z)
        QVERIFY2(sent.contains(QString("rh%1x1").arg(40000 + z)), qPrintable(sent.join(' ')));
}

void TestC2000PPReplies::singleZoneReadFailures_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("reads");
    QTest::addColumn<bool>("dropped");
    // Exception 2 drops the zone after one read, fifteen busy answers drop it after fifteen reads,
    // and two busy answers let the third read succeed.
    QTest::newRow("exception 2 drops at once") << 2 << 1 << 1 << true;
    QTest::newRow("busy 6 fifteen times") << 6 << 15 << 15 << true;
    QTest::newRow("busy 11 twice, then read") << 11 << 2 << 3 << false;
}

void TestC2000PPReplies::singleZoneReadFailures()
{
    QFETCH(int, code);
    QFETCH(int, failures);
    QFETCH(int, reads);
    QFETCH(bool, dropped);
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 1, 1, 2));
    FakePanelLink link(pp);
    link.model.zones = {{1, 24}, {2, 24}};
    QSignalSpy states(&pp, &C2000PP::shStateChanged);
    link.identify();
    // Zone 2 now holds 109, so a read that succeeds shows as 109 and a dropped zone shows as 0.
    link.model.zones = {{1, 24}, {2, 109}};
    link.faults[40001] = repeated(Fault{Fault::Exception, code}, failures);
    // A single read of zone 2, as after a command.
    pp.zoneCountdown.insert(2, 0);
    pp.secondTick();
    link.settle();
    QCOMPARE(sentTexts(link).filter("rh40001x1").size(), reads);
    QCOMPARE(zoneStates(states, 2), dropped ? (QList<int>{24, 0}) : (QList<int>{24, 109}));
}

void TestC2000PPReplies::oneZoneResultRetriedThenGivenUp()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 6, 10, 10));
    FakePanelLink link(pp);
    // Twenty-one entries cover the first result read and all twenty retries, so the result is
    // never read.
    link.faults[46328] = repeated(Fault{Fault::Exception, 6}, 21);
    link.identify();
    pp.elapsedMs = 500;
    const QStringList sent = link.run(60);
    // Twenty retries at once, then the reading is given up with a filler.
    const int first = sent.indexOf("rh46328x1");
    QVERIFY(first >= 0);
    QStringList expected;
    for (int i = 0; i < 21; ++i)
        expected << "rh46328x1";
    expected << "rh46152x2";
    // The 22 requests must come back to back, with nothing else sent between the retries.
    QCOMPARE(sent.mid(first, 22), expected);
    QCOMPARE(pp.pendingAdcZone, quint16(0));
}

void TestC2000PPReplies::oneZoneStartException_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("stays");
    QTest::newRow("exception 2 removes the zone") << 2 << false;
    QTest::newRow("exception 6 keeps it") << 6 << true;
    QTest::newRow("exception 11 keeps it") << 11 << true;
}

void TestC2000PPReplies::oneZoneStartException()
{
    QFETCH(int, code);
    QFETCH(bool, stays);
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 7, 20, 21));
    FakePanelLink link(pp);
    // Only the first write to 46180 fails; the test expects exception 2 to remove zone 21 from the
    // type 7 poll, while 6 and 11 keep it and zone 20 stays.
    link.faultFor = failWrites(46180, code, 1);
    link.identify();
    QCOMPARE(pp.pollType7.contains(21), stays);
    QVERIFY(pp.pollType7.contains(20));
}

void TestC2000PPReplies::deviceLinkLostAndRestored()
{
    C2000PPProbe pp;
    // Zones 1 to 3 are on device 5 and zone 4 on device 6; with directAdc each device gets its own
    // run of (first zone, count).
    pp.configure(zonesOn(5, 6, 1, 3) + zonesOn(6, 6, 4, 4), {}, {}, true);
    FakePanelLink link(pp);
    link.model.zones = {{1, 24}, {2, 24}, {3, 24}, {4, 24}};
    link.identify();
    QVERIFY(pp.directAdc);
    const C2000PP::Run device5{1, 3};
    const C2000PP::Run device6{4, 1};
    QVERIFY(pp.adcReads.contains(device5) && pp.adcReads.contains(device6));

    // State 250 on zone 2 is expected to take out only device 5's run; going back to 24 brings it
    // back.
    link.model.zones[2] = 250;
    pp.hourTick();
    link.settle();
    QVERIFY(!pp.adcReads.contains(device5));
    QVERIFY(pp.adcReads.contains(device6));

    link.model.zones[2] = 24;
    pp.hourTick();
    link.settle();
    QVERIFY(pp.adcReads.contains(device5));
}

void TestC2000PPReplies::deviceZeroLinkLost()
{
    C2000PPProbe pp;
    // Zone 1 is on device 0 and zones 2 and 3 are on device 3.
    pp.configure({{1, 0, 1, 1}, {2, 3, 1, 1}, {3, 3, 1, 1}});
    FakePanelLink link(pp);
    link.model.firmware = 200;
    link.model.clockAllowed = false;
    link.model.zones = {{1, 24}, {2, 24}, {3, 24}};
    QSignalSpy states(&pp, &C2000PP::shStateChanged);
    link.identify();
    // Firmware 200 with the clock not allowed leaves the clock unwritable.
    QVERIFY(!pp.clockWritable);
    states.clear();

    link.model.zones = {{1, 250}, {2, 109}, {3, 24}};
    pp.hourTick();
    link.settle();
    QVERIFY(pp.deviceZeroLost);
    // Zone 1 changes, every zone state is cleared, zone 1 keeps its 250.
    QCOMPARE(states.size(), 3);
    QCOMPARE(zoneStates(states, 1), (QList<int>{250, 250}));
    QCOMPARE(zoneStates(states, 0), QList<int>{0});
    // The clearing signal, reported as zone 0, comes second, between the two 250s for zone 1.
    QCOMPARE(states.at(1).at(0).toInt(), 0);

    // While the panel's own bus is down, other devices' zones are not taken.
    states.clear();
    pp.hourTick();
    link.settle();
    QCOMPARE(states.size(), 0);

    // Recovery comes first: zone 1's 24 clears deviceZeroLost, and zone 2's 109, skipped while the
    // bus was down, is expected only on the next hour.
    link.model.zones = {{1, 24}, {2, 109}, {3, 24}};
    pp.hourTick();
    link.settle();
    QVERIFY(!pp.deviceZeroLost);
    QCOMPARE(zoneStates(states, 1), QList<int>{24});
    pp.hourTick();
    link.settle();
    QCOMPARE(zoneStates(states, 2), QList<int>{109});
}

void TestC2000PPReplies::recheckOf251IsBounded()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 1, 1, 1));
    FakePanelLink link(pp);
    link.model.zones = {{1, 251}};
    link.identify();
    // settle after identify lets every recheck run, so a recheck without a limit would push the
    // count past 17.
    link.settle();
    // The read that saw the change, one re-read for it and fifteen rechecks.
    QCOMPARE(sentTexts(link).filter("rh40000x1").size(), 17);
}

void TestC2000PPReplies::directAdcSplitsAndMerges()
{
    C2000PPProbe pp;
    pp.configure(zonesOn(1, 6, 1, 3), {}, {}, true);
    FakePanelLink link(pp);
    link.model.zones = {{1, 24}, {2, 24}};
    // Zone 3 has an ADC value but no zone state yet.
    link.model.adc = {{1, 0x0100}, {2, 0x0200}, {3, 0x0300}};
    QSignalSpy one(&pp, &C2000PP::shOneADC);
    QSignalSpy multi(&pp, &C2000PP::shMultiADC);
    link.identify();
    // Zone 3 has no state yet: the run is read zone by zone, zone 3 not at all.
    QStringList sent = sentTexts(link);
    QVERIFY(sent.contains("rh30000x1") && sent.contains("rh30001x1"));
    QVERIFY(!sent.contains("rh30002x1") && !sent.contains("rh30000x3"));
    // The first single reading is zone 1's 0x0100, read alone at 30000.
    QCOMPARE(one.first().at(1).toInt(), 0x0100);

    link.model.zones[3] = 24;
    pp.hourTick();
    // The hour tick reads zone 3's new state, and the two second-tick rounds are expected to join
    // the three zones back into the one run (1, 3) and emit them as one map.
    pp.secondTick();
    link.settle();
    pp.secondTick();
    link.settle();
    QCOMPARE(pp.adcReads, (QList<C2000PP::Run>{{1, 3}}));
    QVERIFY(!multi.isEmpty());
    const auto values = multi.last().at(0).value<QMap<quint16, qint16>>();
    QCOMPARE(values, (QMap<quint16, qint16>{{1, 0x0100}, {2, 0x0200}, {3, 0x0300}}));
}

void TestC2000PPReplies::strayReplyIsDropped()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    // Qt Test fails on an unexpected warning, so the stray reply's warning must be declared before
    // it is sent.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("не ожидался"));
    link.strayReply(40005);
    // The stray reply makes nothing new get sent and leaves the one pending request in place.
    QCOMPARE(link.take(), QStringList());
    QCOMPARE(link.pending.size(), 1);
    link.run(5);
    // Even after the stray reply, no more than one request is ever in flight.
    QCOMPARE(link.maxInFlight, 1);
}

// Q_OBJECT is declared in this .cpp, so the generated moc file must be included here after the
// test main.
QTEST_GUILESS_MAIN(TestC2000PPReplies)
#include "tst_c2000pp_replies.moc"
