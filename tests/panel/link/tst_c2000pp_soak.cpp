// A long randomised run against the scripted panel with faults of every
// kind: the link must never have two requests in flight, never send
// anything but the identification read to an unidentified panel, never lose
// an event, and end with the panel's true states.

#include "core/AppGlobals.h"
#include "panel/model/EventVocabulary.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Fault = FakePanelLink::Fault;

// Saved by init and restored by cleanup around each test function.
QtMessageHandler previousHandler = nullptr;

// The run provokes warnings and critical messages by the thousand; they are
// expected and would only drown the report.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only fatal messages are passed on, so a fatal one still reaches the previous handler.
    if (type == QtFatalMsg)
        previousHandler(type, context, message);
}

// These are the configured relays and partitions; disturb asks for relays 0 to 9 and partitions 0
// to 5, so some commands fall outside them.
const QList<quint8> soakRelays{1, 2, 3, 4, 5, 6, 7, 8};
const QList<quint8> soakParts{1, 2, 3, 4};

// Returns the state a zone shows for a model value whose high and low bytes each hold a state. If
// one byte is zero, the other is shown (0 when both are), so 24 gives 24. If both are set, the
// byte with the lower convertStateToPriority value wins; for 0x1803 that is a choice between 24
// and 3.
quint8 shownState(quint16 value)
{
    const quint8 hi = quint8(value >> 8);
    const quint8 lo = quint8(value & 0xFF);
    if (hi == 0 || lo == 0)
        return hi | lo;
    return EventVocabulary::convertStateToPriority(lo) < EventVocabulary::convertStateToPriority(hi)
               ? lo
               : hi;
}

// Zones 1 to 40: type 7 for numbers ending in 7, type 8 for those ending in 8, otherwise type 6
// for multiples of 3 and type 1 for the rest. The device is z / 12 and the partition 1 + z % 4, so
// zone 27 is type 7 despite being a multiple of 3, on device 2 in partition 4.
QList<ZoneSpec> soakZones()
{
    QList<ZoneSpec> zones;
    for (quint16 z = 1; z <= 40; ++z) {
        const quint8 type = z % 10 == 7 ? 7 : z % 10 == 8 ? 8 : z % 3 == 0 ? 6 : 1;
        zones.append({z, quint8(z / 12), quint8(1 + z % 4), type});
    }
    return zones;
}

// One seeded soak run: the probe, its random source and the scripted link, plus the sets and
// counters the final checks compare.
class SoakRun {
public:
    // Members are built in declaration order, pp before random and link, so the link is handed an
    // already constructed probe.
    SoakRun(quint32 seed) : random(seed), link(pp)
    {
        pp.configure(soakZones(), soakRelays, soakParts, true);
        // A configuration read from the panel gives the same configuration.
        link.model.inputRegisters =
            C2000PPProbe::inputRegisters(soakZones(), soakRelays, soakParts);
        // Counts of 8 relays, 40 zones and 4 partitions match the configuration, and every zone
        // starts at state 24.
        link.model.counts = {8, 40, 4, 0, 0, 0, 32};
        for (quint16 z = 1; z <= 40; ++z)
            link.model.zones.insert(z, 24);
        // Every request the link carries draws a fault from randomFault.
        link.faultFor = [this](const FakePanelLink::Request &) { return randomFault(); };
        // Both reads and writes are checked for requests sent before identification.
        const auto check = [this](const QModbusDataUnit &unit) { onSent(unit); };
        QObject::connect(&pp, &C2000PP::sendReadRequest, &pp, check);
        QObject::connect(&pp, &C2000PP::sendWriteRequest, &pp, check);
        QObject::connect(&pp, &C2000PP::eventReceived, &pp,
                         [this](const EventC2000PP &e) { onEvent(e); });
        QObject::connect(&pp, &C2000PP::versionChanged, &pp, [this](ushort v) {
            // A version of 0 clears the ids reported since the last reset, so an event seen again
            // after the panel is lost is not counted as a duplicate.
            if (v == 0)
                reportedSinceReset.clear();
        });
    }

    // Each step moves the clock 0 to 99 ms and may disturb the probe, the model or the link before
    // stepping.
    void run(int steps)
    {
        link.connectLink();
        for (int i = 0; i < steps; ++i) {
            pp.testClock.advance(random.bounded(100));
            disturb();
            // When step() returns false while the link is down, the link is reconnected with a
            // one-in-five chance.
            if (!link.step() && linkDown && random.bounded(5) == 0) {
                linkDown = false;
                link.connectLink();
            }
            // Bounds checked on every step: at most one pending request, 16 queued codes, and 160
            // zone commands (40 zones times 4).
            QVERIFY(link.pending.size() <= 1);
            QVERIFY(pp.codeQueue.size() <= 16);
            QVERIFY(pp.zoneCmds.size() <= 40 * 4);
            // With no event loop running, objects released by deleteLater are only destroyed here,
            // once every 1000 steps.
            if (i % 1000 == 0)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Faults off: every event must come through and the states must match.
    void finish()
    {
        // Faults stop for the rest of the run.
        link.faultFor = nullptr;
        // A down link is brought up first, so the drop and reconnect below start from a connected
        // link either way.
        if (linkDown)
            link.connectLink();
        link.dropLink();
        link.connectLink();
        // A record that keeps reading wrong holds the log for a minute of
        // link time; the clock runs faster here than in the run.
        for (int i = 0; i < 60000 && !link.model.events.isEmpty(); ++i) {
            // Each step is 400 ms of link clock but only 100 ms of elapsedMs, with a second tick
            // every 50 steps; the loop ends once the model's event log has been read out.
            pp.testClock.advance(400);
            pp.elapsedMs += 100;
            if (i % 50 == 0)
                pp.secondTick();
            QVERIFY(link.step());
        }
        QVERIFY(link.model.events.isEmpty());
        // An hourly refresh and 4000 more steps re-read the zone states for the final comparison.
        pp.hourTick();
        for (int i = 0; i < 4000; ++i) {
            if (i % 50 == 0)
                pp.secondTick();
            link.step();
        }
    }

    C2000PPProbe pp;
    QRandomGenerator random;
    FakePanelLink link;
    bool linkDown = false;
    // Ids of pushed records and of reported events; both of their differences must end up empty.
    QSet<quint16> pushed;
    QSet<quint16> reported;
    // Ids reported since the panel's version last went to 0.
    QSet<quint16> reportedSinceReset;
    int duplicatesWithoutFlag = 0;
    int requestsWhileUnidentified = 0;
    // Ids start at 1, so 0 never stands for a pushed record.
    quint16 nextId = 1;
    // Record numbers start at 65530 and wrap to 0 after six records.
    quint16 nextNumber = 65530;

private:
    // The roll is per mille: below 40 gives an exception with one of seven codes, 40 to 49 a
    // failure, and the rest no fault.
    Fault randomFault()
    {
        static const int codes[] = {1, 2, 3, 4, 6, 11, 15};
        const int roll = int(random.bounded(1000));
        if (roll < 40)
            return {Fault::Exception, codes[random.bounded(7)]};
        if (roll < 50)
            return {Fault::Failure, 0};
        return {};
    }

    void onSent(const QModbusDataUnit &unit)
    {
        // Version 0 means unidentified; any request that does not start at 46152 then counts.
        if (pp.version == 0 && unit.startAddress() != 46152)
            ++requestsWhileUnidentified;
    }

    void onEvent(const EventC2000PP &e)
    {
        // Events with user 0 carry no pushed id and are not tracked.
        if (e.user == 0)
            return;
        // An id seen again since the last reset counts as a duplicate unless it is flagged as
        // stored before the link.
        if (reportedSinceReset.contains(e.user) && !(e.flags & EventC2000PP::flagStoredBeforeLink))
            ++duplicatesWithoutFlag;
        reportedSinceReset.insert(e.user);
        reported.insert(e.user);
    }

    void pushEvent()
    {
        // One of eleven codes is picked; the pushed id goes in the fourth value and comes back as
        // the event's user.
        static const quint8 eventCodes[] = {3, 24, 109, 45, 187, 188, 203, 250, 251, 252, 128};
        const quint8 code = eventCodes[random.bounded(11)];
        const quint16 zone = quint16(1 + random.bounded(40));
        const quint16 id = nextId++;
        QVector<quint16> record{nextNumber++, code, 0x0102, id};
        // Code 128 gets a tail naming a relay from 1 to 8; every other code names a zone from 1 to
        // 40.
        if (code == 128)
            record << 0x0502 << quint16(1 + random.bounded(8)) << 0x0702 << 1;
        else
            record << 0x0302 << zone;
        // Four fixed values close every record.
        record << 0x0B06 << 0x0D1E << 0x2D0F << 0x0619;
        link.model.events.append(record);
        pushed.insert(id);
    }

    void disturb()
    {
        // One per-mille roll picks the disturbance: 3% a pushed event, 0.3% a record holding only
        // a number and code 0, then commands to zones 1 to 45, partitions 0 to 5 and relays 0 to
        // 9, ticks, a new elapsedMs, a changed zone state, a link drop, a stray reply or a
        // configuration read; rolls of 187 and above do nothing.
        const int roll = int(random.bounded(1000));
        if (roll < 30) {
            pushEvent();
        } else if (roll < 33) {
            link.model.events.append({nextNumber++, 0});
        } else if (roll < 60) {
            pp.controlSh(quint16(1 + random.bounded(45)), random.bounded(2) ? 24 : 109);
        } else if (roll < 70) {
            pp.controlPart(quint8(random.bounded(6)), random.bounded(2) ? 24 : 109);
        } else if (roll < 80) {
            pp.controlRelay(quint8(random.bounded(10)), random.bounded(2));
        } else if (roll < 130) {
            pp.secondTick();
        } else if (roll < 132) {
            pp.minuteTick();
        } else if (roll < 134) {
            pp.hourTick();
        } else if (roll < 160) {
            pp.elapsedMs = random.bounded(1000);
        } else if (roll < 180) {
            // A zone becomes either 24 or 0x1800 | 3, whose two bytes hold states 24 and 3 for
            // shownState to choose between.
            link.model.zones.insert(int(1 + random.bounded(40)),
                                    quint16(random.bounded(2) ? 24 : 0x1800 | 3));
        } else if (roll < 182 && !linkDown) {
            link.dropLink();
            linkDown = true;
        } else if (roll < 185 && !link.pending.isEmpty()) {
            // A late answer to an earlier request. Replies are told apart by
            // the register they answer, all the transport carries, so the
            // late one names another register than the request in flight.
            const int address = 40000 + int(random.bounded(40));
            if (address != link.pending.first().unit.startAddress())
                link.strayReply(address);
        } else if (roll < 187) {
            pp.readConfiguration(random.bounded(2));
        }
    }
};

} // namespace

class TestC2000PPSoak : public QObject {
    Q_OBJECT
private slots:
    // Every test function runs with the quiet handler installed.
    void init() { previousHandler = qInstallMessageHandler(quietHandler); }
    void cleanup() { qInstallMessageHandler(previousHandler); }
    void randomisedRunWithFaults_data();
    void randomisedRunWithFaults();
};

void TestC2000PPSoak::randomisedRunWithFaults_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::newRow("seed 1") << 1u;
    QTest::newRow("seed 2024") << 2024u;
    QTest::newRow("seed 77777") << 77777u;
}

void TestC2000PPSoak::randomisedRunWithFaults()
{
    QFETCH(quint32, seed);
    QTemporaryDir dir;
    AppGlobals::setBaseDir(dir.path());
    SoakRun soak(seed);
    soak.run(30000);
    // A failed check inside run() only returns from run(), so the test stops here instead of going
    // on to finish.
    if (QTest::currentTestFailed())
        return;
    soak.finish();
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(soak.link.maxInFlight, 1);
    QCOMPARE(soak.requestsWhileUnidentified, 0);
    QCOMPARE(soak.duplicatesWithoutFlag, 0);
    // Pushes come at 3 per mille over 30000 steps, about 900, so more than 500 are expected.
    QVERIFY(soak.pushed.size() > 500);
    // Nothing may be reported that was not pushed, and nothing pushed may go unreported.
    QCOMPARE(soak.reported - soak.pushed, QSet<quint16>());
    QCOMPARE(soak.pushed - soak.reported, QSet<quint16>());

    // Expected states come from the model's final values through shownState, leaving out zones
    // that show 0.
    QMap<quint16, quint8> expected;
    for (auto it = soak.link.model.zones.cbegin(); it != soak.link.model.zones.cend(); ++it) {
        if (shownState(it.value()) != 0)
            expected.insert(quint16(it.key()), shownState(it.value()));
    }
    QCOMPARE(soak.pp.zoneCache, expected);
}

QTEST_GUILESS_MAIN(TestC2000PPSoak)
#include "tst_c2000pp_soak.moc"
