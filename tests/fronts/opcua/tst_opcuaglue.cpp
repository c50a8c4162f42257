// The OPC UA front joined to the panel: what a new server is filled with and
// in which order, the commands of clients that reach the panel and those
// that do not, the panel's changes and new descriptions on their way to the
// objects, and the server's log, clients and running state as lines for the
// configuration clients. The fill and the command filter are also shown on
// a real server with a real client.
#include "core/SystemClock.h"
#include "fronts/opcua/OPCUA.h"
#include "fronts/opcua/OpcUaGlue.h"
#include "panel/link/C2000PP.h"
#include "panel/model/AdcConversion.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/StateC2000PP.h"
#include "settings/OpcUaSettings.h"
#include "tests/support/FreePort.h"
#include "tests/support/UaTestClient.h"

#include <QRegularExpression>
#include <QStringList>
#include <QtTest>

#include <functional>

namespace {

// How long a QTRY wait lets the real server pass a change, a client line or a stop through its own
// thread before the check fails.
constexpr int waitMs = 10000;
// A server builds its whole standard address space first, which takes a
// while on a busy machine.
constexpr int startWaitMs = 30000;

// One zone as written into the image: nSh is its number and also picks its place in the image,
// part is its partition and type the byte stored as its type.
struct Zone {
    quint16 nSh;
    quint8 part;
    quint8 type;
};

// The panel of these tests. Partition 1: zone 1, zone 2 (ADC), zone 3
// (counter); partition 2: zones 4 and 5 (hidden); partition 3: zone 6 (ADC of
// type 8) and zone 7 (without control); partition 4: zone 8. Relays 1, 4 and
// 9 (hidden).
const QList<Zone> zones{{1, 1, 4}, {2, 1, 6}, {3, 1, 7}, {4, 2, 4},
                        {5, 2, 4}, {6, 3, 8}, {7, 3, 4}, {8, 4, 4}};
// Relays the image marks as present; relay 9 is hidden later by the rig's settings, not here.
const QList<quint8> relays{1, 4, 9};

// An image as the panel delivers it: unused entries 0xFF, a zone entry
// (device, number, partition, partition high byte, type) at 507 + 5 nSh, a
// relay (two bytes) at 3070 + 2 nRl, a partition's number at 4094 + 2 nPart.
ConfigC2000PP panel(const QList<Zone> &panelZones)
{
    // A fresh configuration built byte by byte and returned by value, so each call gives a panel
    // of its own.
    ConfigC2000PP config;
    // Every byte starts as 0xFF, so any zone, relay or partition not written below stays unused in
    // the decoded configuration.
    config.image = QByteArray(ConfigC2000PP::imageSize, char(0xFF));
    // Each partition that holds a zone is collected once, so only those partitions get a table
    // entry below; repeats collapse in the set.
    QSet<quint8> parts;
    for (const Zone &zone : panelZones) {
        // For zone 2 the base is 507 + 10 = 517, so bytes 517 to 521 hold device 1, number 2,
        // partition 1, high byte 0 and type 6.
        const int base = 507 + 5 * zone.nSh;
        config.image[base] = char(1);
        config.image[base + 1] = char(zone.nSh);
        config.image[base + 2] = char(zone.part);
        config.image[base + 3] = char(0);
        config.image[base + 4] = char(zone.type);
        parts.insert(zone.part);
    }
    for (quint8 nRl : relays) {
        // Relay 4 writes bytes 3078 and 3079, both set to 1.
        config.image[3070 + 2 * nRl] = char(1);
        config.image[3071 + 2 * nRl] = char(1);
    }
    for (quint8 nPart : parts) {
        // Partition 3 lands at byte 4100 with its number and at 4101 with 0.
        config.image[4094 + 2 * nPart] = char(nPart);
        config.image[4095 + 2 * nPart] = char(0);
    }
    // Decoded only after every write, so the zones, relays and partitions it finds reflect the
    // whole image.
    config.decode();
    // Name vectors are indexed from zero: index 0 names zone 1 and index 5 zone 6, which is why
    // the fill shows "Вход" on zone 1 and "Склад" on zone 6; every other entry stays an empty
    // string.
    QVector<QString> zoneNames(ConfigC2000PP::zoneCount);
    zoneNames[0] = QStringLiteral("Вход");
    zoneNames[5] = QStringLiteral("Склад");
    QVector<QString> relayNames(ConfigC2000PP::relayCount);
    // Index 3 is relay 4, so "Насос" appears on relay 4 and relay 1 has no name.
    relayNames[3] = QStringLiteral("Насос");
    QVector<QString> partNames(ConfigC2000PP::partCount);
    partNames[0] = QStringLiteral("Офис");
    // Descriptions are set after decoding; the fourth argument is left empty.
    config.setDescriptions(zoneNames, relayNames, partNames, {});
    return config;
}

// 8.8 fixed point: twelve and a half.
constexpr qint16 rawAdc = 0x0C80;

// The panel link as the glue sees it: down, or up with the panel identified
// and these counts read.
class PanelLink : public C2000PP {
public:
    using C2000PP::C2000PP;

    // Puts the link into the connected state with the given zone and partition counts and
    // announces it through commandScopeChanged, which the glue answers with a new command scope;
    // lower counts make the higher numbers out of range.
    void identified(quint16 zones, quint16 parts)
    {
        deviceState = QModbusDevice::ConnectedState;
        // Firmware that takes partition commands as such.
        version = 300;
        eventRegs = 8;
        zoneCount = zones;
        partCount = parts;
        emit commandScopeChanged();
    }

    // Marks the link unconnected and signals it, so the next scope answers commands as unavailable
    // unless they are denied anyway.
    void down()
    {
        deviceState = QModbusDevice::UnconnectedState;
        emit commandScopeChanged();
    }
};

// The glue with its inputs as the program holds them, and every signal it
// emits on the front written down as a line.
class GlueRig {
public:
    // Members are built in declaration order: clock before front and link, link before the
    // reference bound to link.config, and front, settings, link and state before the glue, which
    // is handed all four.
    GlueRig() : front(clock), config(link.config), glue(front, settings, link, state)
    {
        // Writes through the reference into the link's own configuration, the one the glue reads.
        config = panel(zones);
        // Full counts, so in the default rig only the configuration and the settings limit which
        // numbers are taken.
        link.identified(ConfigC2000PP::zoneCount, ConfigC2000PP::partCount);
        settings.on = true;
        // A port free at this moment, so a real server in the later tests can bind it; fillOrder
        // expects this same value in its setPort line.
        settings.port = qint16(FreePort::tcp());
        // Hidden zone 5 also keeps back partition 2, which holds it; zone 7 without control denies
        // partition 3; hidden relay 9 leaves relays 1 and 4.
        settings.hiddenZones = {5};
        settings.noControlZones = {7};
        settings.hiddenRelays = {9};
        // Partition 1 armed whole.
        for (quint16 nSh : {1, 2, 3})
            state.setShState(nSh, 24, &config);
        // Zone 4 alone gets 109, the code a disarm is sent as; zones 6 to 8 keep state 0, as their
        // sensorInit lines show.
        state.setShState(4, 109, &config);
        // Zone 2 gets both an ADC value and a counter; the fill sends only the ADC value, so
        // counter 99 never appears, while zone 3 has just its counter.
        state.setOneADC(2, rawAdc);
        state.setOneCounter(2, 99);
        state.setOneCounter(3, 12345);
        // Relay 4 on, which the fill reports as relay state 1.
        state.setRlState(4, true);
        // The recorders are connected before anything can make the glue emit, so the first fill is
        // seen whole.
        record();
        // Each command the glue lets through becomes one text line, so a test compares the whole
        // sequence, or its absence, as a string list.
        QObject::connect(&glue, &OpcUaGlue::zoneCommand, [this](ushort nSh, uchar code) {
            commands << QStringLiteral("zone %1 %2").arg(nSh).arg(code);
        });
        QObject::connect(&glue, &OpcUaGlue::partCommand, [this](uchar nPart, uchar code) {
            commands << QStringLiteral("part %1 %2").arg(nPart).arg(code);
        });
        QObject::connect(&glue, &OpcUaGlue::relayCommand, [this](uchar nRl, bool on) {
            commands << QStringLiteral("relay %1 %2").arg(nRl).arg(on ? "on" : "off");
        });
    }

    quint16 port() const { return quint16(settings.port); }

    // Starts the server through the glue and waits until it listens.
    bool start()
    {
        // restart reads the current settings, so a change made before this call, such as turning
        // the front off, takes effect here.
        glue.restart();
        // isRunning follows the front's isRunningChanged, which comes only once the server
        // listens; qWaitFor keeps the event loop turning meanwhile.
        return QTest::qWaitFor([&] { return glue.isRunning(); }, startWaitMs);
    }

    // The server's turns come from its own thread's event loop.
    SystemClock clock;
    // The front whose fill and update signals the glue emits, and whose client-side signals the
    // tests emit by hand to play a server.
    OPCUA front;
    OpcUaSettings settings;
    PanelLink link{clock};
    // Bound to link.config, so assigning a new panel here changes what both the link and the glue
    // see.
    ConfigC2000PP &config;
    StateC2000PP state{clock};
    OpcUaGlue glue;
    // What the glue asked of the front, in order.
    QStringList sent;
    // Commands passed on towards the panel, one line each in the order emitted; kept apart from
    // sent so command checks ignore the fill.
    QStringList commands;
    // The last command scope the glue gave the front.
    OpcUaCommandScope scope;

private:
    // Every recorder appends through here, so sent keeps the exact order of emission.
    void add(const QString &line) { sent << line; }

    // Connections made without a context object are direct, so each line is appended during the
    // emit itself and sent mirrors the order of the glue's calls.
    void record()
    {
        QObject::connect(&front, &OPCUA::start, [this] { add("start"); });
        QObject::connect(&front, &OPCUA::setPort,
                         [this](ushort port) { add(QStringLiteral("setPort %1").arg(port)); });
        QObject::connect(&front, &OPCUA::setAnonymousLoginAllowed, [this](bool allowed) {
            add(QStringLiteral("setAnonymousLoginAllowed %1").arg(allowed));
        });
        QObject::connect(&front, &OPCUA::addUser, [this](const QString &name, const QString &key) {
            add(QStringLiteral("addUser %1 %2").arg(name, key));
        });
        QObject::connect(&front, &OPCUA::sensorInit,
                         [this](ushort nSh, uchar type, uchar state, const QString &text) {
                             add(QStringLiteral("sensorInit %1 %2 %3 %4")
                                     .arg(nSh)
                                     .arg(type)
                                     .arg(state)
                                     .arg(text));
                         });
        QObject::connect(
            &front, &OPCUA::partInit, [this](uchar nPart, uchar state, const QString &text) {
                add(QStringLiteral("partInit %1 %2 %3").arg(nPart).arg(state).arg(text));
            });
        QObject::connect(
            &front, &OPCUA::relayInit, [this](uchar nRl, uchar state, const QString &text) {
                add(QStringLiteral("relayInit %1 %2 %3").arg(nRl).arg(state).arg(text));
            });
        recordUpdates();
        // The scope is kept so a test can ask it for verdicts afterwards; only the last one given
        // is held.
        QObject::connect(&front, &OPCUA::setCommandScope, [this](const OpcUaCommandScope &given) {
            scope = given;
            add("setCommandScope");
        });
    }

    void recordUpdates()
    {
        QObject::connect(&front, &OPCUA::setSensorState, [this](ushort nSh, uchar state) {
            add(QStringLiteral("setSensorState %1 %2").arg(nSh).arg(state));
        });
        QObject::connect(&front, &OPCUA::setPartState, [this](uchar nPart, uchar state) {
            add(QStringLiteral("setPartState %1 %2").arg(nPart).arg(state));
        });
        QObject::connect(&front, &OPCUA::setRelayState, [this](uchar nRl, uchar state) {
            add(QStringLiteral("setRelayState %1 %2").arg(nRl).arg(state));
        });
        QObject::connect(&front, &OPCUA::setSensorADC, [this](ushort nSh, double value) {
            // Doubles go through arg in its default format, which writes 12.5 and -3.25 as they
            // stand.
            add(QStringLiteral("setSensorADC %1 %2").arg(nSh).arg(value));
        });
        QObject::connect(&front, &OPCUA::setSensorCounter, [this](ushort nSh, qulonglong value) {
            // Counters are printed in full decimal, so a 48-bit value is not shortened.
            add(QStringLiteral("setSensorCounter %1 %2").arg(nSh).arg(value));
        });
        QObject::connect(&front, &OPCUA::setSensorDescription,
                         [this](ushort nSh, const QString &text) {
                             add(QStringLiteral("setSensorDescription %1 %2").arg(nSh).arg(text));
                         });
        QObject::connect(&front, &OPCUA::setPartDescription,
                         [this](uchar nPart, const QString &text) {
                             add(QStringLiteral("setPartDescription %1 %2").arg(nPart).arg(text));
                         });
        QObject::connect(&front, &OPCUA::setRelayDescription,
                         [this](uchar nRl, const QString &text) {
                             add(QStringLiteral("setRelayDescription %1 %2").arg(nRl).arg(text));
                         });
    }
};

using RigAction = std::function<void(GlueRig &)>;
using Verdict = OpcUaCommandScope::Verdict;

// Zone 5, hidden, moved into partition 1 by a new panel configuration.
void moveHiddenZone(GlueRig &rig)
{
    // Index 4 of the list is zone 5; its partition goes from 2 to 1, so partition 1 now holds a
    // hidden zone and partition 2 holds only zone 4.
    QList<Zone> moved = zones;
    moved[4].part = 1;
    rig.config = panel(moved);
    // The glue hears of the new configuration only through this call; the assignment alone sends
    // nothing.
    rig.glue.panelConfigChanged();
}

bool exists(const UaTestClient &client, const QString &path)
{
    // A path the server lacks resolves to the null node id, which is how hidden objects are shown
    // absent.
    const UA_NodeId id = client.resolve(path);
    return !UA_NodeId_isNull(&id);
}

// "[hh:mm:ss]" and then the rest as given.
bool stampedLine(const QString &line, const QString &rest)
{
    // Built once for all calls and anchored at the start of the line.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\]"));
    // The stamp "[hh:mm:ss]" is ten characters, so the rest begins at index 10: for
    // "[hh:mm:ss][Info] a" the rest is "[Info] a".
    return stamp.match(line).hasMatch() && line.mid(10) == rest;
}

} // namespace

// Lets RigAction and Verdict serve as QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(RigAction)
Q_DECLARE_METATYPE(OpcUaCommandScope::Verdict)

class TestOpcUaGlue : public QObject {
    Q_OBJECT

private slots:
    void fillOrder();
    void fillLogins_data();
    void fillLogins();
    void commandFilter_data();
    void commandFilter();
    void newPanelConfigurationChangesTheFilter();
    void commandScope_data();
    void commandScope();
    void commandScopeOnlyWhileOn();
    void updates_data();
    void updates();
    void serverLog_data();
    void serverLog();
    void clientsAndRunningState();
    void realServer();
    void restartOffStopsTheServer();
};

// Everything reaches the server in the order sent, so it listens only once
// its port, logins and every object are in place.
void TestOpcUaGlue::fillOrder()
{
    // No port is set here, so setPort carries the free port the rig chose.
    GlueRig rig;
    rig.settings.user = QStringLiteral("оператор");
    rig.settings.password = QStringLiteral("Пароль-1");
    // initOk makes the glue fill the front at once; the whole list below exists by the time emit
    // returns.
    emit rig.front.initOk();

    // The expected ADC line rests on this conversion giving exactly 12.5 for zone 2.
    const double adc = AdcConversion::convertShAdc(2, rawAdc, &rig.config);
    QCOMPARE(adc, 12.5);
    const QStringList expected{
        QStringLiteral("setPort %1").arg(rig.port()),
        "setAnonymousLoginAllowed 1",
        "addUser оператор Пароль-1",
        "sensorInit 1 4 24 Вход",
        // Both an ADC value and a counter: only the ADC value.
        "sensorInit 2 6 24 ",
        "setSensorADC 2 12.5",
        "sensorInit 3 7 24 ",
        "setSensorCounter 3 12345",
        "sensorInit 4 4 109 ",
        "sensorInit 6 8 0 Склад",
        "sensorInit 7 4 0 ",
        "sensorInit 8 4 0 ",
        // Partition 2 holds the hidden zone 5.
        "partInit 1 24 Офис",
        "partInit 3 0 ",
        "partInit 4 0 ",
        "relayInit 1 0 ",
        "relayInit 4 1 Насос",
        "setCommandScope",
        "start",
    };
    // Zone 5, partition 2 and relay 9 are absent; sensors come in rising number, then partitions,
    // then relays, then the scope, and start comes last.
    QCOMPARE(rig.sent, expected);
}

void TestOpcUaGlue::fillLogins_data()
{
    QTest::addColumn<bool>("anonymous");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("logins");

    // With an empty user no addUser line follows, whether anonymous login is allowed or not.
    QTest::newRow("anonymous only")
        << true << QString() << QStringList{"setAnonymousLoginAllowed 1"};
    QTest::newRow("no login at all")
        << false << QString() << QStringList{"setAnonymousLoginAllowed 0"};
    // A named user is added with the password as its second field.
    QTest::newRow("one user") << false << "оператор"
                              << QStringList{"setAnonymousLoginAllowed 0", "addUser оператор ключ"};
}

void TestOpcUaGlue::fillLogins()
{
    QFETCH(bool, anonymous);
    QFETCH(QString, user);
    QFETCH(QStringList, logins);

    GlueRig rig;
    // A fixed port makes the setPort line known in advance.
    rig.settings.port = 4841;
    rig.settings.anonymousAllowed = anonymous;
    rig.settings.user = user;
    rig.settings.password = QStringLiteral("ключ");
    emit rig.front.initOk();
    // Only the head of the list is compared: port, logins, then the first object, which shows the
    // logins are complete before any object is made.
    const QStringList expected =
        QStringList{"setPort 4841"} + logins + QStringList{"sensorInit 1 4 24 Вход"};
    QCOMPARE(rig.sent.mid(0, expected.size()), expected);
}

void TestOpcUaGlue::commandFilter_data()
{
    QTest::addColumn<RigAction>("call");
    QTest::addColumn<QString>("command");

    // Turns a pointer to one of the front's zone signals and a number into an action that emits it
    // on the rig's front, so each row plays one client call.
    const auto zone = [](void (OPCUA::*signal)(ushort), ushort nSh) {
        return RigAction([signal, nSh](GlueRig &rig) { emit(rig.front.*signal)(nSh); });
    };
    // The same for signals taking one uchar; the relay signals share that signature and reuse it.
    const auto part = [](void (OPCUA::*signal)(uchar), uchar nPart) {
        return RigAction([signal, nPart](GlueRig &rig) { emit(rig.front.*signal)(nPart); });
    };
    // Codes as rows expect them: arm 24, disarm 109, input on 111, input off 112, for zones and
    // partitions alike.
    QTest::newRow("zone arm") << zone(&OPCUA::sensorArm, 1) << "zone 1 24";
    QTest::newRow("zone disarm") << zone(&OPCUA::sensorDisarm, 4) << "zone 4 109";
    QTest::newRow("zone input on") << zone(&OPCUA::sensorControlOn, 2) << "zone 2 111";
    QTest::newRow("zone input off") << zone(&OPCUA::sensorControlOff, 8) << "zone 8 112";
    QTest::newRow("hidden zone") << zone(&OPCUA::sensorArm, 5) << QString();
    QTest::newRow("zone without control") << zone(&OPCUA::sensorArm, 7) << QString();
    QTest::newRow("zone without control, input off")
        << zone(&OPCUA::sensorControlOff, 7) << QString();
    // The panel link decides whether it knows a number; the glue only keeps
    // numbers no panel has away from its sets.
    QTest::newRow("zone the panel does not have") << zone(&OPCUA::sensorArm, 300) << "zone 300 24";
    // Zone 0 and zone 513 are dropped, while zone 300 passes, so only these ends are kept back on
    // range by the glue.
    QTest::newRow("zone 0") << zone(&OPCUA::sensorArm, 0) << QString();
    QTest::newRow("zone past the last") << zone(&OPCUA::sensorArm, 513) << QString();
    QTest::newRow("partition arm") << part(&OPCUA::partArm, 1) << "part 1 24";
    QTest::newRow("partition disarm") << part(&OPCUA::partDisarm, 4) << "part 4 109";
    QTest::newRow("partition input on") << part(&OPCUA::partControlOn, 1) << "part 1 111";
    QTest::newRow("partition input off") << part(&OPCUA::partControlOff, 1) << "part 1 112";
    QTest::newRow("partition with a hidden zone") << part(&OPCUA::partArm, 2) << QString();
    QTest::newRow("partition with a zone without control")
        << part(&OPCUA::partDisarm, 3) << QString();
    QTest::newRow("partition 0") << part(&OPCUA::partArm, 0) << QString();
    // Partition 65 and relay 0 are dropped in the same way, while relay 255 passes.
    QTest::newRow("partition past the last") << part(&OPCUA::partArm, 65) << QString();
    QTest::newRow("relay on") << part(&OPCUA::turnOn, 4) << "relay 4 on";
    QTest::newRow("relay off") << part(&OPCUA::turnOff, 255) << "relay 255 off";
    QTest::newRow("hidden relay") << part(&OPCUA::turnOn, 9) << QString();
    QTest::newRow("relay 0") << part(&OPCUA::turnOff, 0) << QString();
}

// The sets are those of the last fill.
void TestOpcUaGlue::commandFilter()
{
    QFETCH(RigAction, call);
    QFETCH(QString, command);

    // A fresh rig per row, so the sets come only from this row's own fill.
    GlueRig rig;
    emit rig.front.initOk();
    call(rig);
    // An empty expected command means the call must produce nothing at all.
    QCOMPARE(rig.commands, command.isEmpty() ? QStringList() : QStringList{command});
}

// Zone 5, hidden, moves into partition 1: partition 1 takes no more
// commands, at once, and partition 2 takes them again. The objects stay as
// they were until the front is started anew.
void TestOpcUaGlue::newPanelConfigurationChangesTheFilter()
{
    GlueRig rig;
    emit rig.front.initOk();
    // Before the change partition 1 passes and partition 2 is held back by hidden zone 5.
    emit rig.front.partArm(1);
    emit rig.front.partArm(2);
    QCOMPARE(rig.commands, QStringList{"part 1 24"});

    QList<Zone> moved = zones;
    moved[4].part = 1;
    rig.config = panel(moved);
    // Cleared so only what the configuration change sends is compared.
    rig.sent.clear();
    rig.glue.panelConfigChanged();
    // Only a new scope is sent; no object is added, removed or renamed.
    QCOMPARE(rig.sent, QStringList{"setCommandScope"});
    rig.commands.clear();
    // After the move the verdicts swap: partition 1 is held back and partition 2 passes.
    emit rig.front.partArm(1);
    emit rig.front.partArm(2);
    QCOMPARE(rig.commands, QStringList{"part 2 24"});
}

void TestOpcUaGlue::commandScope_data()
{
    QTest::addColumn<RigAction>("change");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("number");
    QTest::addColumn<Verdict>("verdict");

    // Three starting changes: none, the link down, or the link identified with 6 zones and 3
    // partitions.
    const RigAction none = [](GlueRig &) {};
    const RigAction down = [](GlueRig &rig) { rig.link.down(); };
    const RigAction fewer = [](GlueRig &rig) { rig.link.identified(6, 3); };
    QTest::newRow("zone") << none << "zone" << 1 << Verdict::Taken;
    QTest::newRow("hidden zone") << none << "zone" << 5 << Verdict::Denied;
    QTest::newRow("zone without control") << none << "zone" << 7 << Verdict::Denied;
    // Zone 300 is out of range even with full counts, because the configuration has no such zone;
    // the command filter above still passes it, the scope does not.
    QTest::newRow("zone the configuration lacks") << none << "zone" << 300 << Verdict::OutOfRange;
    // With 6 zones the panel's count ends before zone 8, yet zone 6 is still taken.
    QTest::newRow("zone past the panel's count") << fewer << "zone" << 8 << Verdict::OutOfRange;
    QTest::newRow("zone within a lower count") << fewer << "zone" << 6 << Verdict::Taken;
    QTest::newRow("zone, link down") << down << "zone" << 1 << Verdict::Unavailable;
    // A denied zone stays denied while the link is down, so a denial is given ahead of
    // unavailability.
    QTest::newRow("zone without control, link down") << down << "zone" << 7 << Verdict::Denied;
    // Going down and coming back with full counts restores the verdict.
    QTest::newRow("zone, link back") << RigAction([](GlueRig &rig) {
        rig.link.down();
        rig.link.identified(512, 64);
    }) << "zone" << 1 << Verdict::Taken;
    QTest::newRow("partition") << none << "part" << 1 << Verdict::Taken;
    QTest::newRow("partition with a hidden zone") << none << "part" << 2 << Verdict::Denied;
    QTest::newRow("partition with a zone without control")
        << none << "part" << 3 << Verdict::Denied;
    QTest::newRow("partition past the panel's count")
        << fewer << "part" << 4 << Verdict::OutOfRange;
    QTest::newRow("partition, link down") << down << "part" << 1 << Verdict::Unavailable;
    // These rows read the scope sent after panelConfigChanged, not the one from the fill.
    QTest::newRow("partition that gains a hidden zone")
        << RigAction(moveHiddenZone) << "part" << 1 << Verdict::Denied;
    QTest::newRow("partition that loses its hidden zone")
        << RigAction(moveHiddenZone) << "part" << 2 << Verdict::Taken;
    QTest::newRow("relay") << none << "relay" << 4 << Verdict::Taken;
    QTest::newRow("hidden relay") << none << "relay" << 9 << Verdict::Denied;
    QTest::newRow("relay the configuration lacks") << none << "relay" << 200 << Verdict::OutOfRange;
    QTest::newRow("relay, link down") << down << "relay" << 1 << Verdict::Unavailable;
}

// What the server is told of each command, from the fill on and after each
// change of the panel link or its configuration.
void TestOpcUaGlue::commandScope()
{
    QFETCH(RigAction, change);
    QFETCH(QString, kind);
    QFETCH(int, number);
    QFETCH(Verdict, verdict);

    GlueRig rig;
    emit rig.front.initOk();
    change(rig);
    // Picks the verdict for the kind, narrowing the number to the width that kind takes.
    const Verdict given = kind == QLatin1String("zone")   ? rig.scope.zone(quint16(number))
                          : kind == QLatin1String("part") ? rig.scope.part(quint8(number))
                                                          : rig.scope.relay(quint8(number));
    // Verdicts are compared as ints.
    QCOMPARE(int(given), int(verdict));
}

// Nothing but an unset scope, which takes no command, reaches a server
// before the glue has filled it.
void TestOpcUaGlue::commandScopeOnlyWhileOn()
{
    GlueRig rig;
    // With the front off and no initOk, neither the link's scope signal nor a new configuration
    // may reach the front.
    rig.settings.on = false;
    rig.link.identified(100, 10);
    rig.glue.panelConfigChanged();
    QVERIFY(rig.sent.isEmpty());
    // A scope built by default answers Unavailable, here for zone 1.
    QCOMPARE(int(OpcUaCommandScope().zone(1)), int(Verdict::Unavailable));
}

void TestOpcUaGlue::updates_data()
{
    QTest::addColumn<RigAction>("change");
    QTest::addColumn<QStringList>("sent");

    // Each row is one change made after the fill and the exact lines it must send.
    QTest::newRow("zone state") << RigAction([](GlueRig &rig) { rig.glue.zoneState(1, 37); })
                                << QStringList{"setSensorState 1 37"};
    QTest::newRow("partition state") << RigAction([](GlueRig &rig) { rig.glue.partState(3, 24); })
                                     << QStringList{"setPartState 3 24"};
    QTest::newRow("relay on") << RigAction([](GlueRig &rig) { rig.glue.relayState(4, true); })
                              << QStringList{"setRelayState 4 1"};
    QTest::newRow("relay off") << RigAction([](GlueRig &rig) { rig.glue.relayState(1, false); })
                               << QStringList{"setRelayState 1 0"};
    QTest::newRow("ADC value") << RigAction([](GlueRig &rig) { rig.glue.adcValue(6, -3.25); })
                               << QStringList{"setSensorADC 6 -3.25"};
    QTest::newRow("counter") << RigAction([](GlueRig &rig) {
        // 0xFFFFFFFFFFFF is 2^48 − 1, which prints as 281474976710655.
        rig.glue.counterValue(3, 0xFFFFFFFFFFFFull);
    }) << QStringList{"setSensorCounter 3 281474976710655"};
    // Descriptions go sensors first, then relays, then partitions, unlike the fill's order, and
    // skip zone 5, partition 2 and relay 9.
    QTest::newRow("descriptions, without the hidden ones")
        << RigAction([](GlueRig &rig) { rig.glue.descriptionsChanged(); })
        << QStringList{"setSensorDescription 1 Вход",  "setSensorDescription 2 ",
                       "setSensorDescription 3 ",      "setSensorDescription 4 ",
                       "setSensorDescription 6 Склад", "setSensorDescription 7 ",
                       "setSensorDescription 8 ",      "setRelayDescription 1 ",
                       "setRelayDescription 4 Насос",  "setPartDescription 1 Офис",
                       "setPartDescription 3 ",        "setPartDescription 4 "};
    QTest::newRow("hidden zone state")
        << RigAction([](GlueRig &rig) { rig.glue.zoneState(5, 37); }) << QStringList();
    QTest::newRow("hidden zone ADC value")
        << RigAction([](GlueRig &rig) { rig.glue.adcValue(5, 1.5); }) << QStringList();
    QTest::newRow("hidden zone counter")
        << RigAction([](GlueRig &rig) { rig.glue.counterValue(5, 7); }) << QStringList();
    // Partition 2 holds hidden zone 5, so its state is kept back like the zone's.
    QTest::newRow("state of a partition with a hidden zone")
        << RigAction([](GlueRig &rig) { rig.glue.partState(2, 37); }) << QStringList();
    QTest::newRow("hidden relay state")
        << RigAction([](GlueRig &rig) { rig.glue.relayState(9, true); }) << QStringList();
    // Partition 1 keeps its object until the next start, but no longer
    // tells the state of what it holds.
    QTest::newRow("state of a partition that gains a hidden zone") << RigAction([](GlueRig &rig) {
        moveHiddenZone(rig);
        // Cleared after the move so the scope line it sends is left out of the comparison.
        rig.sent.clear();
        rig.glue.partState(1, 37);
    }) << QStringList();
    QTest::newRow("state of a partition that loses its hidden zone") << RigAction([](GlueRig &rig) {
        moveHiddenZone(rig);
        rig.sent.clear();
        rig.glue.partState(2, 37);
    }) << QStringList{"setPartState 2 37"};
    QTest::newRow("descriptions while the front is off") << RigAction([](GlueRig &rig) {
        // Turning the front off in the settings is enough to silence descriptions, without a
        // restart.
        rig.settings.on = false;
        rig.glue.descriptionsChanged();
    }) << QStringList();
}

void TestOpcUaGlue::updates()
{
    QFETCH(RigAction, change);
    QFETCH(QStringList, sent);

    GlueRig rig;
    emit rig.front.initOk();
    // Cleared after the fill so only the lines caused by the change count.
    rig.sent.clear();
    change(rig);
    QCOMPARE(rig.sent, sent);
}

void TestOpcUaGlue::serverLog_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("alert");
    QTest::addColumn<QString>("line");

    // Levels 3 and 4 go out as alert lines and every other level as a log line; names stop at 5,
    // and any other number gives an empty name, so the rest is just a space and the text.
    QTest::newRow("trace") << 0 << QByteArray("a") << false << "[Trace] a";
    QTest::newRow("debug") << 1 << QByteArray("b") << false << "[Debug] b";
    QTest::newRow("info") << 2 << QByteArray("Сервер запущен") << false << "[Info] Сервер запущен";
    QTest::newRow("warning") << 3 << QByteArray("c") << true << "[Warning] c";
    QTest::newRow("error") << 4 << QByteArray("d") << true << "[Error] d";
    QTest::newRow("fatal goes the quiet way") << 5 << QByteArray("e") << false << "[Fatal] e";
    QTest::newRow("a level without a name") << 6 << QByteArray("f") << false << " f";
    QTest::newRow("a negative level") << -1 << QByteArray("g") << false << " g";
    // The explicit length keeps the zero byte inside the array; the line stops at it.
    QTest::newRow("up to the first zero byte")
        << 2 << QByteArray("text\0rest", 9) << false << "[Info] text";
    QTest::newRow("no message") << 4 << QByteArray() << true << "[Error] ";
    // Text holding %1 or %2 must pass through untouched.
    QTest::newRow("a placeholder in the text")
        << 3 << QByteArray("%1 %2") << true << "[Warning] %1 %2";
}

void TestOpcUaGlue::serverLog()
{
    QFETCH(int, level);
    QFETCH(QByteArray, message);
    QFETCH(bool, alert);
    QFETCH(QString, line);

    GlueRig rig;
    // Two spies, of which exactly one must fire for each message.
    QSignalSpy alerts(&rig.glue, &OpcUaGlue::alertLine);
    QSignalSpy lines(&rig.glue, &OpcUaGlue::logLine);
    // The int is cast to the level type so values without a name, 6 and −1, can be sent.
    emit rig.front.logMessage(static_cast<QUaLogLevel>(level), message);

    QCOMPARE(alerts.size(), alert ? 1 : 0);
    QCOMPARE(lines.size(), alert ? 0 : 1);
    // First emission, first argument, of whichever spy was expected to fire.
    const QString sent = (alert ? alerts : lines).at(0).at(0).toString();
    // For the "info" row the line is the stamp directly followed by "[Info] Сервер запущен"; on
    // failure the whole line is shown.
    QVERIFY2(stampedLine(sent, line), qPrintable(sent));
}

void TestOpcUaGlue::clientsAndRunningState()
{
    GlueRig rig;
    QSignalSpy lines(&rig.glue, &OpcUaGlue::logLine);
    QSignalSpy running(&rig.glue, &OpcUaGlue::runningChanged);
    QVERIFY(!rig.glue.isRunning());

    // Address and port are joined by a colon, then a comma and the client's name; names holding %1
    // or %4%3 must come out unchanged.
    emit rig.front.clientConnected(QStringLiteral("127.0.0.1"), 50123, QStringLiteral("Пульт %1"));
    emit rig.front.clientDisconnected(QStringLiteral("::1"), 7, QStringLiteral("%4%3"));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(stampedLine(lines.at(0).at(0).toString(), " Connected 127.0.0.1:50123, Пульт %1"),
             qPrintable(lines.at(0).at(0).toString()));
    QVERIFY2(stampedLine(lines.at(1).at(0).toString(), " Disconnected ::1:7, %4%3"),
             qPrintable(lines.at(1).at(0).toString()));

    // isRunning mirrors the last value the front reported, and runningChanged carries each one.
    emit rig.front.isRunningChanged(true);
    QVERIFY(rig.glue.isRunning());
    emit rig.front.isRunningChanged(false);
    QVERIFY(!rig.glue.isRunning());
    QCOMPARE(running.size(), 2);
    QCOMPARE(running.at(0).at(0), QVariant(true));
    QCOMPARE(running.at(1).at(0), QVariant(false));
}

// The glue starts a real server: the hidden objects are missing, a client
// reads what the state model knew at the fill and follows later changes, and
// only the commands the settings allow come out.
void TestOpcUaGlue::realServer()
{
    GlueRig rig;
    // start waits up to startWaitMs; everything below needs a listening server.
    QVERIFY(rig.start());
    // The server's own log lines come the same way; the client lines are
    // picked out from among them.
    QStringList clientLines;
    // Fills clientLines from the glue's log; both " Connected " and " Disconnected " contain
    // "onnected ".
    connect(&rig.glue, &OpcUaGlue::logLine, this, [&clientLines](const QString &line) {
        if (line.contains(QLatin1String("onnected ")))
            clientLines << line;
    });
    // The client's name carries a placeholder to show it reaches the log line verbatim.
    UaTestClient client(QStringLiteral("Пульт %1"));
    QCOMPARE(client.connect(rig.port()), UA_STATUSCODE_GOOD);
    // The connect line comes through the server's thread, so it is awaited rather than read at
    // once.
    QTRY_COMPARE_WITH_TIMEOUT(clientLines.size(), 1, waitMs);
    QVERIFY2(clientLines.at(0).contains(QLatin1String(" Connected 127.0.0.1:")) &&
                 clientLines.at(0).endsWith(QStringLiteral(", Пульт %1")),
             qPrintable(clientLines.at(0)));

    // Zone 5 and relay 9 are hidden by the settings and partition 2 by holding zone 5, so none of
    // their nodes exist.
    for (const char *path : {"Sensors/Sensor005", "Parts/Part02", "Relays/Relay009"})
        QVERIFY2(!exists(client, QString::fromLatin1(path)), path);
    QCOMPARE(client.read(QStringLiteral("Sensors/Sensor001/state")),
             QVariant::fromValue<uchar>(24));
    QCOMPARE(client.read(QStringLiteral("Sensors/Sensor001/description")),
             QVariant(QStringLiteral("Вход")));
    QCOMPARE(client.read(QStringLiteral("Sensors/Sensor002/ADC")), QVariant(12.5));
    QCOMPARE(client.read(QStringLiteral("Sensors/Sensor003/counter")), QVariant(qulonglong(12345)));
    // Partition 1's three zones were set to 24 before the fill, and its isGuard reads true.
    QCOMPARE(client.read(QStringLiteral("Parts/Part01/isGuard")), QVariant(true));
    QCOMPARE(client.read(QStringLiteral("Relays/Relay004/state")), QVariant(true));
    // Zone 6 has type 8 and is built with the ADC sensor type.
    QCOMPARE(client.typeName(QStringLiteral("Sensors/Sensor006")),
             QStringLiteral("OrvikSensorADC"));

    // An update after the fill reaches the server through its own thread, so the read is retried
    // until it shows or waitMs passes.
    rig.glue.zoneState(7, 24);
    QTRY_COMPARE_WITH_TIMEOUT(client.read(QStringLiteral("Sensors/Sensor007/isGuard")),
                              QVariant(true), waitMs);

    // Refused calls first, each answered as refused; the allowed ones after
    // them must come out alone.
    QCOMPARE(client.call(QStringLiteral("Sensors/Sensor007"), QStringLiteral("arm")),
             UA_STATUSCODE_BADUSERACCESSDENIED);
    // Partition 3 holds zone 7, which has no control, so its disarm is refused as well.
    QCOMPARE(client.call(QStringLiteral("Parts/Part03"), QStringLiteral("disarm")),
             UA_STATUSCODE_BADUSERACCESSDENIED);
    // The panel now says it has 6 zones and 3 partitions.
    rig.link.identified(6, 3);
    // The new scope is on its way to the server before the call.
    QCOMPARE(client.call(QStringLiteral("Sensors/Sensor008"), QStringLiteral("controlOn")),
             UA_STATUSCODE_BADOUTOFRANGE);
    // Partition 4 lies past the 3 partitions the panel now reports.
    QCOMPARE(client.call(QStringLiteral("Parts/Part04"), QStringLiteral("arm")),
             UA_STATUSCODE_BADOUTOFRANGE);
    // With the link down, calls not refused for other reasons are answered as unavailable.
    rig.link.down();
    QCOMPARE(client.call(QStringLiteral("Sensors/Sensor001"), QStringLiteral("disarm")),
             UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
    QCOMPARE(client.call(QStringLiteral("Relays/Relay004"), QStringLiteral("turnOn")),
             UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
    // Full counts again, so the same kinds of call go through.
    rig.link.identified(512, 64);
    QCOMPARE(client.call(QStringLiteral("Parts/Part01"), QStringLiteral("arm")),
             UA_STATUSCODE_GOOD);
    QCOMPARE(client.call(QStringLiteral("Relays/Relay004"), QStringLiteral("turnOff")),
             UA_STATUSCODE_GOOD);
    // Only the two calls answered GOOD come out as commands, in the order made.
    QTRY_COMPARE_WITH_TIMEOUT(rig.commands, (QStringList{"part 1 24", "relay 4 off"}), waitMs);

    // Disconnecting must give a second line, again through the server's thread.
    client.disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(clientLines.size(), 2, waitMs);
    QVERIFY2(clientLines.at(1).contains(QLatin1String(" Disconnected 127.0.0.1:")),
             qPrintable(clientLines.at(1)));
}

void TestOpcUaGlue::restartOffStopsTheServer()
{
    GlueRig rig;
    QVERIFY(rig.start());
    // Turning the front off and restarting stops the running server rather than starting it again.
    rig.settings.on = false;
    rig.glue.restart();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.glue.isRunning(), waitMs);
    UaTestClient client;
    // Nothing listens on the port any more, so a fresh client fails to connect.
    QVERIFY(client.connect(rig.port()) != UA_STATUSCODE_GOOD);
}

// A core application without a GUI, whose event loop drives the qWaitFor and QTRY waits.
QTEST_GUILESS_MAIN(TestOpcUaGlue)
#include "tst_opcuaglue.moc"
