// A link that fails between an event's record read and the panel taking its
// acknowledgement: the panel link, its transport and the monitoring service
// with its event road and store, as the composition root binds them, beside
// the simulated panel over Modbus TCP, all on one stepped clock.

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SimpleFileDB.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "panel/model/HistoryFiles.h"
#include "panel/model/StateC2000PP.h"
#include "service/monitoring/OrvikMonitoring.h"
#include "settings/HistorySettings.h"
#include "tests/panel/link/StepWait.h"
#include "tests/support/FakeClock.h"
#include "tools/fixtures/FixtureImage.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <unistd.h>

namespace {

constexpr int bound = 20000;
constexpr qintptr localClient = 11;
constexpr quint16 alarmZone = 7;
constexpr int alarmZoneRegister = 39999 + alarmZone;
constexpr int recordRead = PanelEvent::recordAddress;
constexpr int acknowledgement = 46163;

// The composition root's members on the event's road, bound as the root
// binds them; a monitoring client that counts the pushes of message 12,
// and the dispatch counted where it starts.
struct Road {
    Road()
    {
        eventStore.openFile(baseDir() + Paths::events, EventC2000PP::recordSize,
                            SimpleFileDB::OnHeaderMismatch::Fatal);
        c2000pp.config = FixtureImage().config();
        c2000pp.applyConfiguration();
        modbus.attachC2000PP(&c2000pp);
        emit monitoring.local.link.newConnection(localClient);
        QObject::connect(&monitoring.local.link, &ServerLink::sendData, &monitoring,
                         [this](qintptr, const QByteArray &payload) {
                             if (payload.startsWith(char(OrvikMonitoring::MonitoringCode::Event)))
                                 pushes << payload;
                         });
        QObject::connect(&monitoring.events, &EventRoad::dispatchDue, &monitoring,
                         [this] { ++dispatches; });
        monitoring.bind({clock, c2000pp, modbus, eventStore, state, historyFiles, historySettings});
    }
    ~Road()
    {
        c2000pp.disconnect(&modbus);
        modbus.disconnect(&c2000pp);
    }

    FakeClock clock;
    C2000PP c2000pp{clock};
    Modbus modbus{clock};
    SimpleFileDB eventStore;
    StateC2000PP state{clock};
    HistoryFiles historyFiles;
    HistorySettings historySettings;
    OrvikMonitoring monitoring;
    QList<QByteArray> pushes;
    int dispatches = 0;
};

QList<EventC2000PP> stored(SimpleFileDB &store)
{
    QList<EventC2000PP> events;
    for (int i = 0; i < store.count; ++i) {
        EventC2000PP event;
        event.fromByteArray(store.record(i));
        events << event;
    }
    return events;
}

FaultPlan::Fault fault(FaultPlan::Kind kind, quint8 function, int at, int after)
{
    FaultPlan::Fault f;
    f.kind = kind;
    f.function = function;
    f.address = at;
    f.after = after;
    // Until the link has given up: a failed request is asked again by the
    // transport first.
    f.times = 0;
    return f;
}

} // namespace

Q_DECLARE_METATYPE(FaultPlan::Fault)

class TestEventLinkOutage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void outageBeforeTheAcknowledgement_data();
    void outageBeforeTheAcknowledgement();

private:
    QTemporaryDir *dir = nullptr;
};

void TestEventLinkOutage::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
}

void TestEventLinkOutage::cleanup()
{
    delete dir;
    dir = nullptr;
}

void TestEventLinkOutage::outageBeforeTheAcknowledgement_data()
{
    QTest::addColumn<FaultPlan::Fault>("outage");
    // The store's sync held until the link is back, so that the outage falls
    // while the acknowledgement waits for it.
    QTest::addColumn<bool>("syncHeld");
    // Another event logged by the panel while the link is down.
    QTest::addColumn<bool>("eventMeanwhile");

    using Kind = FaultPlan::Kind;
    const FaultPlan::Fault dropAfterRecord = fault(Kind::DropConnection, 0, -1, recordRead);
    QTest::newRow("connection dropped after the record read, sync held")
        << dropAfterRecord << true << false;
    QTest::newRow("zone's state read unanswered, sync held")
        << fault(Kind::NoReply, 3, alarmZoneRegister, -1) << true << false;
    QTest::newRow("connection dropped after the record read") << dropAfterRecord << false << false;
    QTest::newRow("connection dropped on the acknowledgement after the sync")
        << fault(Kind::DropConnection, 6, acknowledgement, -1) << false << false;
    QTest::newRow("connection dropped after the record read, another event meanwhile")
        << dropAfterRecord << true << true;
}

// The event is pushed, stored and dispatched once, and acknowledged after
// the reconnect; an event logged meanwhile is a new one, flagged as stored
// before the link came up.
void TestEventLinkOutage::outageBeforeTheAcknowledgement()
{
    QFETCH(FaultPlan::Fault, outage);
    QFETCH(bool, syncHeld);
    QFETCH(bool, eventMeanwhile);
    PanelSimulator sim;
    sim.setReplyDelay(1);
    QVERIFY(sim.listenTcp());
    // Outlive the road, whose sync thread may still be in its step.
    QSemaphore gate;
    std::atomic<bool> holding{syncHeld};
    Road road;
    road.monitoring.events.durable.setSyncStep([&](int fd) {
        if (holding)
            gate.tryAcquire(1, bound);
        return ::fdatasync(fd) == 0;
    });
    const auto release = qScopeGuard([&] {
        holding = false;
        gate.release(100);
    });
    int outages = 0;
    int readAgain = 0;
    QObject context;
    connect(&road.c2000pp, &C2000PP::eventReadAgain, &context, [&] { ++readAgain; });
    PanelEvent later;
    later.code = 24;
    later.zone = 5;
    connect(&road.c2000pp, &C2000PP::versionChanged, &context, [&](ushort version) {
        if (version != 0 || road.pushes.isEmpty())
            return;
        sim.faults().clear();
        if (++outages == 1 && eventMeanwhile)
            sim.model().pushEvent(later);
    });

    road.modbus.setAddressPP(sim.unit());
    road.modbus.setTcp(QStringLiteral("127.0.0.1"), sim.tcpPort());
    road.modbus.setOn(true);
    // Identified, and the first unread count read: the alarm comes as new.
    STEP_VERIFY(road.clock, sim.log().count(3, 46162) >= 2, bound);

    sim.faults().add(outage);
    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = alarmZone;
    alarm.time = QDateTime(QDate(2025, 6, 15), QTime(13, 30, 45));
    sim.model().pushEvent(alarm);
    STEP_VERIFY(road.clock, outages == 1 && road.c2000pp.takesCommands(), bound);
    holding = false;
    gate.release(100);
    const int events = eventMeanwhile ? 2 : 1;
    STEP_VERIFY(road.clock, sim.model().acknowledgedCount() == events, bound);

    QCOMPARE(sim.model().unread(), 0);
    QCOMPARE(road.pushes.size(), events);
    QCOMPARE(road.dispatches, events);
    const QList<EventC2000PP> records = stored(road.eventStore);
    QCOMPARE(records.size(), events);
    for (int i = 0; i < events; ++i) {
        const QByteArray record = road.eventStore.record(i);
        QVERIFY(road.pushes.at(i).endsWith(record));
        QCOMPARE(bool(records.at(i).flags & EventC2000PP::flagStoredBeforeLink), i > 0);
        QCOMPARE(records.at(i).number, i == 0 ? alarmZone : quint16(later.zone));
    }
    QCOMPARE(records.first().dateTime(), alarm.time);
    QCOMPARE(outages, 1);
    QCOMPARE(readAgain, 1);
    QVERIFY(!sim.log().overlapSeen());
}

QTEST_GUILESS_MAIN(TestEventLinkOutage)
#include "tst_eventlinkoutage.moc"
