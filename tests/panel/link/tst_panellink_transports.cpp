// The panel link, transport and panel protocol together, against the
// simulated panel over each of its three transports: RTU on a serial line (a
// socat pseudo-terminal pair), RTU in UDP datagrams as through the
// serial-to-UDP converter, and Modbus TCP, all on this machine. What behaves
// alike on every transport is one data-driven test with a row per transport.

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "panel/link/Modbus.h"
#include "panel/link/ModbusRequests.h"
#include "panel/link/ModbusRtuC2000EthernetMaster.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/StepWait.h"
#include "tests/support/FreePort.h"
#include "tests/support/PtyPair.h"
#include "tools/fixtures/FixtureImage.h"
#include "tools/panelsim/PanelSimulator.h"
#include "tools/panelsim/PduRequest.h"

#include <QElapsedTimer>
#include <QModbusClient>
#include <QModbusReply>
#include <QModbusRtuSerialMaster>
#include <QModbusTcpClient>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/socket.h>

Q_DECLARE_METATYPE(FaultPlan::Fault)
Q_DECLARE_METATYPE(QList<FaultPlan::Fault>)

namespace {

constexpr int waitMs = 8000;
// Short client time-outs keep the rows that wait for a silent panel quick;
// every time-out and retry path is still taken.
constexpr int clientTimeoutMs = 300;
// Qt's serial and TCP clients time out on real time, which the test cannot
// hold while a busy machine keeps the panel's answer (or the line carrying
// it) waiting: they get the short time-out only for an attempt the panel
// leaves unanswered on purpose, and this one for any other.
constexpr int answeredTimeoutMs = waitMs / 2;
// Once the panel answers again, the link must be identified within this:
// a restart delay, the attempts of one request and the identification.
constexpr int recoveryMs = 1000 + 4 * clientTimeoutMs + 1500;

const QHostAddress converterAddress(QStringLiteral("127.0.0.2"));

int lastVersion(const QSignalSpy &spy)
{
    return spy.isEmpty() ? -1 : spy.last().at(0).toInt();
}

bool isIdentification(const RequestLog::Entry &entry)
{
    return entry.function == 3 && entry.address == 46152 && entry.count == 2;
}

// Faults that leave the client waiting for its time-out.
bool awaitsTimeout(const std::optional<FaultPlan::Fault> &fault)
{
    using Kind = FaultPlan::Kind;
    return fault && (fault->kind == Kind::NoReply || fault->kind == Kind::DropConnection ||
                     fault->kind == Kind::Late);
}

// The converter answers from its port to the same port number on the host,
// so on one machine the client's socket and the simulated converter (on
// 127.0.0.2) share the port number; that needs address reuse on both.
void allowPortSharing(QModbusClient *client)
{
    auto *socket = client->findChild<QUdpSocket *>();
    QVERIFY(socket);
    const int one = 1;
    QCOMPARE(
        setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
}

// What the panel had seen when the protocol closed one second of statistics.
struct SecondSample {
    int sent;
    int received;
    quint64 requestsSeen;
    int repliesSent;
};

int repliesSent(const RequestLog &log)
{
    int replies = 0;
    for (const RequestLog::Entry &entry : log.entries())
        replies += entry.repliedNs >= 0;
    return replies;
}

} // namespace

class tst_PanelLinkTransports : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void udpClientStartedBeforeConverter();
    void refusedDatagramKeepsMasterReading();
    void identificationBeforeAnythingElse_data();
    void identificationBeforeAnythingElse();
    void clockSetWhenAllowed_data();
    void clockSetWhenAllowed();
    void statisticsCountWhatThePanelSaw_data();
    void statisticsCountWhatThePanelSaw();
    void configurationRead_data();
    void configurationRead();
    void recoversAfterLinkLoss_data();
    void recoversAfterLinkLoss();
    void faultEndsInWorkingLink_data();
    void faultEndsInWorkingLink();
    void shortReplyKeepsPanel_data();
    void shortReplyKeepsPanel();

private:
    void addTransportRows();
    bool openLink(const QString &transport);
    void connectTransport(const QString &transport);
    void waitIdentified();
    void checkWorkingLink();
    void checkOneAtATime();
    // Gives the attempt that goes out next for this request the time-out
    // that fits what the panel will do with it.
    void timeAttempt(const QModbusRequest &request);
    void timeAttempt(quint8 function, int address, int count);
    // Runs the event loop with the link's clock stepped until `done` holds
    // or `ms` of real time pass, and says which. The clock stands while the
    // panel's reply is under way, as it is on the panel's real time.
    bool waitUntil(const std::function<bool()> &done, int ms = waitMs)
    {
        return stepUntil(clock, done, ms, 20, [this] { return sim->log().replyDue(); });
    }
    // Lets `ms` of the link's time pass in steps, serving the sockets and
    // lines after each.
    void runLinkFor(int ms);

    // The time of the panel protocol and of the transports' own timers.
    FakeClock clock;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<PanelSimulator> sim;
    std::unique_ptr<C2000PPProbe> pp;
    std::unique_ptr<Modbus> modbus;
    std::unique_ptr<QSignalSpy> versions;
    std::unique_ptr<QSignalSpy> zones;
    std::unique_ptr<QSignalSpy> events;
    quint16 udpPort = 0;
    bool linkOpened = false;
};

void tst_PanelLinkTransports::init()
{
    linkOpened = false;
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    sim = std::make_unique<PanelSimulator>();
    sim->setReplyDelay(1);
    pp = std::make_unique<C2000PPProbe>(clock);
    pp->config.image = FixtureImage().image();
    pp->config.decode();
    pp->applyConfiguration();
    // Before the link attaches, so that the time-out is set before the
    // request goes out. The serial client takes the time-out anew for a
    // retry, which follows a request left unanswered; Qt's TCP client keeps
    // the request's time-out for its retries and restarts it when it
    // changes, so it is set again when the panel takes the attempt.
    connect(pp.get(), &C2000PP::sendReadRequest, this, [this](const QModbusDataUnit &unit) {
        timeAttempt(ModbusRequests::readRequest(unit));
    });
    connect(pp.get(), &C2000PP::sendWriteRequest, this, [this](const QModbusDataUnit &unit) {
        timeAttempt(ModbusRequests::writeRequest(unit));
    });
    connect(
        &sim->log(), &RequestLog::requestFinished, this, [this](const RequestLog::Entry &entry) {
            const bool unanswered = entry.outcome == RequestLog::Outcome::Silent ||
                                    entry.outcome == RequestLog::Outcome::Dropped;
            if (unanswered && modbus && qobject_cast<QModbusRtuSerialMaster *>(modbus->client()))
                timeAttempt(entry.function, entry.address, entry.count);
        });
    connect(&sim->log(), &RequestLog::requestReceived, this,
            [this](const RequestLog::Entry &entry) {
                if (modbus && qobject_cast<QModbusTcpClient *>(modbus->client()))
                    timeAttempt(entry.function, entry.address, entry.count);
            });
    modbus = std::make_unique<Modbus>(clock);
    versions = std::make_unique<QSignalSpy>(pp.get(), &C2000PP::versionChanged);
    zones = std::make_unique<QSignalSpy>(pp.get(), &C2000PP::shStateChanged);
    events = std::make_unique<QSignalSpy>(pp.get(), &C2000PP::eventReceived);
}

void tst_PanelLinkTransports::cleanup()
{
    // The panel's view of the last requests tells most about a failure.
    if (QTest::currentTestFailed() && sim) {
        const QList<RequestLog::Entry> log = sim->log().entries();
        for (int i = 0; i < log.size(); ++i) {
            if (i >= log.size() - 40 || log.at(i).overlapped ||
                (i + 1 < log.size() && log.at(i + 1).overlapped))
                qInfo().noquote() << RequestLog::describe(log.at(i));
        }
    }
    events.reset();
    zones.reset();
    versions.reset();
    modbus.reset();
    pp.reset();
    sim.reset();
    pty.reset();
    dir.reset();
}

void tst_PanelLinkTransports::addTransportRows()
{
    QTest::addColumn<QString>("transport");
    for (const char *transport : {"serial", "udp", "tcp"})
        QTest::newRow(transport) << QString::fromLatin1(transport);
}

// The link switched on against the panel; the panel protocol is attached
// and starts identifying the moment the transport connects. False when the
// link could not be set up (the test has failed or is skipped).
bool tst_PanelLinkTransports::openLink(const QString &transport)
{
    connectTransport(transport);
    return linkOpened;
}

void tst_PanelLinkTransports::connectTransport(const QString &transport)
{
    modbus->setAddressPP(sim->unit());
    if (transport == QLatin1String("serial")) {
        if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            QSKIP("socat is not installed");
        pty = std::make_unique<PtyPair>(dir->path());
        QVERIFY(pty->start());
        QVERIFY2(sim->openSerial(pty->panelSide), qPrintable(sim->errorString()));
        modbus->setSerial(pty->hostSide, 9600, 0, 1);
    } else if (transport == QLatin1String("udp")) {
        udpPort = FreePort::udp();
        modbus->setC2000Ethernet(converterAddress.toString(), udpPort);
        modbus->client()->setTimeout(clientTimeoutMs);
        // Connected before the converter listens, so that the two can share
        // the port number, and attached only then, so that nothing goes out
        // before it listens.
        modbus->setOn(true);
        QCOMPARE(modbus->client()->state(), QModbusDevice::ConnectedState);
        allowPortSharing(modbus->client());
        QVERIFY2(sim->listenUdp(converterAddress, udpPort), qPrintable(sim->errorString()));
        modbus->attachC2000PP(pp.get());
        pp->stateChanged(modbus->client()->state());
        linkOpened = true;
        return;
    } else {
        QVERIFY(sim->listenTcp());
        modbus->setTcp(QStringLiteral("127.0.0.1"), sim->tcpPort());
    }
    modbus->client()->setTimeout(clientTimeoutMs);
    modbus->attachC2000PP(pp.get());
    modbus->setOn(true);
    linkOpened = true;
}

// Identified and counted: commands are taken only once the counts are in.
void tst_PanelLinkTransports::waitIdentified()
{
    const PanelModel &panel = sim->model();
    waitUntil([&] {
        return lastVersion(*versions) == int(panel.firmware()) &&
               pp->zoneCount == panel.zoneCount();
    });
    QCOMPARE(lastVersion(*versions), int(panel.firmware()));
    QCOMPARE(pp->zoneCount, panel.zoneCount());
}

// A command goes out, the panel carries it out and logs it, and the
// protocol reads back both the state and the event.
void tst_PanelLinkTransports::checkWorkingLink()
{
    const int eventsBefore = events->size();
    pp->controlSh(1, 24);
    QVERIFY(waitUntil([&] { return zones->contains({1, 24}); }));
    waitUntil([&] { return events->size() == eventsBefore + 1; });
    QCOMPARE(events->size(), eventsBefore + 1);
    QCOMPARE(events->last().at(0).value<EventC2000PP>().code, quint8(24));
    waitUntil([&] { return sim->model().unread() == 0; });
    QCOMPARE(sim->model().unread(), 0);
}

void tst_PanelLinkTransports::runLinkFor(int ms)
{
    const qint64 until = clock.monotonicMs() + ms;
    QVERIFY(stepUntil(
        clock, [&] { return clock.monotonicMs() >= until; }, waitMs, 10,
        [this] { return sim->log().replyDue(); }));
}

void tst_PanelLinkTransports::timeAttempt(const QModbusRequest &request)
{
    const PduRequest parsed = PduRequest::parse(request);
    timeAttempt(quint8(request.functionCode()), parsed.address(), parsed.count());
}

void tst_PanelLinkTransports::timeAttempt(quint8 function, int address, int count)
{
    QModbusClient *client = modbus ? modbus->client() : nullptr;
    // The converter's master times out on the link's clock, which stands
    // while a reply is under way.
    if (!client || qobject_cast<ModbusRtuC2000EthernetMaster *>(client))
        return;
    client->setTimeout(awaitsTimeout(sim->faults().next(function, address, count))
                           ? clientTimeoutMs
                           : answeredTimeoutMs);
}

void tst_PanelLinkTransports::checkOneAtATime()
{
    QVERIFY(!sim->log().overlapSeen());
    QCOMPARE(sim->log().maxInFlight(), 1);
}

// A converter that is not listening yet (or is rebooting) refuses the first
// datagram: the kernel's "port unreachable" wakes the socket with nothing
// to read. The link must come up as soon as the converter listens.
void tst_PanelLinkTransports::udpClientStartedBeforeConverter()
{
    udpPort = FreePort::udp();
    modbus->setC2000Ethernet(converterAddress.toString(), udpPort);
    modbus->client()->setTimeout(clientTimeoutMs);
    modbus->setAddressPP(sim->unit());
    modbus->attachC2000PP(pp.get());
    modbus->setOn(true);
    allowPortSharing(modbus->client());
    // Refused at least once, with the retries still running.
    runLinkFor(clientTimeoutMs / 2);

    QVERIFY2(sim->listenUdp(converterAddress, udpPort), qPrintable(sim->errorString()));
    QElapsedTimer sinceListening;
    sinceListening.start();
    waitIdentified();
    QVERIFY2(sinceListening.elapsed() < recoveryMs,
             qPrintable(QString::number(sinceListening.elapsed())));
    checkWorkingLink();
    checkOneAtATime();
}

// The same at the level of the master alone: the request whose first
// datagram was refused gets the answer to its retry.
void tst_PanelLinkTransports::refusedDatagramKeepsMasterReading()
{
    udpPort = FreePort::udp();
    ModbusRtuC2000EthernetMaster master(clock);
    master.setConnectionParameter(QModbusDevice::NetworkAddressParameter,
                                  converterAddress.toString());
    master.setConnectionParameter(QModbusDevice::NetworkPortParameter, udpPort);
    master.setTimeout(clientTimeoutMs);
    QVERIFY(master.connectDevice());
    allowPortSharing(&master);
    qRegisterMetaType<QModbusDevice::Error>();
    QSignalSpy errors(&master, &QModbusDevice::errorOccurred);

    QModbusReply *reply =
        master.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 46152, 2), 1);
    QVERIFY(reply);
    runLinkFor(clientTimeoutMs / 2);
    QVERIFY(!reply->isFinished());
    QVERIFY2(sim->listenUdp(converterAddress, udpPort), qPrintable(sim->errorString()));
    QVERIFY(waitUntil([&] { return reply->isFinished(); }, 2 * clientTimeoutMs + 500));
    QCOMPARE(reply->error(), QModbusDevice::NoError);
    QCOMPARE(reply->result().values(), QVector<quint16>({36, sim->model().firmware()}));
    QCOMPARE(sim->log().count(3, 46152), 1);
    QVERIFY(errors.isEmpty());
    QCOMPARE(master.state(), QModbusDevice::ConnectedState);
    delete reply;
}

void tst_PanelLinkTransports::identificationBeforeAnythingElse_data()
{
    addTransportRows();
}

// A panel that is not (yet) the expected interface is asked nothing but
// its identity; once it answers as one, its counts come next and are taken
// as they are.
void tst_PanelLinkTransports::identificationBeforeAnythingElse()
{
    QFETCH(QString, transport);
    PanelModel &panel = sim->model();
    panel.setDeviceType(35);
    panel.setFirmware(215);
    panel.setCounts(300, 600, 70);
    panel.setEventRecordBytes(40);
    PanelEvent stored;
    stored.code = 3;
    stored.zone = 2;
    panel.pushEvent(stored);
    // The second identification read is answered as the interface.
    connect(&sim->log(), &RequestLog::requestReceived, this, [this, &panel] {
        if (sim->log().count(3, 46152) == 2)
            panel.setDeviceType(PanelModel::deviceTypeC2000PP);
    });
    if (!openLink(transport))
        return;

    waitIdentified();
    QCOMPARE(versions->size(), 1);
    QCOMPARE(pp->version, quint16(215));
    QCOMPARE(pp->relayCount, quint16(300));
    QCOMPARE(pp->zoneCount, quint16(600));
    QCOMPARE(pp->partCount, quint16(70));
    QCOMPARE(pp->eventRegs, qint16(20));
    waitUntil([&] { return events->size() == 1; });
    QCOMPARE(events->size(), 1);

    const QList<RequestLog::Entry> log = sim->log().entries();
    int first = 0;
    while (first < log.size() && isIdentification(log.at(first)))
        ++first;
    QCOMPARE(first, 2);
    QCOMPARE(log.at(first).function, quint8(3));
    QCOMPARE(log.at(first).address, 46144);
    QCOMPARE(log.at(first).count, 7);
    QCOMPARE(log.at(first).transport, transport);
    checkOneAtATime();
}

void tst_PanelLinkTransports::clockSetWhenAllowed_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("allowed");
    for (const char *transport : {"serial", "udp", "tcp"}) {
        QTest::addRow("%s, allowed", transport) << QString::fromLatin1(transport) << true;
        QTest::addRow("%s, not allowed", transport) << QString::fromLatin1(transport) << false;
    }
}

// Discrete input 8 decides, and the clock goes out as one write of three
// registers holding the host's time.
void tst_PanelLinkTransports::clockSetWhenAllowed()
{
    QFETCH(QString, transport);
    QFETCH(bool, allowed);
    sim->model().setClockWritable(allowed);
    // The link's time moves on while the test waits, so the write is
    // checked against the time the link had when it sent it.
    QDateTime sentAt;
    QObject context;
    connect(pp.get(), &C2000PP::sendWriteRequest, &context, [&](const QModbusDataUnit &unit) {
        if (unit.startAddress() == 46165)
            sentAt = pp->now();
    });
    if (!openLink(transport))
        return;
    waitIdentified();

    QVERIFY(waitUntil([&] { return sim->log().count(2, 8) == 1; }));
    if (allowed) {
        waitUntil([&] { return sim->model().clockWrites().size() == 1; });
        QCOMPARE(sim->model().clockWrites().size(), 1);
        QVERIFY(sentAt.isValid());
        QCOMPARE(sim->model().clockWrites().first(), C2000PPProbe::clockRegisters(sentAt));
        QCOMPARE(sim->model().clock().date(), sentAt.date());
    } else {
        // The idle reads that follow show that the protocol has moved on.
        QVERIFY(waitUntil([&] { return sim->log().count(3, 46162) >= 3; }));
        QVERIFY(sim->model().clockWrites().isEmpty());
        QCOMPARE(sim->log().count(16, 46165), 0);
    }
    QCOMPARE(pp->clockWritable, allowed);
    checkOneAtATime();
}

void tst_PanelLinkTransports::statisticsCountWhatThePanelSaw_data()
{
    addTransportRows();
}

// Each second's figures are the requests and replies of that second, as the
// panel saw them, counted from zero again every second: off by at most the
// one request or reply on the way at the tick, which carries over to the
// next second.
void tst_PanelLinkTransports::statisticsCountWhatThePanelSaw()
{
    QFETCH(QString, transport);
    QSignalSpy linkStates(pp.get(), &C2000PP::satisticsModbusState);
    QList<SecondSample> seconds;
    QObject sampler;
    connect(pp.get(), &C2000PP::satisticsRxTxOneSec, &sampler,
            [this, &seconds](ushort t, ushort r) {
                seconds.append({t, r, sim->log().total(), repliesSent(sim->log())});
            });
    if (!openLink(transport))
        return;
    // From here on the test ticks the protocol's second: once to close the
    // second of the link-up, then twice, each time after a dozen requests
    // more.
    waitIdentified();
    pp->stopTimers();
    pp->secondTick();
    for (int tick = 0; tick < 2; ++tick) {
        const quint64 seen = sim->log().total();
        QVERIFY(waitUntil([&] { return sim->log().total() >= seen + 12; }));
        pp->secondTick();
    }

    QCOMPARE(linkStates.size(), 1);
    QCOMPARE(linkStates.first().first().toBool(), true);
    SecondSample before{0, 0, 0, 0};
    int sentTotal = 0;
    int receivedTotal = 0;
    QVERIFY(seconds.size() >= 3);
    for (const SecondSample &second : qAsConst(seconds)) {
        const int seen = int(second.requestsSeen - before.requestsSeen);
        const int replied = second.repliesSent - before.repliesSent;
        QVERIFY2(qAbs(second.sent - seen) <= 1,
                 qPrintable(QStringLiteral("sent %1, seen %2").arg(second.sent).arg(seen)));
        QVERIFY2(qAbs(second.received - replied) <= 1,
                 qPrintable(
                     QStringLiteral("received %1, replied %2").arg(second.received).arg(replied)));
        sentTotal += second.sent;
        receivedTotal += second.received;
        before = second;
    }
    QVERIFY(seconds.last().sent >= 10);
    QVERIFY(qAbs(sentTotal - int(before.requestsSeen)) <= 1);
    QVERIFY(qAbs(receivedTotal - before.repliesSent) <= 1);
}

void tst_PanelLinkTransports::configurationRead_data()
{
    addTransportRows();
}

// The whole image in 41 pages of input registers, in order, with the
// progress of every page; the image is kept in memory and in its file.
void tst_PanelLinkTransports::configurationRead()
{
    QFETCH(QString, transport);
    const FixtureImage fixture;
    pp->config.image = fixture.fileOnlyBlocks();
    pp->config.decode();
    if (!openLink(transport))
        return;
    waitIdentified();

    QSignalSpy progress(pp.get(), &C2000PP::configReading);
    QSignalSpy fresh(pp.get(), &C2000PP::signalNewConfigC2000PP);
    const int pagesBefore = sim->log().count(4);
    pp->readConfiguration(true);
    waitUntil([&] { return fresh.size() == 1; });
    QCOMPARE(fresh.size(), 1);

    QList<int> expected{0};
    for (int page = 1; page <= 41; ++page)
        expected << page * 64 * 100 / ConfigC2000PP::registerCount;
    QList<int> reported;
    for (const QList<QVariant> &signal : qAsConst(progress))
        reported << signal.first().toInt();
    QCOMPARE(reported, expected);
    QCOMPARE(pagesBefore, 0);
    QList<int> pages;
    for (const RequestLog::Entry &entry : sim->log().entries()) {
        if (entry.function == 4) {
            QCOMPARE(entry.count, 64);
            pages << entry.address;
        }
    }
    QList<int> inOrder;
    for (int address = 0; address < ConfigC2000PP::registerCount; address += 64)
        inOrder << address;
    QCOMPARE(pages, inOrder);
    QCOMPARE(pp->config.image, fixture.image());
    ConfigC2000PP stored;
    QVERIFY(stored.load(baseDir() + QLatin1String(Paths::configPP)));
    QCOMPARE(stored.image, fixture.image());
    checkOneAtATime();
}

void tst_PanelLinkTransports::recoversAfterLinkLoss_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QString>("loss");
    for (const char *transport : {"serial", "udp", "tcp"})
        QTest::addRow("%s, stops answering", transport)
            << QString::fromLatin1(transport) << QStringLiteral("silent");
    const QString udp = QStringLiteral("udp");
    const QString tcp = QStringLiteral("tcp");
    QTest::newRow("udp, converter restarts") << udp << QStringLiteral("restart");
    QTest::newRow("tcp, connection dropped") << tcp << QStringLiteral("drop");
    QTest::newRow("tcp, server restarts") << tcp << QStringLiteral("restart");
}

// However the panel goes away, the link notices (the panel is forgotten)
// and, once the panel is back, is identified again within a bound and
// works.
void tst_PanelLinkTransports::recoversAfterLinkLoss()
{
    QFETCH(QString, transport);
    QFETCH(QString, loss);
    if (!openLink(transport))
        return;
    waitIdentified();
    QVERIFY(waitUntil([&] { return sim->log().count(3, 46162) >= 2; }));
    versions->clear();

    const quint16 tcpPort = sim->tcpPort();
    if (loss == QLatin1String("silent")) {
        sim->faults().add({FaultPlan::Kind::NoReply, 4, 0, 0, -1, 0});
    } else if (loss == QLatin1String("drop")) {
        sim->dropTcpConnections();
    } else {
        sim->close();
    }
    QVERIFY(waitUntil([&] { return versions->contains({0}); }));
    // Down for a while: the transport's restarts and the protocol's
    // identification attempts run into the void.
    runLinkFor(loss == QLatin1String("drop") ? 0 : clientTimeoutMs);
    PanelEvent meanwhile;
    meanwhile.code = 3;
    meanwhile.zone = 3;
    sim->model().pushEvent(meanwhile);

    if (loss == QLatin1String("silent")) {
        sim->faults().clear();
    } else if (loss == QLatin1String("restart")) {
        QVERIFY(transport == QLatin1String("udp")
                    ? sim->listenUdp(converterAddress, udpPort)
                    : sim->listenTcp(QHostAddress::LocalHost, tcpPort));
    }
    QElapsedTimer sinceBack;
    sinceBack.start();
    waitIdentified();
    QVERIFY2(sinceBack.elapsed() < recoveryMs, qPrintable(QString::number(sinceBack.elapsed())));
    waitUntil([&] { return events->size() == 1; });
    QCOMPARE(events->size(), 1);
    const EventC2000PP event = events->first().at(0).value<EventC2000PP>();
    QCOMPARE(event.code, quint8(3));
    QVERIFY(event.flags & EventC2000PP::flagStoredBeforeLink);
    checkWorkingLink();
    checkOneAtATime();
}

void tst_PanelLinkTransports::faultEndsInWorkingLink_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QList<FaultPlan::Fault>>("faults");
    // 1: the panel is forgotten and identified again; 0: it is not; -1:
    // either, as the transport has it.
    QTest::addColumn<int>("forgets");

    using Kind = FaultPlan::Kind;
    const int unread = 46162;
    const int record = PanelEvent::recordAddress;
    struct Row {
        const char *name;
        QList<FaultPlan::Fault> faults;
        int forgets;
    };
    const QList<Row> rows{
        {"exceptions on reads and writes",
         {{Kind::Exception, 1, 0, 3, 40000, 1},
          {Kind::Exception, 2, 0, 1, 10000, 1},
          {Kind::Exception, 3, 0, 3, unread, 1},
          {Kind::Exception, 4, 0, 16, 46165, 1},
          {Kind::Exception, 6, 0, 6, 46163, 1},
          {Kind::Exception, 11, 0, 3, unread, 1}},
         0},
        {"exception on the counts", {{Kind::Exception, 4, 0, 3, 46144, 1}}, 1},
        {"no reply once", {{Kind::NoReply, 4, 0, 3, unread, 1}}, 0},
        {"no reply to any attempt", {{Kind::NoReply, 4, 0, 3, unread, 4}}, 1},
        {"late reply", {{Kind::Late, 4, 3 * clientTimeoutMs / 2, 3, unread, 1}}, -1},
        {"short reply", {{Kind::Short, 4, 0, 3, unread, 1}}, 0},
        {"duplicated reply", {{Kind::Duplicate, 4, 0, 3, unread, 1}}, -1},
        {"dropped connection", {{Kind::DropConnection, 4, 0, 3, unread, 1}}, -1},
        {"event record with code 0", {{Kind::EventCodeZero, 4, 0, 3, record, 1}}, -1},
        {"event record too short", {{Kind::EventTooShort, 4, 0, 3, record, 1}}, -1},
    };
    for (const char *transport : {"serial", "udp", "tcp"}) {
        for (const Row &row : rows) {
            QTest::addRow("%s, %s", transport, row.name)
                << QString::fromLatin1(transport) << row.faults << row.forgets;
        }
    }
}

// Every fault of the panel or the line ends in a link that works, with the
// event that waited in the panel reported exactly once. Each fault is used
// up by the first request it fits.
void tst_PanelLinkTransports::faultEndsInWorkingLink()
{
    QFETCH(QString, transport);
    QFETCH(QList<FaultPlan::Fault>, faults);
    QFETCH(int, forgets);
    PanelEvent stored;
    stored.code = 3;
    stored.zone = 3;
    sim->model().pushEvent(stored);
    for (const FaultPlan::Fault &fault : qAsConst(faults))
        sim->faults().add(fault);
    if (!openLink(transport))
        return;

    QVERIFY(waitUntil([&] { return sim->faults().pending().isEmpty(); }));
    waitUntil([&] { return sim->model().unread() == 0; });
    QCOMPARE(sim->model().unread(), 0);
    waitIdentified();
    if (forgets >= 0)
        QCOMPARE(versions->contains({0}), forgets == 1);
    checkWorkingLink();
    int alarms = 0;
    for (const QList<QVariant> &signal : qAsConst(*events))
        alarms += signal.first().value<EventC2000PP>().code == 3;
    QCOMPARE(alarms, 1);
    // The client gives up on a late reply and goes on while the panel still
    // holds the request, so the panel sees the next ones overlap it; on RTU,
    // with nothing to pair a reply with its request, the late reply can even
    // pass for the next one's until the reply check catches a mismatch.
    if (faults.first().kind != FaultPlan::Kind::Late)
        checkOneAtATime();
}

void tst_PanelLinkTransports::shortReplyKeepsPanel_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<FaultPlan::Fault>("fault");
    // What the panel protocol makes of the values the answer lacks.
    QTest::addColumn<QString>("outcome");

    struct Row {
        const char *name;
        quint8 function;
        int address;
        int keep;
        const char *outcome;
    };
    const QList<Row> rows{
        {"identification, one value", 3, 46152, 1, "asked again"},
        {"counts, three values", 3, 46144, 3, "link starts again"},
        {"zone states, one of three", 3, 40000, 1, "zones read alone"},
        {"direct ADC, no value", 3, 30003, 0, "ADC read again"},
        {"one-zone ADC result, no value", 3, 46328, 0, "ADC result read again"},
        {"counter result, two values", 3, 46332, 2, "counter read again"},
        {"relays, first eight", 1, 10000, 8, "first relays"},
        {"clock flag, no value", 2, 8, 0, "clock flag clear"},
        {"unread count, no value", 3, 46162, 0, "event read"},
        {"event record, one register", 3, PanelEvent::recordAddress, 1, "event read"},
        {"event record, eight registers", 3, PanelEvent::recordAddress, 8, "event read"},
        {"configuration page, 63 registers", 4, 640, 63, "configuration reading fails"},
    };
    for (const char *transport : {"serial", "udp", "tcp"}) {
        for (const Row &row : rows) {
            FaultPlan::Fault fault;
            fault.kind = FaultPlan::Kind::Short;
            fault.function = row.function;
            fault.address = row.address;
            fault.keep = row.keep;
            QTest::addRow("%s, %s", transport, row.name)
                << QString::fromLatin1(transport) << fault << QString::fromLatin1(row.outcome);
        }
    }
}

// An answer with fewer values than asked, whatever the register, reaches the
// panel protocol through the real transport as an answer: each reply applies
// its own rule to what is missing, the panel is forgotten only for counts
// that lack the record length, and the link goes on working.
void tst_PanelLinkTransports::shortReplyKeepsPanel()
{
    QFETCH(QString, transport);
    QFETCH(FaultPlan::Fault, fault);
    QFETCH(QString, outcome);
    PanelModel &panel = sim->model();
    for (quint16 nSh = 1; nSh <= 7; ++nSh)
        panel.setZoneState(nSh, nSh <= 3 ? 24 : 109);
    panel.setRelay(1, true);
    panel.setAdc(4, 0x1234);
    panel.setAdc(6, 0x0567);
    panel.setCounter(5, 123456);
    panel.setOneZoneDelay(0);
    pp->elapsedMs = 1000;
    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 3;
    panel.pushEvent(alarm);
    QSignalSpy adc(pp.get(), &C2000PP::shOneADC);
    QSignalSpy counters(pp.get(), &C2000PP::shOneCounter);
    QSignalSpy relays(pp.get(), &C2000PP::rlStateChanged);
    QSignalSpy progress(pp.get(), &C2000PP::configReading);
    if (outcome == QLatin1String("link starts again"))
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("ответ без длины записи события"));
    if (outcome == QLatin1String("configuration reading fails"))
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("страница конфигурации 640"));
    const QByteArray image = pp->config.image;
    sim->faults().add(fault);
    if (!openLink(transport))
        return;
    waitIdentified();
    if (outcome == QLatin1String("configuration reading fails"))
        pp->readConfiguration(true);
    QVERIFY(waitUntil([&] { return sim->faults().pending().isEmpty(); }));
    waitUntil([&] { return events->size() == 1; });
    QCOMPARE(events->size(), 1);
    const EventC2000PP event = events->first().at(0).value<EventC2000PP>();
    QCOMPARE(event.code, quint8(3));

    if (outcome == QLatin1String("asked again")) {
        const QList<RequestLog::Entry> log = sim->log().entries();
        QVERIFY(isIdentification(log.at(0)) && isIdentification(log.at(1)));
        QCOMPARE(log.at(2).address, 46144);
    } else if (outcome == QLatin1String("link starts again")) {
        // Without the record length every record would be read too short.
        QCOMPARE(pp->eventRegs, qint16(16));
        QCOMPARE(event.number, quint16(3));
    } else if (outcome == QLatin1String("zones read alone")) {
        QVERIFY(waitUntil([&] {
            return zones->contains({1, 24}) && zones->contains({2, 24}) && zones->contains({3, 24});
        }));
        QVERIFY(sim->log().count(3, 40002) >= 2);
        QVERIFY(!zones->contains({2, 0}) && !zones->contains({3, 0}));
    } else if (outcome == QLatin1String("ADC read again")) {
        QVERIFY(waitUntil([&] { return adc.contains({4, 0x1234}); }));
    } else if (outcome == QLatin1String("ADC result read again")) {
        QVERIFY(waitUntil([&] { return adc.contains({6, 0x0567}); }));
        QVERIFY(!adc.contains({6, 0}));
    } else if (outcome == QLatin1String("counter read again")) {
        QVERIFY(waitUntil([&] { return counters.contains({5, 123456}); }));
    } else if (outcome == QLatin1String("first relays")) {
        // The panel takes up the fault when the request comes, before the
        // answer is on the line.
        QVERIFY(waitUntil([&] { return relays.contains({1, true}); }));
        QVERIFY(!relays.contains({255, false}));
    } else if (outcome == QLatin1String("clock flag clear")) {
        QVERIFY(!pp->clockWritable);
    } else if (outcome == QLatin1String("configuration reading fails")) {
        QVERIFY(waitUntil([&] { return !progress.isEmpty() && progress.last().at(0) == -1; }));
        QCOMPARE(pp->config.image, image);
    } else {
        QCOMPARE(event.number, quint16(3));
    }
    QCOMPARE(versions->contains({0}), outcome == QLatin1String("link starts again"));
    checkWorkingLink();
    checkOneAtATime();
}

QTEST_GUILESS_MAIN(tst_PanelLinkTransports)
#include "tst_panellink_transports.moc"
