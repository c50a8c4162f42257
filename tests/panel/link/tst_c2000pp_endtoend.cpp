// The panel protocol over the real transport against the simulated panel:
// Modbus TCP on loopback, and RTU in UDP datagrams as through the
// serial-to-UDP converter.

#include "core/AppGlobals.h"
#include "panel/link/Modbus.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/StepWait.h"
#include "tests/support/FreePort.h"
#include "tools/fixtures/FixtureImage.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QModbusClient>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <sys/socket.h>

namespace {

constexpr int waitMs = 10000;

EventC2000PP eventAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<EventC2000PP>();
}

int lastVersion(const QSignalSpy &spy)
{
    return spy.isEmpty() ? -1 : spy.last().at(0).toInt();
}

} // namespace

class TestC2000PPEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void overTcp();
    void configurationReadOverTcp();
    void faultsOverTcp();
    void overUdp();

private:
    void startLink();
    void checkOneAtATime();

    // The time of the panel protocol and of the transport's own timers.
    FakeClock clock;
    QTemporaryDir *dir = nullptr;
    PanelSimulator *sim = nullptr;
    C2000PPProbe *pp = nullptr;
    Modbus *modbus = nullptr;
    QSignalSpy *version = nullptr;
    QSignalSpy *events = nullptr;
    QSignalSpy *zones = nullptr;
    QSignalSpy *relays = nullptr;
};

void TestC2000PPEndToEnd::init()
{
    dir = new QTemporaryDir;
    AppGlobals::setBaseDir(dir->path());
    sim = new PanelSimulator;
    sim->setReplyDelay(1);
    pp = new C2000PPProbe(clock);
    pp->config.image = FixtureImage().image();
    pp->config.decode();
    pp->applyConfiguration();
    modbus = new Modbus(clock);
    version = new QSignalSpy(pp, &C2000PP::versionChanged);
    events = new QSignalSpy(pp, &C2000PP::eventReceived);
    zones = new QSignalSpy(pp, &C2000PP::shStateChanged);
    relays = new QSignalSpy(pp, &C2000PP::rlStateChanged);
}

void TestC2000PPEndToEnd::cleanup()
{
    delete relays;
    delete zones;
    delete events;
    delete version;
    delete modbus;
    delete pp;
    delete sim;
    delete dir;
}

void TestC2000PPEndToEnd::startLink()
{
    modbus->setAddressPP(sim->unit());
    modbus->attachC2000PP(pp);
    modbus->setOn(true);
    STEP_COMPARE(clock, lastVersion(*version), 201, waitMs);
}

void TestC2000PPEndToEnd::checkOneAtATime()
{
    QVERIFY(!sim->log().overlapSeen());
    QCOMPARE(sim->log().maxInFlight(), 1);
}

void TestC2000PPEndToEnd::overTcp()
{
    PanelModel &panel = sim->model();
    panel.setZoneState(1, 24);
    panel.setZoneRegister(4, 0x1803);
    panel.setRelay(2, true);
    PanelEvent stored;
    stored.code = 3;
    stored.zone = 7;
    stored.time = QDateTime(QDate(2025, 6, 15), QTime(13, 30, 45));
    panel.pushEvent(stored);
    // The link's time moves on while the test waits, so the clock write is
    // checked against the time the link had when it sent it.
    QDateTime clockSentAt;
    QObject context;
    connect(pp, &C2000PP::sendWriteRequest, &context, [&](const QModbusDataUnit &unit) {
        if (unit.startAddress() == 46165)
            clockSentAt = pp->now();
    });
    QVERIFY(sim->listenTcp());
    modbus->setTcp("127.0.0.1", sim->tcpPort());
    startLink();

    // States, the event stored before the link came up, the clock.
    STEP_VERIFY(clock, zones->contains({1, 24}), waitMs);
    STEP_VERIFY(clock, zones->contains({4, 3}), waitMs);
    STEP_VERIFY(clock, relays->contains({2, true}), waitMs);
    STEP_COMPARE(clock, events->size(), 1, waitMs);
    EventC2000PP event = eventAt(*events, 0);
    QCOMPARE(event.code, quint8(3));
    QCOMPARE(event.number, quint16(7));
    QCOMPARE(event.dateTime(), stored.time);
    QVERIFY(event.flags & EventC2000PP::flagStoredBeforeLink);
    STEP_COMPARE(clock, panel.unread(), 0, waitMs);
    STEP_VERIFY(clock, !panel.clockWrites().isEmpty(), waitMs);
    QVERIFY(clockSentAt.isValid());
    QCOMPARE(panel.clockWrites().first(), C2000PPProbe::clockRegisters(clockSentAt));

    // A command: the panel arms the zone and logs it, the protocol reads
    // the event and the state it implies.
    pp->controlSh(2, 24);
    STEP_VERIFY(clock, zones->contains({2, 24}), waitMs);
    STEP_COMPARE(clock, events->size(), 2, waitMs);
    event = eventAt(*events, 1);
    QCOMPARE(event.code, quint8(24));
    QCOMPARE(event.number, quint16(2));
    QVERIFY(!(event.flags & EventC2000PP::flagStoredBeforeLink));

    pp->controlRelay(1, true);
    STEP_VERIFY(clock, relays->contains({1, true}), waitMs);
    QVERIFY(panel.relay(1));
    pp->controlPart(3, 109);
    STEP_VERIFY(clock, zones->contains({7, 109}), waitMs);
    STEP_COMPARE(clock, panel.unread(), 0, waitMs);
    checkOneAtATime();
}

void TestC2000PPEndToEnd::configurationReadOverTcp()
{
    const FixtureImage fixture;
    pp->config.image = fixture.fileOnlyBlocks();
    pp->config.decode();
    QVERIFY(sim->listenTcp());
    modbus->setTcp("127.0.0.1", sim->tcpPort());
    startLink();

    QSignalSpy progress(pp, &C2000PP::configReading);
    QSignalSpy fresh(pp, &C2000PP::signalNewConfigC2000PP);
    pp->readConfiguration(true);
    STEP_COMPARE(clock, fresh.size(), 1, waitMs);
    QCOMPARE(progress.last().at(0).toInt(), 100);
    QCOMPARE(progress.size(), 42);
    QCOMPARE(pp->config.image, fixture.image());
    QCOMPARE(pp->config.shList, fixture.shList());
    checkOneAtATime();
}

void TestC2000PPEndToEnd::faultsOverTcp()
{
    PanelModel &panel = sim->model();
    QVERIFY(sim->listenTcp());
    modbus->setTcp("127.0.0.1", sim->tcpPort());
    startLink();
    STEP_COMPARE(clock, sim->log().count(3, 46162) > 3, true, waitMs);

    // A busy panel: the command is written again until it is taken.
    sim->faults().add({FaultPlan::Kind::Exception, 6, 0, 6, 40000, 2});
    pp->controlSh(1, 24);
    STEP_VERIFY(clock, zones->contains({1, 24}), waitMs);
    QCOMPARE(sim->log().count(6, 40000), 3);

    // A record that does not read properly the first time is still
    // reported once.
    sim->faults().add({FaultPlan::Kind::EventCodeZero, 4, 0, 3, 46264, 1});
    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 3;
    panel.pushEvent(alarm);
    STEP_COMPARE(clock, panel.unread(), 0, waitMs);
    STEP_VERIFY(clock, !events->isEmpty(), waitMs);
    QCOMPARE(eventAt(*events, events->size() - 1).code, quint8(3));
    int alarms = 0;
    for (int i = 0; i < events->size(); ++i)
        alarms += eventAt(*events, i).code == 3;
    QCOMPARE(alarms, 1);

    // The connection drops: the link is identified again and the events
    // logged meanwhile arrive flagged as stored before the link came up.
    version->clear();
    sim->dropTcpConnections();
    STEP_VERIFY(clock, !version->isEmpty() && lastVersion(*version) == 0, waitMs);
    alarm.zone = 2;
    panel.pushEvent(alarm);
    STEP_COMPARE(clock, lastVersion(*version), 201, waitMs);
    STEP_COMPARE(clock, panel.unread(), 0, waitMs);
    const EventC2000PP late = eventAt(*events, events->size() - 1);
    QCOMPARE(late.number, quint16(2));
    QVERIFY(late.flags & EventC2000PP::flagStoredBeforeLink);

    // No answer at all: the request times out and the panel is identified
    // again.
    version->clear();
    sim->faults().add({FaultPlan::Kind::NoReply, 4, 0, 3, 46162, 4});
    STEP_VERIFY(clock, version->contains({0}), 3 * waitMs);
    STEP_COMPARE(clock, lastVersion(*version), 201, waitMs);
    checkOneAtATime();
}

// The converter answers from its own port to the same port number on the
// host, so the host's socket is bound to that port too, with reuse allowed.
void TestC2000PPEndToEnd::overUdp()
{
    const quint16 port = FreePort::udp();
    const QHostAddress converter(QStringLiteral("127.0.0.2"));
    modbus->setC2000Ethernet(converter.toString(), port);
    modbus->setAddressPP(sim->unit());
    modbus->setOn(true);
    STEP_COMPARE(clock, modbus->client()->state(), QModbusDevice::ConnectedState, waitMs);
    auto *socket = modbus->client()->findChild<QUdpSocket *>();
    QVERIFY(socket);
    const int one = 1;
    QCOMPARE(
        setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sim->model().setZoneState(3, 109);
    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 1;
    sim->model().pushEvent(alarm);
    QVERIFY2(sim->listenUdp(converter, port), qPrintable(sim->errorString()));
    // Attached only now, so that no request goes out before the converter
    // listens; the client is connected already and says so no more.
    modbus->attachC2000PP(pp);
    pp->stateChanged(modbus->client()->state());

    STEP_COMPARE(clock, lastVersion(*version), 201, waitMs);
    STEP_VERIFY(clock, zones->contains({3, 109}), waitMs);
    STEP_COMPARE(clock, events->size(), 1, waitMs);
    QCOMPARE(eventAt(*events, 0).number, quint16(1));
    pp->controlSh(1, 24);
    STEP_VERIFY(clock, zones->contains({1, 24}), waitMs);
    checkOneAtATime();
}

QTEST_GUILESS_MAIN(TestC2000PPEndToEnd)
#include "tst_c2000pp_endtoend.moc"
