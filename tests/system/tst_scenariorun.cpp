// Scenarios in the real server beside the panel simulator: uploaded and read
// with configuration command 14 over the local socket and over TCP, run at
// start, after an upload and after a restore; reacting to the panel's
// readings and state changes, running timers and a schedule, commanding the
// panel (Modbus writes in the simulator's log) and talking to a UDP peer on
// loopback; and kept from what they must not do: holding the worker thread,
// writing outside the log directory, deleting their objects, reaching a
// shell.
#include "core/Paths.h"
#include "settings/OpcUaSettings.h"
#include "tests/support/DescriptorListing.h"
#include "tests/support/FreePort.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr quint8 monitoringCanal = ServerRig::monitoringCanal;
// What a panel event may take beyond the link's usual time.
constexpr qint64 eventMarginMs = 1000;
// How long the server lets one call into a scenario run.
constexpr int watchdogLimitMs = 2000;

// Configuration codes.
constexpr qint8 version = 10;
constexpr qint8 scriptCode = 14;
constexpr qint8 upload = 1;
constexpr qint8 get = 2;
constexpr qint8 telegramCode = 15;
constexpr qint8 setBot = 4;
constexpr qint8 restore = 19;
constexpr qint8 backup = 20;

// Monitoring codes.
constexpr qint8 newEvent = 12;
constexpr qint8 zoneStatePush = 15;

// Panel register map as the simulator serves it.
constexpr int zoneRegister = 39999;
constexpr int partRegister = 44095;
constexpr int relayCoil = 9999;

template <typename... Fields> QByteArray message(qint8 code, const Fields &...fields)
{
    return LocalCanalClient::message(code, fields...);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The scenario's packed text, line and error of a (14, 3) message.
struct Scenario {
    QByteArray packed;
    qint32 line = -1;
    QString error;
};

bool takeScenario(ServerRig &rig, Scenario &scenario, bool other = false)
{
    QByteArray reply;
    qint8 code = 0;
    qint8 sub = 0;
    const bool taken = other ? rig.takeOther(configCanal, scriptCode, reply, bound)
                             : rig.take(configCanal, scriptCode, reply, bound);
    return taken &&
           LocalCanalClient::readMessage(reply, code, sub, scenario.packed, scenario.line,
                                         scenario.error) &&
           sub == 3;
}

// The test's end of the scenarios' UDP traffic, on loopback.
class Peer {
public:
    Peer() { socket.bind(QHostAddress::LocalHost, 0); }

    quint16 port() const { return socket.localPort(); }

    // Waits for the datagram, the event loop running meanwhile (the panel
    // simulator lives in it), and takes the ones before it along.
    bool waitFor(const QString &text, int timeoutMs = bound)
    {
        return QTest::qWaitFor(
            [&] {
                while (socket.hasPendingDatagrams()) {
                    QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
                    socket.readDatagram(datagram.data(), datagram.size());
                    received.append(QString::fromUtf8(datagram));
                }
                return received.contains(text);
            },
            timeoutMs);
    }

    QStringList received;

private:
    QUdpSocket socket;
};

// A scenario that reports to the peer through tell().
QString reporting(const Peer &peer, const QString &body)
{
    return QStringLiteral("function tell(x) { udp.writeDatagram(String(x), '127.0.0.1', %1); }\n")
               .arg(peer.port()) +
           body;
}

void addChannels()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}

bool panelIdentified(ServerRig &rig)
{
    return rig.app.waitFor([&] { return rig.panel.log().count(3, zoneRegister + 1) > 0; }, bound);
}

// The panel's events one after another while the zones they announce
// change, each timed from the moment the panel holds it to the monitoring
// client's push of it.
class PanelEvents {
public:
    explicit PanelEvents(ServerRig &rig) : rig(rig) {}

    // Milliseconds until the push; -1 when it did not come, or came with
    // another index than the next one in the store. The zone's new state
    // is not waited for.
    qint64 push(quint16 zone, quint8 state)
    {
        rig.panel.model().setZoneState(zone, state);
        PanelEvent event;
        event.code = state;
        event.zone = zone;
        event.part = 1;
        QElapsedTimer clock;
        clock.start();
        rig.panel.model().pushEvent(event);
        QByteArray message;
        qint8 code = 0;
        qint32 index = -1;
        QByteArray record;
        if (!rig.take(monitoringCanal, newEvent, message, bound) ||
            !LocalCanalClient::readMessage(message, code, index, record) || index != pushed)
            return -1;
        ++pushed;
        return clock.elapsed();
    }

    // Starts the server and, once it has identified the panel, takes the
    // slowest of a few events, zones 1 to 3 armed, for the link's usual
    // time on this machine.
    bool start()
    {
        if (!rig.start() || !panelIdentified(rig))
            return false;
        for (const quint16 zone : zones) {
            const qint64 elapsed = push(zone, 24);
            if (elapsed < 0)
                return false;
            usual = qMax(usual, elapsed);
        }
        return armedPushed();
    }

    // Zones 1 to 3 disarmed and armed again, each event pushed within the
    // margin of the usual time while the server follows the zones, and the
    // zones' last states pushed; false with the first fault in fault.
    bool keepOnTime(QString &fault)
    {
        for (const quint8 state : {109, 24})
            for (const quint16 zone : zones) {
                const qint64 elapsed = push(zone, state);
                if (elapsed < 0 || elapsed > usual + eventMarginMs) {
                    fault = QStringLiteral("zone %1 state %2: %3 ms, usual %4 ms")
                                .arg(zone)
                                .arg(state)
                                .arg(elapsed)
                                .arg(usual);
                    return false;
                }
            }
        fault = QStringLiteral("zone states not pushed");
        return armedPushed();
    }

    qint32 pushed = 0;
    qint64 usual = 0;

private:
    static constexpr quint16 zones[] = {1, 2, 3};

    // Message 15 with each zone armed, in the order they were armed.
    bool armedPushed()
    {
        for (const quint16 zone : zones)
            if (!rig.app.waitFor(
                    [&] {
                        QByteArray message;
                        qint8 code = 0;
                        qint16 pushedZone = 0;
                        qint8 pushedState = 0;
                        return rig.take(monitoringCanal, zoneStatePush, message, 200) &&
                               LocalCanalClient::readMessage(message, code, pushedZone,
                                                             pushedState) &&
                               pushedZone == qint16(zone) && pushedState == 24;
                    },
                    bound))
                return false;
        return true;
    }

    ServerRig &rig;
};

// Senders on loopback that keep a port flooded with datagrams until they are
// stopped.
class Flood {
public:
    static constexpr int senders = 2;

    explicit Flood(quint16 port)
    {
        for (int n = 0; n < senders; ++n)
            threads.emplace_back([this, port] { send(port); });
    }
    ~Flood() { stop(); }

    void stop()
    {
        stopping = true;
        for (std::thread &thread : threads)
            if (thread.joinable())
                thread.join();
    }

private:
    void send(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        static const char datagram[] = "flood";
        while (fd >= 0 && !stopping)
            ::sendto(fd, datagram, sizeof datagram - 1, 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to);
        if (fd >= 0)
            ::close(fd);
    }

    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};
} // namespace

class TestScenarioRun : public QObject {
    Q_OBJECT
private slots:
    void exampleShownWithoutScenario_data() { addChannels(); }
    void exampleShownWithoutScenario();
    void uploadedScenarioWorksThePanel_data() { addChannels(); }
    void uploadedScenarioWorksThePanel();
    void storedScenarioRunsAtStart();
    void endlessScenarioNeitherFreezesNorHangsStop();
    void endlessHandlerIsSwitchedOff();
    void runawayErrorIsSwitchedOff_data();
    void runawayErrorIsSwitchedOff();
    void floodedPortLeavesEventsOnTime();
    void programHoldsNoDescriptorOfTheServer();
    void loneCarriageReturnsSurviveARestart();
    void scenarioKeptInsideItsBounds();
    void restoreRunsTheScenario();
    void telegramMessageReachesBotApi();
};

// With nothing stored the tool is shown the built-in example, which is the
// resource of the source tree without its carriage returns.
void TestScenarioRun::exampleShownWithoutScenario()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    rig.send(configCanal, message(scriptCode, get));
    Scenario scenario;
    QVERIFY(takeScenario(rig, scenario));
    const QByteArray resource = readFile(ZELVAN_SOURCE_DIR "/resources/script.sj");
    QVERIFY(resource.size() > 1000);
    QCOMPARE(qUncompress(scenario.packed), QByteArray(resource).replace("\r", ""));
    QCOMPARE(scenario.line, 0);
    QCOMPARE(scenario.error, QString());
    QVERIFY(!QFile::exists(rig.basePath(Paths::scenario)));
    QVERIFY(rig.stop());
}

// An upload is stored, run and shown to every client; the scenario then
// commands the panel, hears its readings and state changes, and runs its
// timers and a schedule.
void TestScenarioRun::uploadedScenarioWorksThePanel()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    rig.panel.model().setAdc(6, 0x0C80);
    rig.panel.model().setCounter(5, 12345);
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    QVERIFY(panelIdentified(rig));
    QSignalSpy zones(&rig.panel.model(), &PanelModel::zoneCommanded);
    QSignalSpy parts(&rig.panel.model(), &PanelModel::partCommanded);
    QSignalSpy relays(&rig.panel.model(), &PanelModel::relayCommanded);
    Peer peer;
    const QString text = reporting(
        peer,
        QStringLiteral(
            "tell('started ' + scriptFileName);\n"
            "orvik.controlShArm(1);\n"
            "orvik.controlPartDisArm(258);\n"
            "orvik.controlRelayOn(1);\n"
            "orvik.signalUpdateADC.connect(function (sh, adc) {"
            " if (sh === 6) tell('adc ' + adc); });\n"
            "orvik.signalUpdateCounter.connect(function (sh, value) {"
            " if (sh === 5) tell('counter ' + value); });\n"
            "orvik.signalUpdateSh.connect(function (sh, state) {"
            " if (sh === 2) tell('zone 2 ' + state); });\n"
            "var ticks = 0;\n"
            "var interval = orvik.setInterval(100, function () {"
            " if (++ticks === 3) { orvik.clearInterval(interval); tell('three ticks'); } });\n"
            "orvik.setTimeout(50, function () { tell('timeout'); });\n"
            "orvik.setSheduler(new Date(Date.now() + 2500), function () {"
            " tell('scheduled'); });\n"));
    const QByteArray packed = qCompress(text.toUtf8());
    rig.send(configCanal, message(scriptCode, upload, packed));
    Scenario scenario;
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(scenario.packed, packed);
    QCOMPARE(scenario.line, 0);
    QVERIFY(takeScenario(rig, scenario, true));
    QCOMPARE(scenario.packed, packed);
    QCOMPARE(readFile(rig.basePath(Paths::scenario)), text.toUtf8().replace("\n", "\r\n"));

    QVERIFY(peer.waitFor("started script.sj"));
    QVERIFY(rig.app.waitFor(
        [&] { return !zones.isEmpty() && !parts.isEmpty() && !relays.isEmpty(); }, bound));
    QCOMPARE(zones.first(), (QList<QVariant>{quint16(1), quint16(24)}));
    QCOMPARE(parts.first(), (QList<QVariant>{quint8(2), quint16(109)}));
    QCOMPARE(relays.first(), (QList<QVariant>{quint8(1), true}));
    QCOMPARE(rig.panel.log().count(6, zoneRegister + 1), 1);
    QCOMPARE(rig.panel.log().count(6, partRegister + 2), 1);
    QCOMPARE(rig.panel.log().count(5, relayCoil + 1), 1);
    QVERIFY(peer.waitFor("adc 12.5"));
    QVERIFY(peer.waitFor("counter 12345"));
    rig.panel.model().setZoneState(2, 24);
    PanelEvent armed;
    armed.code = 24;
    armed.zone = 2;
    armed.part = 1;
    rig.panel.model().pushEvent(armed);
    QVERIFY(peer.waitFor("zone 2 24"));
    QVERIFY(peer.waitFor("timeout"));
    QVERIFY(peer.waitFor("three ticks"));
    QVERIFY(peer.waitFor("scheduled"));
    QCOMPARE(peer.received.count("started script.sj"), 1);

    rig.send(configCanal, message(scriptCode, get));
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(qUncompress(scenario.packed), text.toUtf8());
    QVERIFY(!rig.panel.log().overlapSeen());
    QVERIFY(rig.stop());
}

// The stored file (CR LF) is run at start, and again after a restart.
void TestScenarioRun::storedScenarioRunsAtStart()
{
    ServerRig rig(false);
    Peer peer;
    QVERIFY(QDir().mkpath(QFileInfo(rig.basePath(Paths::scenario)).absolutePath()));
    QFile file(rig.basePath(Paths::scenario));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(reporting(peer, "tell('at start ' + scriptPatch.length);\r\n").toUtf8());
    file.close();
    QVERIFY(rig.start());
    const QString started =
        QStringLiteral("at start %1")
            .arg(QFileInfo(rig.basePath(Paths::scenario)).absolutePath().size());
    QVERIFY(peer.waitFor(started));
    peer.received.clear();
    QVERIFY(rig.restart());
    QVERIFY(peer.waitFor(started));
    QVERIFY(rig.stop());
}

// A script that never returns is cut short: the upload is answered with the
// interruption as its error, the server goes on answering, and a scenario
// that keeps the worker busy does not keep SIGTERM from stopping it.
void TestScenarioRun::endlessScenarioNeitherFreezesNorHangsStop()
{
    ServerRig rig(true);
    QVERIFY(rig.start());
    Peer peer;
    rig.send(configCanal,
             message(scriptCode, upload,
                     qCompress(reporting(peer, "tell('before');\nfor (;;) {}\n").toUtf8())));
    Scenario scenario;
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(scenario.line, 0);
    QVERIFY(scenario.error.contains("Interrupted"));
    QVERIFY(peer.waitFor("before"));
    QVERIFY(rig.app.waitFor(
        [&] { return rig.app.logText("scripts.log").contains("прерван: вызов длился дольше"); },
        bound));
    rig.send(configCanal, message(version, qint8(1)));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, version, reply));

    rig.send(configCanal, message(scriptCode, upload,
                                  qCompress(reporting(peer, "orvik.setInterval(1, function () {"
                                                            " tell('busy'); for (;;) {} });\n")
                                                .toUtf8())));
    QVERIFY(peer.waitFor("busy"));
    QVERIFY(rig.stop());
}

// A state-change handler that never returns is cut short once, and the
// scenario is switched off: the panel's events go on being read, stored and
// pushed in the link's usual time while zones keep changing, the critical
// journal names the scenario, and the tool reads why it is off.
void TestScenarioRun::endlessHandlerIsSwitchedOff()
{
    ServerRig rig(false);
    PanelEvents events(rig);
    QVERIFY(events.start());
    Peer peer;
    const QString text = reporting(peer, "orvik.signalUpdateSh.connect(function (sh) {"
                                         " tell('zone ' + sh); for (;;) {} });\n"
                                         "tell('loaded');\n");
    rig.send(configCanal, message(scriptCode, upload, qCompress(text.toUtf8())));
    Scenario scenario;
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(scenario.error, QString());
    QVERIFY(peer.waitFor("loaded"));

    QVERIFY(events.push(4, 24) >= 0);
    QVERIFY(peer.waitFor("zone 4"));
    QVERIFY(rig.app.waitFor(
        [&] {
            return rig.app.logText("Critical.log")
                .contains(QStringLiteral("[JSEngine] Сценарий %1 отключён до новой загрузки или "
                                         "перезапуска: вызов длился дольше 2000 мс")
                              .arg(rig.basePath(Paths::scenario)));
        },
        bound));
    QString fault;
    QVERIFY2(events.keepOnTime(fault), qPrintable(fault));
    QCOMPARE(rig.storedEvents(), events.pushed);

    rig.send(configCanal, message(scriptCode, get));
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(qUncompress(scenario.packed), text.toUtf8());
    QCOMPARE(scenario.line, 0);
    QCOMPARE(scenario.error, QStringLiteral("Сценарий отключён: вызов длился дольше 2000 мс"));
    QVERIFY(rig.stop());
}

void TestScenarioRun::runawayErrorIsSwitchedOff_data()
{
    QTest::addColumn<QString>("thrown");
    QTest::newRow("error's toString")
        << "var e = new Error('x'); e.toString = function () { for (;;) {} }; throw e;";
    QTest::newRow("error's line getter")
        << "throw Object.defineProperty(new Error('x'), 'lineNumber',"
           " { get: function () { for (;;) {} } });";
}

// A scenario whose error never gives its text or its line: the panel's
// events reach the monitoring client while the watchdog cuts the upload
// short, the scenario is switched off with its journal lines and the tool
// is told why, and the events stay on time. Stored, it is cut short and
// switched off the same way at start, and the server serves.
void TestScenarioRun::runawayErrorIsSwitchedOff()
{
    QFETCH(QString, thrown);
    ServerRig rig(false);
    PanelEvents events(rig);
    QVERIFY(events.start());
    Peer peer;
    const QString text = reporting(peer, "tell('thrown');\n" + thrown + "\n");
    rig.send(configCanal, message(scriptCode, upload, qCompress(text.toUtf8())));
    QVERIFY(peer.waitFor("thrown"));
    const qint64 held = events.push(4, 24);
    QVERIFY2(held >= 0 && held <= watchdogLimitMs + events.usual + eventMarginMs,
             qPrintable(QStringLiteral("%1 ms, usual %2 ms").arg(held).arg(events.usual)));
    const QString switchedOff =
        QStringLiteral("Error: Interrupted. Сценарий отключён: вызов длился дольше %1 мс")
            .arg(watchdogLimitMs);
    Scenario scenario;
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(scenario.packed, qCompress(text.toUtf8()));
    QCOMPARE(scenario.line, 0);
    QCOMPARE(scenario.error, switchedOff);
    const QString path = rig.basePath(Paths::scenario);
    const auto switchedOffTimes = [&](int times) {
        return rig.app.waitFor(
            [&] {
                return rig.app.logText("scripts.log")
                               .count(QStringLiteral("Сценарий (%1) прерван: вызов длился "
                                                     "дольше %2 мс")
                                          .arg(path)
                                          .arg(watchdogLimitMs)) == times &&
                       rig.app.logText("Critical.log")
                               .count(QStringLiteral("[JSEngine] Сценарий %1 отключён до новой "
                                                     "загрузки или перезапуска: вызов длился "
                                                     "дольше %2 мс")
                                          .arg(path)
                                          .arg(watchdogLimitMs)) == times;
            },
            bound);
    };
    QVERIFY(switchedOffTimes(1));
    QString fault;
    QVERIFY2(events.keepOnTime(fault), qPrintable(fault));

    peer.received.clear();
    QVERIFY(rig.restart());
    QVERIFY(peer.waitFor("thrown"));
    QVERIFY(switchedOffTimes(2));
    events.pushed = rig.storedEvents();
    QVERIFY(events.push(5, 24) >= 0);
    QVERIFY2(events.keepOnTime(fault), qPrintable(fault));
    rig.send(configCanal, message(scriptCode, get));
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(qUncompress(scenario.packed), text.toUtf8());
    QCOMPARE(scenario.line, 0);
    QCOMPARE(scenario.error, switchedOff);
    QVERIFY(rig.stop());
}

// A flood to a scenario's port from loopback keeps the panel's events on
// time, and the scenario goes on hearing its port.
void TestScenarioRun::floodedPortLeavesEventsOnTime()
{
    ServerRig rig(false);
    PanelEvents events(rig);
    QVERIFY(events.start());
    Peer peer;
    const quint16 port = FreePort::udp();
    rig.send(configCanal,
             message(scriptCode, upload,
                     qCompress(
                         reporting(peer, QStringLiteral("var heard = 0;\n"
                                                        "udp.bind(%1);\n"
                                                        "udp.readDatagram.connect(function (text) {"
                                                        " ++heard; if (text === 'last')"
                                                        " tell('flood heard ' + (heard > 1)); });\n"
                                                        "tell('bound');\n")
                                             .arg(port))
                             .toUtf8())));
    Scenario scenario;
    QVERIFY(takeScenario(rig, scenario));
    QVERIFY(peer.waitFor("bound"));

    Flood flood(port);
    QString fault;
    QVERIFY2(events.keepOnTime(fault), qPrintable(fault));
    flood.stop();
    QCOMPARE(rig.storedEvents(), events.pushed);
    QUdpSocket sender;
    QVERIFY(rig.app.waitFor(
        [&] {
            sender.writeDatagram("last", QHostAddress::LocalHost, port);
            return peer.waitFor("flood heard true", 500);
        },
        bound));
    QVERIFY(rig.stop());
}

// A program a scenario starts holds nothing of the server's but its
// standard streams: no journal, no socket, not even the OPC UA front's
// listening one, which its library makes.
void TestScenarioRun::programHoldsNoDescriptorOfTheServer()
{
    ServerRig rig(false);
    OpcUaSettings opcua;
    opcua.on = true;
    opcua.port = qint16(FreePort::tcp());
    QVERIFY(QDir().mkpath(rig.basePath("/Base")));
    QFile settings(rig.basePath(Paths::opcua));
    QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write(opcua.toBytes()) > 0);
    settings.close();
    QVERIFY(rig.start());
    QVERIFY(panelIdentified(rig));
    // The front's thread starts slowly under the sanitizers.
    QVERIFY(rig.app.waitFor([&] { return !FreePort::ipv4Free(quint16(opcua.port)); }, 3 * bound));
    Peer peer;
    const QString out = rig.basePath("/listing");
    QVERIFY(QDir().mkpath(out));
    rig.send(configCanal,
             message(scriptCode, upload,
                     qCompress(reporting(peer, QStringLiteral("tell('started ' + orvik.runProgram("
                                                              "'/bin/sh', ['-c', '%1']));\n")
                                                   .arg(DescriptorListing::shellLine(out).replace(
                                                       '\'', "\\'")))
                                   .toUtf8())));
    QVERIFY(peer.waitFor("started true"));
    QVERIFY(rig.app.waitFor([&] { return DescriptorListing::written(out); }, bound));
    const QStringList held = DescriptorListing::inherited(out);
    QVERIFY2(held.isEmpty(), qPrintable(held.join('\n')));
    QVERIFY(DescriptorListing::parentPid(out) != rig.app.pid());
    QVERIFY(rig.stop());
}

// A scenario whose lines end in a lone CR runs, reads back and runs again
// after a restart as it did.
void TestScenarioRun::loneCarriageReturnsSurviveARestart()
{
    ServerRig rig(false);
    QVERIFY(rig.start());
    Peer peer;
    rig.send(configCanal, message(scriptCode, upload,
                                  qCompress(reporting(peer, "var a = 1\rvar b = 2\r\r\n"
                                                            "tell('sum ' + (a + b))\r")
                                                .toUtf8())));
    Scenario uploaded;
    QVERIFY(takeScenario(rig, uploaded));
    QCOMPARE(uploaded.line, 0);
    QCOMPARE(uploaded.error, QString());
    QVERIFY(peer.waitFor("sum 3"));
    rig.send(configCanal, message(scriptCode, get));
    Scenario before;
    QVERIFY(takeScenario(rig, before));

    peer.received.clear();
    QVERIFY(rig.restart());
    QVERIFY(peer.waitFor("sum 3"));
    rig.send(configCanal, message(scriptCode, get));
    Scenario after;
    QVERIFY(takeScenario(rig, after));
    QCOMPARE(qUncompress(after.packed), qUncompress(before.packed));
    QCOMPARE(after.line, 0);
    QCOMPARE(after.error, QString());
    QVERIFY(rig.stop());
}

// Names outside the log directory, a zero byte in a name, deleting the
// global objects and a shell line as a program: refused, journalled where it
// matters, and the scenario goes on working.
void TestScenarioRun::scenarioKeptInsideItsBounds()
{
    ServerRig rig(false);
    QVERIFY(rig.start());
    Peer peer;
    const QString body = QStringLiteral(
        "orvik.writeFile('../../Base/server.ini', 'written');\n"
        "orvik.writeFile('x\\u0000/../../../Base/port.ini', 'written');\n"
        "orvik.writeFile('Info.log', 'forged');\n"
        "orvik.writeFile('mine/ok.txt', 'written');\n"
        "try { orvik.destroy(); } catch (e) { tell('orvik stays'); }\n"
        "try { udp.destroy(); } catch (e) { tell('udp stays'); }\n"
        "delete orvik; delete udp;\n"
        "tell('program ' + orvik.runProgram('/usr/bin/touch ' + scriptPatch + '/pwned; echo'));\n"
        "tell('touch ' + orvik.runProgram('/usr/bin/touch', [scriptPatch + '/a;b']));\n"
        "tell('exists ' + orvik.fileExists('mine/ok.txt') + ' ' +"
        " orvik.fileExists('../../Base/server.ini'));\n");
    const QByteArray serverIni = readFile(rig.basePath("/Base/server.ini"));
    const QByteArray portIni = readFile(rig.basePath("/Base/port.ini"));
    rig.send(configCanal, message(scriptCode, upload, qCompress(reporting(peer, body).toUtf8())));
    Scenario scenario;
    QVERIFY(takeScenario(rig, scenario));
    QCOMPARE(scenario.error, QString());
    QVERIFY(peer.waitFor("exists true false"));
    QCOMPARE(peer.received.mid(0, 4),
             (QStringList{"orvik stays", "udp stays", "program false", "touch true"}));
    QCOMPARE(readFile(rig.basePath("/Base/server.ini")), serverIni);
    QCOMPARE(readFile(rig.basePath("/Base/port.ini")), portIni);
    QVERIFY(!rig.app.logText("Info.log").contains("forged"));
    QCOMPARE(rig.app.logText("mine/ok.txt"), QStringLiteral("written\n"));
    const QString scripts = QFileInfo(rig.basePath(Paths::scenario)).absolutePath();
    QVERIFY(rig.app.waitFor([&] { return QFile::exists(scripts + "/a;b"); }, bound));
    QVERIFY(!QFile::exists(scripts + "/pwned"));
    const QString journal = rig.app.logText("scripts.log");
    QVERIFY(journal.contains(QStringLiteral("Запуск программы \"/usr/bin/touch %1/pwned; echo\": "
                                            "не запущена")
                                 .arg(scripts)));
    QVERIFY(journal.contains(
        QStringLiteral("Запуск программы \"/usr/bin/touch\" \"%1/a;b\": запущена, pid ")
            .arg(scripts)));
    QVERIFY(rig.stop());
}

// The backup carries the scenario in use; restored onto another server it
// is stored and runs there.
void TestScenarioRun::restoreRunsTheScenario()
{
    Peer peer;
    QByteArray blob;
    {
        ServerRig source(false);
        QVERIFY(source.start());
        source.send(
            configCanal,
            message(scriptCode, upload, qCompress(reporting(peer, "tell('running');\n").toUtf8())));
        Scenario scenario;
        QVERIFY(takeScenario(source, scenario));
        QVERIFY(peer.waitFor("running"));
        source.send(configCanal, message(backup));
        QByteArray reply;
        qint8 code = 0;
        QVERIFY(source.take(configCanal, backup, reply));
        QVERIFY(LocalCanalClient::readMessage(reply, code, blob));
        QVERIFY(source.stop());
    }
    ServerRig target(false);
    QVERIFY(target.start());
    peer.received.clear();
    target.send(configCanal, message(restore, blob));
    QVERIFY(peer.waitFor("running"));
    QCOMPARE(readFile(target.basePath(Paths::scenario)),
             reporting(peer, "tell('running');\n").toUtf8().replace("\n", "\r\n"));
    QVERIFY(target.stop());
}

// A scenario's message goes out through the server's bot, to any chat, at
// the Bot API (the fake one on loopback, trusted through the installation's
// authority file).
void TestScenarioRun::telegramMessageReachesBotApi()
{
    QTemporaryDir certificates;
    TestCertificates authority(certificates.path());
    QVERIFY(authority.create());
    FakeBotApi api;
    QVERIFY(api.start(authority.serverCertificate(), authority.serverKey()));
    ServerRig rig(false);
    {
        QSettings installation(rig.basePath("/installation.ini"), QSettings::IniFormat);
        installation.setValue("Telegram/ApiUrl", api.url());
        installation.setValue("Tls/CaFile", authority.caFile());
    }
    QVERIFY(rig.start());
    rig.send(configCanal, message(telegramCode, setBot, true, api.service().token, false, QString(),
                                  qint16(0), QString(), QString()));
    QVERIFY(rig.app.waitFor([&] { return api.callCount("getMe") > 0; }, bound));
    rig.send(configCanal,
             message(scriptCode, upload,
                     qCompress("orvik.telegramSendMessage(987654321012, 'Тревога: зона 5');")));
    QVERIFY(rig.app.waitFor([&] { return api.callCount("sendMessage") > 0; }, bound));
    const FakeBotApiCall call = api.calls("sendMessage").first();
    QCOMPARE(call.tokenPath, "bot" + QString::fromLatin1(api.service().token));
    QCOMPARE(call.fields.value("chat_id").toVariant().toLongLong(), Q_INT64_C(987654321012));
    QCOMPARE(call.fields.value("text").toString(), QStringLiteral("Тревога: зона 5"));
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestScenarioRun)
#include "tst_scenariorun.moc"
