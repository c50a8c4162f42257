/*
 * Tests StateC2000PP, the model of zone, partition and relay states, the version, and per-zone ADC
 * and counter readings, through its return values and its signals. init gives each test a fresh
 * model on a FakeClock and a SignalLog that turns every signal into text in arrival order. take()
 * returns what a group of calls emitted and empties the log. Zone states reach partitions through
 * fixtureConfig's register table, so the partition rules are checked against a known
 * zone-to-partition map.
 */
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/StateC2000PP.h"
#include "tests/support/FakeClock.h"

#include <QtTest>

namespace {

// Partition 1: zones 1 and 2; partition 2: zone 3; partition 3: zone 5
// alone. Zone 4 is not configured and has partition byte 0; zone 6 has the
// partition byte 255 of an unconfigured entry.
ConfigC2000PP fixtureConfig()
{
    ConfigC2000PP config;
    // Each zone takes four consecutive registers starting at 4 * (nSh - 1); zone 5, for example,
    // starts at register 16.
    auto setZone = [&config](int nSh, quint16 part, quint16 type) {
        // Device address, number on the device, partition, type.
        config.setRegisters(4 * (nSh - 1), {1, quint16(nSh), part, type});
    };
    setZone(1, 1, 4);
    setZone(2, 1, 4);
    setZone(3, 2, 4);
    setZone(5, 3, 4);
    setZone(6, 255, 4);
    setZone(4, 0, 0);
    // decode() is called once, after every register is written, so it sees the whole table.
    config.decode();
    return config;
}

// Every signal of the model, in the order it arrived.
class SignalLog : public QObject {
public:
    // Every lambda uses the log as its context object, so the connections go away when the log is
    // deleted.
    explicit SignalLog(StateC2000PP *state)
    {
        connect(state, &StateC2000PP::versionChanged, this,
                [this](ushort ver) { add(QStringLiteral("version %1").arg(ver)); });
        connect(state, &StateC2000PP::shStateChanged, this, [this](ushort nSh, uchar val) {
            add(QStringLiteral("sh %1 %2").arg(nSh).arg(val));
        });
        connect(state, &StateC2000PP::partStateChanged, this, [this](uchar nPart, uchar val) {
            add(QStringLiteral("part %1 %2").arg(nPart).arg(val));
        });
        connect(state, &StateC2000PP::rlStateChanged, this,
                [this](uchar nRl, bool on) { add(QStringLiteral("rl %1 %2").arg(nRl).arg(on)); });
        connect(state, &StateC2000PP::shCounterChanged, this, [this](ushort nSh, qulonglong v) {
            add(QStringLiteral("counter %1 %2").arg(nSh).arg(v));
        });
        connect(state, &StateC2000PP::shAdcChanged, this, [this](ushort nSh, short adc) {
            add(QStringLiteral("adc %1 %2").arg(nSh).arg(adc));
        });
        // The tests below show that the "one" signals fire on every reading, even a repeat. The
        // ...Changed signals fire only when the stored value changes.
        connect(state, &StateC2000PP::shOneCounter, this, [this](ushort nSh, qulonglong v) {
            add(QStringLiteral("one counter %1 %2").arg(nSh).arg(v));
        });
        connect(state, &StateC2000PP::shOneADC, this, [this](ushort nSh, short adc) {
            add(QStringLiteral("one adc %1 %2").arg(nSh).arg(adc));
        });
        // A QMap iterates in key order, so {3,10}, {1,5}, {2,7} is logged as "1=5 2=7 3=10".
        connect(state, &StateC2000PP::shMultiADC, this, [this](const QMap<quint16, qint16> &adc) {
            QStringList values;
            for (auto it = adc.constBegin(); it != adc.constEnd(); ++it)
                values << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
            add(QStringLiteral("multi adc ") + values.join(' '));
        });
    }

    // The entries so far; the log starts anew.
    QStringList take() { return std::exchange(entries, {}); }

private:
    void add(const QString &entry) { entries << entry; }

    QStringList entries;
};

using ZoneStates = QList<QPair<int, int>>;

} // namespace

class TestStateC2000PP : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void partitionState_data();
    void partitionState();
    void zoneChangeThenPartition();
    void zoneWithoutPartition_data();
    void zoneWithoutPartition();
    void clearZones();
    void versionLost();
    void relayStates();
    void oneAdc();
    void lostAdc();
    void multiAdc();
    void counters();

private:
    // Built once per test object and shared by every test, which only passes its address to the
    // model.
    ConfigC2000PP config = fixtureConfig();
    // The model reads time from this clock, which lets oneAdc move time forward by exactly 20 ms.
    FakeClock clock;
    StateC2000PP *state = nullptr;
    SignalLog *log = nullptr;
};

void TestStateC2000PP::init()
{
    state = new StateC2000PP(clock);
    log = new SignalLog(state);
}

void TestStateC2000PP::cleanup()
{
    delete log;
    delete state;
}

// Rows set zones of partition 1 (zones 1 and 2) in order and give its expected state. 37 outranks
// 24, an unlisted code such as 11 outranks both, and 112 outranks 114. At equal priority (5 and
// 13) the lower-numbered zone wins whichever was set first.
void TestStateC2000PP::partitionState_data()
{
    QTest::addColumn<ZoneStates>("zoneStates");
    QTest::addColumn<int>("partState");

    QTest::newRow("fire outranks armed") << ZoneStates{{1, 24}, {2, 37}} << 37;
    QTest::newRow("fire zone armed again") << ZoneStates{{1, 24}, {2, 37}, {2, 24}} << 24;
    // Zone 2 is never set and stays 0. A zone at 0 keeps the partition at 0, as the "zone back to
    // 0" row shows too.
    QTest::newRow("zone without a state") << ZoneStates{{1, 24}} << 0;
    QTest::newRow("zone back to 0") << ZoneStates{{1, 24}, {2, 24}, {2, 0}} << 0;
    QTest::newRow("unlisted code outranks armed") << ZoneStates{{1, 24}, {2, 11}} << 11;
    QTest::newRow("unlisted code outranks fire") << ZoneStates{{1, 37}, {2, 11}} << 11;
    QTest::newRow("input off outranks output off") << ZoneStates{{2, 114}, {1, 112}} << 112;
    QTest::newRow("equal priority, lower zone") << ZoneStates{{2, 5}, {1, 13}} << 13;
    QTest::newRow("equal priority, lower zone set first") << ZoneStates{{1, 5}, {2, 13}} << 5;
}

void TestStateC2000PP::partitionState()
{
    QFETCH(ZoneStates, zoneStates);
    for (const auto &[nSh, code] : zoneStates)
        state->setShState(quint16(nSh), quint8(code), &config);
    QTEST(int(state->partState(1)), "partState");
    // Partition 2 holds only zone 3, which no row touches, so it must stay 0.
    QCOMPARE(state->partState(2), quint8(0));
}

void TestStateC2000PP::zoneChangeThenPartition()
{
    // setShState returns true only on a change. The zone signal comes first, then the partition
    // signal.
    QVERIFY(state->setShState(5, 24, &config));
    QCOMPARE(log->take(), (QStringList{"sh 5 24", "part 3 24"}));

    QVERIFY(!state->setShState(5, 24, &config));
    QVERIFY(log->take().isEmpty());

    // The partition only speaks when its own state changes.
    QVERIFY(state->setShState(1, 37, &config));
    // Zone 2 is still 0, so partition 1 stays 0 and sends nothing.
    QCOMPARE(log->take(), (QStringList{"sh 1 37"}));
    QVERIFY(state->setShState(2, 24, &config));
    // Both zones now have a state, and 37 outranks 24.
    QCOMPARE(log->take(), (QStringList{"sh 2 24", "part 1 37"}));
    QVERIFY(state->setShState(1, 36, &config));
    // Zone 1 moves to 36. 24 outranks 36, so zone 2's 24 now decides the partition.
    QCOMPARE(log->take(), (QStringList{"sh 1 36", "part 1 24"}));

    QVERIFY(state->setShState(5, 0, &config));
    QCOMPARE(log->take(), (QStringList{"sh 5 0", "part 3 0"}));
    QCOMPARE(state->shState(5), quint8(0));
}

// Zones for which no partition can be found: no configuration, partition byte 255, partition byte
// 0, or a number past the table. Only the zone signal may fire.
void TestStateC2000PP::zoneWithoutPartition_data()
{
    QTest::addColumn<int>("nSh");
    QTest::addColumn<bool>("withConfig");

    QTest::newRow("no configuration") << 5 << false;
    QTest::newRow("partition byte 255") << 6 << true;
    QTest::newRow("partition byte 0") << 4 << true;
    QTest::newRow("zone beyond the configuration") << 600 << true;
}

void TestStateC2000PP::zoneWithoutPartition()
{
    QFETCH(int, nSh);
    QFETCH(bool, withConfig);
    // On a fresh model the zone is already 0, so setting 0 is no change.
    QVERIFY(!state->setShState(quint16(nSh), 0, withConfig ? &config : nullptr));
    QVERIFY(log->take().isEmpty());

    QVERIFY(state->setShState(quint16(nSh), 24, withConfig ? &config : nullptr));
    QCOMPARE(log->take(), QStringList{QStringLiteral("sh %1 24").arg(nSh)});
    QCOMPARE(state->shState(quint16(nSh)), quint8(24));
}

void TestStateC2000PP::clearZones()
{
    // Zone number 0 clears every zone. On a fresh model there is nothing to clear, so the call
    // returns false and stays silent.
    QVERIFY(!state->setShState(0, 0, &config));
    QVERIFY(log->take().isEmpty());

    state->setShState(5, 24, &config);
    state->setRlState(2, true);
    log->take();
    QVERIFY(state->setShState(0, 0, &config));
    // Clearing sends one partition signal and one zone signal, both with number 0, instead of one
    // per zone. Relay states are left alone.
    QCOMPARE(log->take(), (QStringList{"part 0 0", "sh 0 0"}));
    QCOMPARE(state->shState(5), quint8(0));
    QCOMPARE(state->partState(3), quint8(0));
    QVERIFY(state->rlState(2));

    QVERIFY(!state->setShState(0, 0, &config));
    QVERIFY(log->take().isEmpty());
}

void TestStateC2000PP::versionLost()
{
    // Setting the same version twice changes nothing the second time.
    QVERIFY(state->setVersion(200));
    QVERIFY(!state->setVersion(200));
    QCOMPARE(log->take(), QStringList{"version 200"});

    state->setShState(5, 24, &config);
    state->setRlState(2, true);
    state->setOneADC(7, 0x1900);
    state->setOneCounter(8, 42);
    log->take();

    QVERIFY(state->setVersion(0));
    // Version 0 resets zones, partitions and relays with one signal each, in this order. ADC
    // values, counters and update times are cleared without any signal.
    QCOMPARE(log->take(), (QStringList{"version 0", "sh 0 0", "part 0 0", "rl 0 0"}));
    QCOMPARE(state->version, quint16(0));
    QCOMPARE(state->shState(5), quint8(0));
    QCOMPARE(state->partState(3), quint8(0));
    QVERIFY(!state->rlState(2));
    QCOMPARE(state->shAdc(7), qint16(0));
    QCOMPARE(state->shCounter(8), quint64(0));
    QVERIFY(!state->shLastUpdate(7).isValid());
    QVERIFY(!state->shLastUpdate(8).isValid());

    QVERIFY(!state->setVersion(0));
    QVERIFY(log->take().isEmpty());
}

void TestStateC2000PP::relayStates()
{
    // The first report counts as a change even though an unset relay already reads as off.
    QVERIFY(state->setRlState(3, false));
    QCOMPARE(log->take(), QStringList{"rl 3 0"});
    QVERIFY(!state->setRlState(3, false));
    QVERIFY(state->setRlState(3, true));
    QVERIFY(!state->setRlState(3, true));
    QCOMPARE(log->take(), QStringList{"rl 3 1"});
    QVERIFY(state->rlState(3));
    // Relay 4 was never set and reads as off.
    QVERIFY(!state->rlState(4));
}

void TestStateC2000PP::oneAdc()
{
    // The first reading emits the change signal even though 0 equals the value shAdc gives for an
    // unset zone.
    state->setOneADC(7, 0);
    QCOMPARE(log->take(), (QStringList{"adc 7 0", "one adc 7 0"}));

    state->setOneADC(7, 256);
    const QDateTime first = state->shLastUpdate(7);
    clock.advance(20);
    state->setOneADC(7, 256);
    // The repeated 256 fires only the "one" signal, but it still moves the update time.
    QCOMPARE(log->take(), (QStringList{"adc 7 256", "one adc 7 256", "one adc 7 256"}));
    QCOMPARE(state->shAdc(7), qint16(256));
    QVERIFY(first.isValid());
    // The update time moved by exactly the 20 ms the clock advanced.
    QCOMPARE(state->shLastUpdate(7), first.addMSecs(20));
}

void TestStateC2000PP::lostAdc()
{
    state->setOneADC(7, -256);
    log->take();
    // The log shows lostAdcValue as -1. It emits only the "one" signal, resets the stored value to
    // 0 and makes the update time invalid.
    state->setOneADC(7, StateC2000PP::lostAdcValue);
    QCOMPARE(log->take(), QStringList{"one adc 7 -1"});
    QCOMPARE(state->shAdc(7), qint16(0));
    QVERIFY(!state->shLastUpdate(7).isValid());

    // A value after the loss is news again, even when it is the old one.
    state->setOneADC(7, -256);
    QCOMPARE(log->take(), (QStringList{"adc 7 -256", "one adc 7 -256"}));
}

void TestStateC2000PP::multiAdc()
{
    state->setOneADC(2, 7);
    log->take();

    // Zone 2 already holds 7, so only zones 1 and 3 get a change signal, in ascending order. The
    // whole map follows in a single signal.
    state->setMultiADC({{3, 10}, {1, 5}, {2, 7}});
    QCOMPARE(log->take(), (QStringList{"adc 1 5", "adc 3 10", "multi adc 1=5 2=7 3=10"}));
    QCOMPARE(state->shAdc(3), qint16(10));
    const QDateTime time = state->shLastUpdate(1);
    QVERIFY(time.isValid());
    // All three zones share one update time, including zone 2 whose value did not change.
    QCOMPARE(state->shLastUpdate(2), time);
    QCOMPARE(state->shLastUpdate(3), time);

    // Even an empty map emits shMultiADC.
    state->setMultiADC({});
    QCOMPARE(log->take(), QStringList{"multi adc "});
}

void TestStateC2000PP::counters()
{
    state->setOneCounter(4, 0);
    // Unlike the ADC case, a first counter of 0 sends no change signal, yet it still sets the
    // update time.
    QCOMPARE(log->take(), QStringList{"one counter 4 0"});
    QVERIFY(state->shLastUpdate(4).isValid());

    // 2^32 + 5: the model keeps all 64 bits, unlike the counter file record.
    const quint64 big = (quint64(1) << 32) + 5;
    state->setOneCounter(4, big);
    state->setOneCounter(4, big);
    QCOMPARE(log->take(), (QStringList{"counter 4 4294967301", "one counter 4 4294967301",
                                       "one counter 4 4294967301"}));
    QCOMPARE(state->shCounter(4), big);
}

// QTEST_GUILESS_MAIN provides a core application, which the model's signals and its clock run
// under here.
QTEST_GUILESS_MAIN(TestStateC2000PP)
#include "tst_statec2000pp.moc"
