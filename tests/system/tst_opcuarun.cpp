// The real server's OPC UA front beside the panel simulator, with open62541's
// own client on loopback: the address space within the hidden and no-control
// sets, states, ADC values and counters read and followed, methods that
// reach the panel and change its state, what clients may not do, the login,
// and configuration command 22 moving, stopping and starting the server
// with its pushes to the configuration clients.
#include "core/Paths.h"
#include "settings/OpcUaSettings.h"
#include "tests/support/FreePort.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/PanelCommands.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fixtures/FixtureImage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <open62541/client_highlevel.h>

#include <algorithm>
#include <functional>

namespace {

constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr qint8 setPanelConfig = 6;
constexpr qint8 setDescriptions = 7;
constexpr qint8 restore = 19;
constexpr qint8 backup = 20;
constexpr qint8 opcuaCode = 22;

// Sub-commands of command 22.
constexpr qint8 getState = 1;
constexpr qint8 state = 2;
constexpr qint8 set = 4;
constexpr qint8 get = 5;
constexpr qint8 settingsSub = 6;
constexpr qint8 monitor = 7;
constexpr qint8 logLine = 8;

// The panel's zone state registers as the simulator serves them.
constexpr int zoneRegister = 39999;

// Switched on and off again through command 22 by the cycle test. Each
// start builds a whole server, which under the sanitizers' full stack
// traces takes seconds; the hundred cycles of the front alone are shown
// without the server binary.
constexpr int cycles = 10;

template <typename... Fields> QByteArray message(qint8 code, const Fields &...fields)
{
    return LocalCanalClient::message(code, fields...);
}

QByteArray opcuaMessage(qint8 sub, const QByteArray &rest = QByteArray())
{
    return message(opcuaCode, sub) + rest;
}

QVariant byte(int value)
{
    return QVariant::fromValue<uchar>(uchar(value));
}

// The text of a message (22, sub, text).
QString textOf(const QByteArray &payload)
{
    qint8 code = 0;
    qint8 sub = 0;
    QString text;
    LocalCanalClient::readMessage(payload, code, sub, text);
    return text;
}

bool exists(const UaTestClient &client, const QString &path)
{
    const UA_NodeId id = client.resolve(path);
    return !UA_NodeId_isNull(&id);
}

int entriesOf(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

// The server beside the panel simulator with its OPC UA front on. Hidden:
// zone 2, so partition 1 too, and relay 2; zone 5 is shown without control,
// so partition 2 takes no commands.
struct OpcUaRig {
    explicit OpcUaRig(bool overTcp = false) : rig(overTcp)
    {
        settings.on = true;
        settings.port = qint16(FreePort::tcp());
        settings.hiddenZones = {2};
        settings.noControlZones = {5};
        settings.hiddenRelays = {2};
    }

    quint16 port() const { return quint16(settings.port); }

    bool start()
    {
        QDir().mkpath(rig.basePath("/Base"));
        QFile opcua(rig.basePath(Paths::opcua));
        if (!opcua.open(QIODevice::WriteOnly) || opcua.write(settings.toBytes()) <= 0)
            return false;
        opcua.close();
        return rig.start();
    }

    // Connects once the server listens, which it does a moment after the
    // configuration canal; the start of the front's thread is slow on a busy
    // machine with the sanitizers (seen past a minute with every core
    // loaded), so the bound is a wide one. A front that never listens says
    // why in the server's journals, shown with the failure.
    bool connect(UaTestClient &client, const QString &user = QString(),
                 const QString &password = QString())
    {
        const bool connected = rig.app.waitFor(
            [&] {
                const UA_StatusCode status = user.isEmpty()
                                                 ? client.connect(port())
                                                 : client.connect(port(), user, password);
                return status == UA_STATUSCODE_GOOD;
            },
            6 * bound);
        if (!connected)
            qWarning("no OPC UA session on port %u; Critical.log:\n%s", port(),
                     qPrintable(rig.app.logText(QStringLiteral("Critical.log"))));
        return connected;
    }

    // Runs the event loop (the simulator lives in it) and the client's
    // subscriptions in turn until the condition holds.
    bool follow(UaTestClient &client, const std::function<bool()> &condition)
    {
        return rig.app.waitFor(
            [&] {
                client.pump(20);
                return condition();
            },
            bound);
    }

    // The next message of command 22 with this sub-command on the main or
    // the other client; those of other sub-commands before it are passed
    // over.
    bool take(qint8 sub, QByteArray &payload, bool other = false, int timeoutMs = bound)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            const int left = int(qMax<qint64>(1, timeoutMs - waited.elapsed()));
            const bool taken = other ? rig.takeOther(configCanal, opcuaCode, payload, left)
                                     : rig.take(configCanal, opcuaCode, payload, left);
            if (!taken)
                return false;
            if (payload.size() >= 2 && qint8(payload.at(1)) == sub)
                return true;
        }
        return false;
    }

    bool takeState(bool running, bool other = false)
    {
        QByteArray payload;
        // A start of the front's thread under the sanitizers on a busy machine
        // takes seconds.
        return take(state, payload, other, 3 * bound) &&
               payload == message(opcuaCode, state, true, running);
    }

    // Asks until the server says whether it runs as expected; a start of the
    // front's thread takes as long as it does for takeState. A front that
    // does not come says why in the server's journals, shown with the
    // failure.
    bool waitRunning(bool running)
    {
        const bool reached = rig.app.waitFor(
            [&] {
                rig.send(configCanal, opcuaMessage(getState));
                QByteArray reply;
                return take(state, reply, false, 1000) &&
                       reply == message(opcuaCode, state, true, running);
            },
            3 * bound);
        if (!reached)
            qWarning("the front is not %s; Critical.log:\n%s", running ? "running" : "stopped",
                     qPrintable(rig.app.logText(QStringLiteral("Critical.log"))));
        return reached;
    }

    OpcUaSettings settings;
    ServerRig rig;
};

void addChannels()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}

} // namespace

class TestOpcUaRun : public QObject {
    Q_OBJECT
private slots:
    void clientSeesAndControlsThePanel();
    void newPanelConfigurationChangesTheFilter();
    void refusedCommandsAnswerBad_data();
    void refusedCommandsAnswerBad();
    void loginWithPassword();
    void settingsCommand_data() { addChannels(); }
    void settingsCommand();
    void restoreRestartsTheFront();
    void stopStartCycles();
};

void TestOpcUaRun::clientSeesAndControlsThePanel()
{
    OpcUaRig opcua;
    PanelModel &panel = opcua.rig.panel.model();
    panel.setZoneState(3, 24);
    panel.setZoneState(7, 109);
    panel.setRelay(1, true);
    // 8.8 fixed point: twelve and a half.
    panel.setAdc(6, 0x0C80);
    panel.setCounter(5, 1234);
    QVERIFY(opcua.start());
    UaTestClient client;
    QVERIFY(opcua.connect(client));

    for (const char *folder : {"Parts", "Sensors", "Relays"})
        QCOMPARE(client.typeName(QString::fromLatin1(folder)), QStringLiteral("FolderType"));
    for (const char *shown :
         {"Sensors/Sensor001", "Sensors/Sensor003", "Sensors/Sensor005", "Sensors/Sensor512",
          "Parts/Part02", "Parts/Part03", "Parts/Part64", "Relays/Relay001", "Relays/Relay255"})
        QVERIFY2(exists(client, QString::fromLatin1(shown)), shown);
    for (const char *hidden : {"Sensors/Sensor002", "Parts/Part01", "Relays/Relay002"})
        QVERIFY2(!exists(client, QString::fromLatin1(hidden)), hidden);
    QCOMPARE(client.typeName(QStringLiteral("Sensors/Sensor005")),
             QStringLiteral("OrvikSensorCounter"));
    QCOMPARE(client.typeName(QStringLiteral("Sensors/Sensor006")),
             QStringLiteral("OrvikSensorADC"));

    // What the server reads from the panel after its start reaches the
    // objects.
    QVERIFY(opcua.rig.app.waitFor(
        [&] {
            return client.read(QStringLiteral("Sensors/Sensor003/state")) == byte(24) &&
                   client.read(QStringLiteral("Sensors/Sensor007/state")) == byte(109) &&
                   client.read(QStringLiteral("Relays/Relay001/state")) == QVariant(true) &&
                   client.read(QStringLiteral("Sensors/Sensor006/ADC")) == QVariant(12.5) &&
                   client.read(QStringLiteral("Sensors/Sensor005/counter")) ==
                       QVariant(qulonglong(1234));
        },
        bound));
    QCOMPARE(client.read(QStringLiteral("Sensors/Sensor003/isGuard")), QVariant(true));

    QList<QVariant> zoneStates;
    QList<QVariant> partStates;
    QList<QVariant> readings;
    QList<QVariant> counts;
    QVERIFY(client.subscribe(QStringLiteral("Sensors/Sensor001/state"), &zoneStates));
    QVERIFY(client.subscribe(QStringLiteral("Parts/Part03/state"), &partStates));
    QVERIFY(client.subscribe(QStringLiteral("Sensors/Sensor006/ADC"), &readings));
    QVERIFY(client.subscribe(QStringLiteral("Sensors/Sensor005/counter"), &counts));

    // Refused first, and answered so: without control, a partition holding
    // such a zone. The allowed ones after them must be all the panel sees.
    QCOMPARE(client.call(QStringLiteral("Sensors/Sensor005"), QStringLiteral("arm")),
             UA_STATUSCODE_BADUSERACCESSDENIED);
    QCOMPARE(client.call(QStringLiteral("Parts/Part02"), QStringLiteral("disarm")),
             UA_STATUSCODE_BADUSERACCESSDENIED);
    QCOMPARE(client.call(QStringLiteral("Sensors/Sensor001"), QStringLiteral("arm")),
             UA_STATUSCODE_GOOD);
    QCOMPARE(client.call(QStringLiteral("Parts/Part03"), QStringLiteral("arm")),
             UA_STATUSCODE_GOOD);
    QCOMPARE(client.call(QStringLiteral("Relays/Relay001"), QStringLiteral("turnOff")),
             UA_STATUSCODE_GOOD);
    QCOMPARE(client.call(QStringLiteral("Relays/Relay255"), QStringLiteral("turnOn")),
             UA_STATUSCODE_GOOD);
    QStringList expected{PanelCommands::zone(1, 24), PanelCommands::partition(3, 24),
                         PanelCommands::relay(1, false), PanelCommands::relay(255, true)};
    std::sort(expected.begin(), expected.end());
    QVERIFY(opcua.rig.app.waitFor([&] { return PanelCommands::taken(opcua.rig.panel).size() >= 4; },
                                  bound));
    QCOMPARE(PanelCommands::taken(opcua.rig.panel), expected);

    // What the commands did to the panel, and new readings, come back.
    panel.setAdc(6, 0x0D40);
    panel.setCounter(5, 2000);
    QVERIFY(opcua.follow(client, [&] {
        return zoneStates.contains(byte(24)) && partStates.contains(byte(24)) &&
               readings.contains(QVariant(13.25)) && counts.contains(QVariant(qulonglong(2000)));
    }));
    QCOMPARE(client.read(QStringLiteral("Relays/Relay001/state")), QVariant(false));
    QTRY_COMPARE_WITH_TIMEOUT(client.read(QStringLiteral("Relays/Relay255/state")), QVariant(true),
                              bound);

    // Nothing in the address space is the client's to change.
    UA_Variant value;
    UA_Byte armed = 109;
    UA_Variant_setScalar(&value, &armed, &UA_TYPES[UA_TYPES_BYTE]);
    QVERIFY(UA_Client_writeValueAttribute(client.handle(),
                                          client.resolve(QStringLiteral("Sensors/Sensor001/state")),
                                          &value) != UA_STATUSCODE_GOOD);
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    QVERIFY(UA_Client_addVariableNode(client.handle(), UA_NODEID_NUMERIC(1, 0),
                                      client.resolve(QStringLiteral("Sensors")),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, const_cast<char *>("Intruder")),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE),
                                      attributes, nullptr) != UA_STATUSCODE_GOOD);
    QVERIFY(UA_Client_deleteNode(client.handle(), client.resolve(QStringLiteral("Parts/Part03")),
                                 true) != UA_STATUSCODE_GOOD);
    QCOMPARE(client.read(QStringLiteral("Sensors/Sensor001/state")), byte(24));
    QVERIFY(!exists(client, QStringLiteral("Sensors/Intruder")));
    QVERIFY(exists(client, QStringLiteral("Parts/Part03")));
    QCOMPARE(PanelCommands::taken(opcua.rig.panel), expected);

    // New descriptions reach the objects as they are.
    opcua.rig.send(configCanal,
                   message(setDescriptions, QStringList{"Вход", "Склад"}, QStringList{"Сирена"},
                           QStringList{"", "", "Цех"}, QStringList()));
    QVERIFY(opcua.rig.app.waitFor(
        [&] {
            return client.read(QStringLiteral("Sensors/Sensor001/description")) ==
                       QVariant(QStringLiteral("Вход")) &&
                   client.read(QStringLiteral("Relays/Relay001/description")) ==
                       QVariant(QStringLiteral("Сирена")) &&
                   client.read(QStringLiteral("Parts/Part03/description")) ==
                       QVariant(QStringLiteral("Цех"));
        },
        bound));
    client.disconnect();
    QVERIFY(opcua.rig.stop());
}

// Zone 5, without control, moves from partition 2 to partition 3 by an
// upload: partition 3 takes no more commands at once and partition 2 takes
// them again, while the objects stay until the front is started anew.
void TestOpcUaRun::newPanelConfigurationChangesTheFilter()
{
    OpcUaRig opcua;
    QVERIFY(opcua.start());
    UaTestClient client;
    QVERIFY(opcua.connect(client));
    QByteArray image = FixtureImage().image();
    // The zone's entry: device, number, partition, its high byte, type.
    image[507 + 5 * 5 + 2] = char(3);
    opcua.rig.send(configCanal, message(setPanelConfig, FixtureImage::configWith(image)));
    QByteArray reply;
    QVERIFY(opcua.rig.take(configCanal, setPanelConfig, reply));
    QCOMPARE(reply, message(setPanelConfig, true));
    // Commands wait for the link, which the upload restarts, to be back.
    const int reads = opcua.rig.panel.log().count(3, zoneRegister + 1);
    QVERIFY(opcua.rig.app.waitFor(
        [&] { return opcua.rig.panel.log().count(3, zoneRegister + 1) > reads; }, bound));

    QCOMPARE(client.call(QStringLiteral("Parts/Part03"), QStringLiteral("arm")),
             UA_STATUSCODE_BADUSERACCESSDENIED);
    QCOMPARE(client.call(QStringLiteral("Parts/Part02"), QStringLiteral("arm")),
             UA_STATUSCODE_GOOD);
    const QStringList expected{PanelCommands::partition(2, 24)};
    QVERIFY(opcua.rig.app.waitFor([&] { return !PanelCommands::taken(opcua.rig.panel).isEmpty(); },
                                  bound));
    QCOMPARE(PanelCommands::taken(opcua.rig.panel), expected);
    QVERIFY(exists(client, QStringLiteral("Parts/Part03")));
    client.disconnect();
    QVERIFY(opcua.rig.stop());
}

void TestOpcUaRun::refusedCommandsAnswerBad_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("method");
    QTest::addColumn<uint>("status");

    const uint denied = UA_STATUSCODE_BADUSERACCESSDENIED;
    const uint outOfRange = UA_STATUSCODE_BADOUTOFRANGE;
    QTest::newRow("arm a zone without control") << "Sensors/Sensor005"
                                                << "arm" << denied;
    QTest::newRow("partition holding a zone without control") << "Parts/Part02"
                                                              << "arm" << denied;
    QTest::newRow("zone past the panel's count") << "Sensors/Sensor100"
                                                 << "arm" << outOfRange;
    QTest::newRow("partition past the panel's count") << "Parts/Part64"
                                                      << "arm" << outOfRange;
}

// The panel says it has 50 zones and 10 partitions, fewer than its
// configuration holds (zone 100, partition 64): a command the server would drop is answered with a
// bad status and never written to the panel, while one it takes is
// answered Good and written.
void TestOpcUaRun::refusedCommandsAnswerBad()
{
    QFETCH(QString, object);
    QFETCH(QString, method);
    QFETCH(uint, status);

    OpcUaRig opcua;
    PanelModel &panel = opcua.rig.panel.model();
    panel.setCounts(255, 50, 10);
    panel.setZoneState(3, 24);
    QVERIFY(opcua.start());
    UaTestClient client;
    QVERIFY(opcua.connect(client));
    // The state read after the counts: the link takes commands from here on.
    QVERIFY(opcua.rig.app.waitFor(
        [&] { return client.read(QStringLiteral("Sensors/Sensor003/state")) == byte(24); }, bound));

    QCOMPARE(client.call(object, method), status);
    QCOMPARE(client.call(QStringLiteral("Sensors/Sensor001"), QStringLiteral("arm")),
             UA_STATUSCODE_GOOD);
    QVERIFY(opcua.rig.app.waitFor([&] { return !PanelCommands::taken(opcua.rig.panel).isEmpty(); },
                                  bound));
    QCOMPARE(PanelCommands::taken(opcua.rig.panel), QStringList{PanelCommands::zone(1, 24)});
    client.disconnect();
    QVERIFY(opcua.rig.stop());
}

// With a user set, only its password opens a session; the password shows in
// no log of the server.
void TestOpcUaRun::loginWithPassword()
{
    OpcUaRig opcua;
    opcua.settings.user = QStringLiteral("оператор");
    opcua.settings.password = QStringLiteral("секрет-42");
    QVERIFY(opcua.start());
    UaTestClient right;
    QVERIFY(opcua.connect(right, opcua.settings.user, opcua.settings.password));
    QVERIFY(exists(right, QStringLiteral("Sensors/Sensor001")));

    UaTestClient anonymous;
    QVERIFY(anonymous.connect(opcua.port()) != UA_STATUSCODE_GOOD);
    UaTestClient wrong;
    QVERIFY(wrong.connect(opcua.port(), opcua.settings.user, QStringLiteral("секрет-43")) !=
            UA_STATUSCODE_GOOD);
    UaTestClient stranger;
    QVERIFY(stranger.connect(opcua.port(), QStringLiteral("admin"), opcua.settings.password) !=
            UA_STATUSCODE_GOOD);
    right.disconnect();
    QVERIFY(opcua.rig.stop());
    const QDir logs(opcua.rig.app.logPath(QString()));
    for (const QString &name : logs.entryList(QDir::Files))
        QVERIFY2(!opcua.rig.app.logText(name).contains(opcua.settings.password), qPrintable(name));
    QVERIFY(!opcua.rig.app.standardError().contains(opcua.settings.password));
}

// Command 22 moves the server to a new port: every configuration client gets
// the record and hears the server stop and start; the log subscriber alone
// hears a client come.
void TestOpcUaRun::settingsCommand()
{
    QFETCH(bool, overTcp);
    OpcUaRig opcua(overTcp);
    const quint16 firstPort = opcua.port();
    QVERIFY(opcua.start());
    QVERIFY(opcua.rig.connectOther());
    QVERIFY(opcua.waitRunning(true));

    QByteArray reply;
    opcua.rig.send(configCanal, opcuaMessage(get));
    QVERIFY(opcua.take(settingsSub, reply));
    QCOMPARE(reply, opcuaMessage(settingsSub, opcua.settings.toBytes()));

    opcua.rig.send(configCanal, message(opcuaCode, monitor, true));
    OpcUaSettings moved = opcua.settings;
    moved.port = qint16(FreePort::tcp());
    moved.hiddenRelays.clear();
    opcua.rig.send(configCanal, opcuaMessage(set, moved.toBytes()));
    const QByteArray settings = opcuaMessage(settingsSub, moved.toBytes());
    for (bool other : {false, true}) {
        QVERIFY(opcua.take(settingsSub, reply, other));
        QCOMPARE(reply, settings);
        QVERIFY(opcua.takeState(false, other));
        QVERIFY(opcua.takeState(true, other));
    }
    QFile stored(opcua.rig.basePath(Paths::opcua));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), moved.toBytes());

    UaTestClient old;
    QVERIFY(old.connect(firstPort) != UA_STATUSCODE_GOOD);
    opcua.settings = moved;
    UaTestClient client(QStringLiteral("Пульт %1"));
    QVERIFY(opcua.connect(client));
    QVERIFY(exists(client, QStringLiteral("Relays/Relay002")));
    QVERIFY(opcua.rig.app.waitFor(
        [&] {
            if (!opcua.take(logLine, reply, false, 1000))
                return false;
            const QString line = textOf(reply);
            return line.contains(QLatin1String(" Connected 127.0.0.1:")) &&
                   line.endsWith(QStringLiteral(", Пульт %1"));
        },
        bound));

    // The other client never asked for the log: the answer to its own
    // request is the next command 22 message it gets.
    if (overTcp)
        opcua.rig.local.sendFrame(configCanal, opcuaMessage(getState));
    else
        opcua.rig.tcp.sendSealed(configCanal, opcuaMessage(getState));
    QVERIFY(opcua.rig.takeOther(configCanal, opcuaCode, reply));
    QCOMPARE(reply, message(opcuaCode, state, true, true));
    client.disconnect();
    QVERIFY(opcua.rig.stop());
}

// A restore brings back the front's settings and starts it anew with them;
// the channel servers' restart drops the tool, who connects again.
void TestOpcUaRun::restoreRestartsTheFront()
{
    OpcUaRig opcua;
    const OpcUaSettings first = opcua.settings;
    QVERIFY(opcua.start());
    QVERIFY(opcua.waitRunning(true));
    opcua.rig.send(configCanal, message(backup));
    QByteArray reply;
    QVERIFY(opcua.rig.take(configCanal, backup, reply));
    qint8 code = 0;
    QByteArray blob;
    QVERIFY(LocalCanalClient::readMessage(reply, code, blob));

    // Whatever command 22 sent before is passed over.
    opcua.rig.send(configCanal, opcuaMessage(get));
    QVERIFY(opcua.take(settingsSub, reply));

    OpcUaSettings moved = first;
    moved.port = qint16(FreePort::tcp());
    opcua.rig.send(configCanal, opcuaMessage(set, moved.toBytes()));
    QVERIFY(opcua.takeState(false));
    QVERIFY(opcua.takeState(true));
    opcua.rig.send(configCanal, message(restore, blob));
    QVERIFY(opcua.rig.local.waitForDisconnected(bound));

    UaTestClient client;
    QVERIFY(opcua.connect(client));
    UaTestClient moving;
    QVERIFY(moving.connect(quint16(moved.port)) != UA_STATUSCODE_GOOD);
    QVERIFY(opcua.rig.connectLocal(opcua.rig.local));
    opcua.rig.send(configCanal, opcuaMessage(get));
    QVERIFY(opcua.take(settingsSub, reply));
    QCOMPARE(reply, opcuaMessage(settingsSub, first.toBytes()));
    client.disconnect();
    QVERIFY(opcua.rig.stop());
}

// Command 22 switches the front off and on again and again: no port, thread
// or descriptor of the server stays behind.
void TestOpcUaRun::stopStartCycles()
{
    OpcUaRig opcua;
    OpcUaSettings off = opcua.settings;
    off.on = false;
    opcua.settings = off;
    QVERIFY(opcua.start());
    const QString process = QStringLiteral("/proc/%1/").arg(opcua.rig.app.pid());
    // Whatever the server starts by itself at the beginning has started.
    QVERIFY(opcua.rig.app.waitFor(
        [&] { return opcua.rig.panel.log().count(3, zoneRegister + 1) > 0; }, bound));
    const int threads = entriesOf(process + "task");
    const int descriptors = entriesOf(process + "fd");

    OpcUaSettings on = off;
    on.on = true;
    QElapsedTimer timer;
    timer.start();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        opcua.rig.send(configCanal, opcuaMessage(set, on.toBytes()));
        QVERIFY2(opcua.takeState(true), qPrintable(QString::number(cycle)));
        if (cycle % 10 == 0) {
            UaTestClient client;
            QCOMPARE(client.connect(opcua.port()), UA_STATUSCODE_GOOD);
        }
        opcua.rig.send(configCanal, opcuaMessage(set, off.toBytes()));
        QVERIFY2(opcua.takeState(false), qPrintable(QString::number(cycle)));
        QVERIFY2(FreePort::ipv4Free(opcua.port()), qPrintable(QString::number(cycle)));
    }
    qInfo("%d stops and starts through command 22 in %lld ms", cycles, timer.elapsed());

    QVERIFY(opcua.rig.app.waitFor(
        [&] {
            return entriesOf(process + "task") == threads &&
                   entriesOf(process + "fd") == descriptors;
        },
        bound));
    QVERIFY(opcua.rig.stop());
}

QTEST_GUILESS_MAIN(TestOpcUaRun)
#include "tst_opcuarun.moc"
