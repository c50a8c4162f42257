// The state model's changes on their way to the fronts and the scenarios:
// the order of the sinks, sinks that are off, the scaling of ADC values, and
// the sets that decide what a front shows and lets its clients control.
#include "fronts/fanout/FrontSets.h"
#include "fronts/fanout/StateFanOut.h"
#include "fronts/fanout/StateSink.h"
#include "panel/model/ConfigC2000PP.h"

#include <QStringList>
#include <QtTest>

namespace {

// Writes what it gets into a log shared by every sink, so that the order
// across sinks shows.
class RecordingSink : public StateSink {
public:
    // The sink keeps only a reference to the log, so the log must outlive it; each test declares
    // the log before its sinks for that reason.
    RecordingSink(const QString &name, QStringList &log) : name(name), log(log) {}

    // The tests switch `on` between single changes and the log follows each switch, so the fan-out
    // reads this for every change it passes on.
    bool isOn() const override { return on; }
    void zoneState(quint16 nSh, quint8 state) override { add("zone", nSh, state); }
    void partState(quint8 nPart, quint8 state) override { add("part", nPart, state); }
    void relayState(quint8 nRl, bool on) override { add("relay", nRl, on); }
    // This sink formats the value here because `add` takes an integer; QString::arg(double) writes
    // 12.5 without trailing zeros, which the expected log lines rely on.
    void adcValue(quint16 nSh, double value) override
    {
        log << QStringLiteral("%1 adc %2 %3").arg(name).arg(nSh).arg(value);
    }
    void counterValue(quint16 nSh, quint64 counter) override { add("counter", nSh, counter); }

    bool on = true;

private:
    // A `uint` covers both quint8 and quint16 numbers. A quint64 value carries a bool as 1 or 0,
    // and carries a counter as large as 0xFFFFFFFFFFFF (281474976710655) unchanged.
    void add(const char *kind, uint number, quint64 value)
    {
        log << QStringLiteral("%1 %2 %3 %4").arg(name, kind).arg(number).arg(value);
    }

    const QString name;
    QStringList &log;
};

// Partition 1: zones 1, 2; partition 2: zones 3, 4; partition 3: zone 5.
ConfigC2000PP threePartitions()
{
    ConfigC2000PP config;
    // Zones 100 and 200 in the frontSets rows are in no entry here, so they belong to no
    // partition.
    config.partZonesMap = {{1, {1, 2}}, {2, {3, 4}}, {3, {5}}};
    return config;
}

} // namespace

class TestStateFanOut : public QObject {
    Q_OBJECT

private slots:
    void everyChangeToTheSinksInOrder();
    void sinksOffGetNothing();
    void frontSets_data();
    void frontSets();
};

// Both sinks are added in this order, and the log must show each change reaching the sinks in that
// order before the next change starts. The ADC word 0x0C80 is 3200, and 3200 / 256 gives 12.5.
void TestStateFanOut::everyChangeToTheSinksInOrder()
{
    const ConfigC2000PP config;
    QStringList log;
    RecordingSink scenarios("scenarios", log);
    RecordingSink mqtt("mqtt", log);
    StateFanOut fanOut(config);
    fanOut.addSink(scenarios);
    fanOut.addSink(mqtt);

    fanOut.fanOutShState(12, 24);
    // Partition 0 is passed on like any other number; the fan-out does not filter it.
    fanOut.fanOutPartState(0, 0);
    fanOut.fanOutRlState(3, true);
    // 8.8 fixed point: 0x0C80 is twelve and a half.
    fanOut.fanOutAdc(5, 0x0C80);
    fanOut.fanOutCounter(7, 0xFFFFFFFFFFFFull);

    QCOMPARE(log, (QStringList{"scenarios zone 12 24", "mqtt zone 12 24", "scenarios part 0 0",
                               "mqtt part 0 0", "scenarios relay 3 1", "mqtt relay 3 1",
                               "scenarios adc 5 12.5", "mqtt adc 5 12.5",
                               "scenarios counter 7 281474976710655",
                               "mqtt counter 7 281474976710655"}));
}

void TestStateFanOut::sinksOffGetNothing()
{
    const ConfigC2000PP config;
    QStringList log;
    RecordingSink mqtt("mqtt", log);
    RecordingSink opcua("opcua", log);
    StateFanOut fanOut(config);
    fanOut.addSink(mqtt);
    fanOut.addSink(opcua);

    // Traced in order: the zone change reaches only opcua; the ADC change reaches no sink, since
    // both are off; the counter reaches only mqtt. That gives the two expected lines.
    mqtt.on = false;
    fanOut.fanOutShState(1, 24);
    opcua.on = false;
    fanOut.fanOutAdc(1, 0x0100);
    mqtt.on = true;
    fanOut.fanOutCounter(1, 5);

    QCOMPARE(log, (QStringList{"opcua zone 1 24", "mqtt counter 1 5"}));
}

void TestStateFanOut::frontSets_data()
{
    // The first two columns are what update gets. The last two are the partitions expected to be
    // hidden and to be without control.
    QTest::addColumn<QSet<quint16>>("hiddenZones");
    QTest::addColumn<QSet<quint16>>("noControlZones");
    QTest::addColumn<QSet<quint8>>("hiddenParts");
    QTest::addColumn<QSet<quint8>>("noControlParts");

    QTest::newRow("none") << QSet<quint16>{} << QSet<quint16>{} << QSet<quint8>{} << QSet<quint8>{};
    // A hidden zone also takes away control of its partition, so partition 1 shows up in both
    // expected sets.
    QTest::newRow("a hidden zone hides its partition")
        << QSet<quint16>{2} << QSet<quint16>{} << QSet<quint8>{1} << QSet<quint8>{1};
    QTest::newRow("a zone without control takes control of its partition")
        << QSet<quint16>{} << QSet<quint16>{4} << QSet<quint8>{} << QSet<quint8>{2};
    QTest::newRow("both, in other partitions")
        << QSet<quint16>{5} << QSet<quint16>{1} << QSet<quint8>{3} << QSet<quint8>{1, 3};
    // A zone that belongs to no partition changes no partition.
    QTest::newRow("a zone outside every partition")
        << QSet<quint16>{100} << QSet<quint16>{200} << QSet<quint8>{} << QSet<quint8>{};
}

void TestStateFanOut::frontSets()
{
    QFETCH(QSet<quint16>, hiddenZones);
    QFETCH(QSet<quint16>, noControlZones);
    QFETCH(QSet<quint8>, hiddenParts);
    QFETCH(QSet<quint8>, noControlParts);

    FrontSets sets;
    // Whatever an earlier configuration made of the sets goes.
    sets.update({1, 3, 5}, {}, {}, threePartitions());
    // The third argument hides relay 7 only; relays 1 and 7 are checked at the end.
    sets.update(hiddenZones, noControlZones, {7}, threePartitions());

    // Partitions 0 and 4 are in no row's expected sets, so they must stay shown and controlled in
    // every row.
    for (quint8 nPart = 0; nPart <= 4; ++nPart) {
        QCOMPARE(sets.partShown(nPart), !hiddenParts.contains(nPart));
        QCOMPARE(sets.partControlled(nPart), !noControlParts.contains(nPart));
    }
    for (quint16 nSh : {1, 2, 4, 5, 100, 200}) {
        QCOMPARE(sets.zoneShown(nSh), !hiddenZones.contains(nSh));
        // A hidden zone is never controlled, even if it is not in the no-control set.
        QCOMPARE(sets.zoneControlled(nSh),
                 !hiddenZones.contains(nSh) && !noControlZones.contains(nSh));
    }
    // Relay 7 was hidden by the second update; relay 1 was never hidden.
    QVERIFY(!sets.relayShown(7));
    QVERIFY(sets.relayShown(1));
}

QTEST_GUILESS_MAIN(TestStateFanOut)
#include "tst_statefanout.moc"
