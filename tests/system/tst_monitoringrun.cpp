// The real server beside the panel simulator, watched and driven by the
// configuration tool's clients over the local socket and over TCP: zone
// states, events, link statistics and commands on the monitoring canal, and
// the general commands of the configuration canal.
#include "AppRunner.h"
#include "ConfigC2000PP.h"
#include "FixtureImage.h"
#include "LocalCanalClient.h"
#include "PanelSimulator.h"
#include "Paths.h"
#include "TcpCanalClient.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {
constexpr int bound = 20000;
constexpr int replyBound = 5000;
constexpr quint8 configCanal = 1;
constexpr quint8 monitoringCanal = 2;
constexpr int recordBytes = 16;

// Monitoring codes.
constexpr qint8 statistics = 1;
constexpr qint8 getDescriptions = 4;
constexpr qint8 descriptions = 5;
constexpr qint8 getEventCount = 8;
constexpr qint8 eventCount = 9;
constexpr qint8 newEvent = 12;
constexpr qint8 getZoneStates = 13;
constexpr qint8 allZoneStates = 14;
constexpr qint8 zoneState = 15;
constexpr qint8 zoneCommand = 22;
constexpr qint8 partitionCommand = 23;
constexpr qint8 relayCommand = 24;

// Configuration codes.
constexpr qint8 setDescriptions = 7;
constexpr qint8 setAdcConfig = 16;
constexpr qint8 getAdcConfig = 17;
constexpr qint8 adcConfig = 18;

// Panel register map as the simulator serves it.
constexpr int zoneRegister = 39999;
constexpr int partRegister = 44095;
constexpr int relayCoil = 9999;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool sawWrite(PanelSimulator &panel, quint8 function, int address, quint16 value)
{
    const auto entries = panel.log().entries();
    return std::any_of(entries.begin(), entries.end(), [&](const RequestLog::Entry &e) {
        return e.function == function && e.address == address && e.values.value(0) == value &&
               e.outcome == RequestLog::Outcome::Answered;
    });
}

// The server, the panel it serves and one client of the configuration tool,
// over the local socket or logged in over TCP.
struct Rig {
    // An empty directory means a fresh one.
    explicit Rig(bool tcp, const QString &directory = QString())
        : overTcp(tcp), port(freePort()), app(directory)
    {
    }

    bool start()
    {
        const QString base = app.baseDir();
        QDir().mkpath(base + "/Base");
        if (!panel.listenTcp())
            return false;
        const QString portIni =
            QStringLiteral("[Port]\nOn=true\nType=2\nHost=127.0.0.1\nIPort=%1\nAddressPP=1\n")
                .arg(panel.tcpPort());
        ConfigC2000PP config;
        config.image = FixtureImage().image();
        config.DeviceVersion = FixtureImage::deviceVersion;
        config.NewConfiguration = FixtureImage::newConfiguration;
        if (!writeFile(base + "/Base/port.ini", portIni.toLatin1()) ||
            !writeFile(base + "/Base/server.ini",
                       QStringLiteral("[Connection]\nPort=%1\n").arg(port).toLatin1()) ||
            !config.save(base + Paths::configPP) || !app.start())
            return false;
        return overTcp ? connectTcp() : connectLocal();
    }

    bool connectLocal()
    {
        const QByteArray hash =
            QCryptographicHash::hash(app.baseDir().toUtf8(), QCryptographicHash::Sha3_256).toHex();
        if (!app.waitFor([&] { return local.connectToServer("db" + hash + "db", 200); }, bound))
            return false;
        local.subscribe({configCanal, monitoringCanal});
        return true;
    }

    bool connectTcp()
    {
        if (!app.waitFor(
                [&] {
                    return tcp.connectToServer(QHostAddress::LocalHost, port, QHostAddress(), 200);
                },
                bound))
            return false;
        QSettings installation(app.baseDir() + "/installation.ini", QSettings::IniFormat);
        installation.setIniCodec("UTF-8");
        tcp.setPassPhrases(installation.value("Login/DefaultPassPhrase1").toString(),
                           installation.value("Login/DefaultPassPhrase2").toString());
        if (!tcp.logIn())
            return false;
        tcp.keepSending(1000);
        tcp.subscribe({configCanal, monitoringCanal});
        return true;
    }

    void send(quint8 canal, const QByteArray &payload)
    {
        if (overTcp)
            tcp.sendSealed(canal, payload);
        else
            local.sendFrame(canal, payload);
    }

    // The first message on the canal that starts with the code; others
    // before it (the pushes that keep coming) are passed over.
    bool take(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs = replyBound)
    {
        if (!overTcp)
            return local.waitForMessage(canal, code, payload, timeoutMs);
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (tcp.waitForSealed(canal, payload, int(deadline.remainingTime())) &&
                !payload.isEmpty() && qint8(payload.at(0)) == code)
                return true;
        }
        return false;
    }

    qint32 storedEvents()
    {
        send(monitoringCanal, LocalCanalClient::message(getEventCount));
        QByteArray reply;
        qint8 code = 0;
        qint32 count = -1;
        if (!take(monitoringCanal, eventCount, reply) ||
            !LocalCanalClient::readMessage(reply, code, count))
            return -1;
        return count;
    }

    QString storePath() const { return app.baseDir() + "/Events/C2000PP.bin"; }

    bool stop()
    {
        app.sendSignal(SIGTERM);
        return app.waitForExit(bound) && app.exitStatus() == 0 && !app.hasFaultReport();
    }

    bool overTcp;
    quint16 port;
    PanelSimulator panel;
    AppRunner app;
    LocalCanalClient local;
    TcpCanalClient tcp;
};

PanelEvent alarm()
{
    PanelEvent event;
    event.code = 44;
    event.zone = 5;
    event.part = 2;
    return event;
}

void addChannels()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}
} // namespace

class TestMonitoringRun : public QObject {
    Q_OBJECT
private slots:
    void zoneStates_data() { addChannels(); }
    void zoneStates();
    void eventsStoredAndPushed_data() { addChannels(); }
    void eventsStoredAndPushed();
    void linkStatisticsPushed_data() { addChannels(); }
    void linkStatisticsPushed();
    void commandsReachPanel_data() { addChannels(); }
    void commandsReachPanel();
    void serverVersion_data() { addChannels(); }
    void serverVersion();
    void historySettings_data() { addChannels(); }
    void historySettings();
    void descriptionsPushed_data() { addChannels(); }
    void descriptionsPushed();
    void quitOnlyOverLocalSocket_data();
    void quitOnlyOverLocalSocket();
    void badInputLeavesServerServing_data() { addChannels(); }
    void badInputLeavesServerServing();
};

// The states the server reads at start answer request 13; a state the panel
// changes later (and announces by an event) is pushed as message 15.
void TestMonitoringRun::zoneStates()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    rig.panel.model().setZoneState(1, 24);
    QVERIFY(rig.start());
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, zoneRegister + 1) > 0; }, bound));

    QMap<qint16, qint8> states;
    QVERIFY(rig.app.waitFor(
        [&] {
            rig.send(monitoringCanal, LocalCanalClient::message(getZoneStates));
            QByteArray reply;
            qint8 code = 0;
            return rig.take(monitoringCanal, allZoneStates, reply, 1000) &&
                   LocalCanalClient::readMessage(reply, code, states) && states.contains(1);
        },
        bound));
    QCOMPARE(states.value(1), qint8(24));
    QVERIFY(!states.contains(2));

    rig.panel.model().setZoneState(2, 24);
    PanelEvent armed;
    armed.code = 24;
    armed.zone = 2;
    armed.part = 1;
    rig.panel.model().pushEvent(armed);
    // The states read at start were pushed as well; the change comes after.
    qint16 zone = 0;
    qint8 state = 0;
    QVERIFY(rig.app.waitFor(
        [&] {
            QByteArray push;
            qint8 code = 0;
            return rig.take(monitoringCanal, zoneState, push, 1000) &&
                   LocalCanalClient::readMessage(push, code, zone, state) && zone == 2;
        },
        bound));
    QCOMPARE(state, qint8(24));
    QVERIFY(rig.stop());
}

// Each panel event is stored before it is acknowledged, and the push carries
// the very bytes stored at the index it names.
void TestMonitoringRun::eventsStoredAndPushed()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    for (int n = 0; n < 2; ++n) {
        rig.panel.model().pushEvent(alarm());
        QByteArray push;
        QVERIFY(rig.take(monitoringCanal, newEvent, push, bound));
        qint8 code = 0;
        qint32 index = -1;
        QByteArray record;
        QVERIFY(LocalCanalClient::readMessage(push, code, index, record));
        QCOMPARE(index, n);
        QCOMPARE(record.size(), recordBytes);
        QVERIFY(
            rig.app.waitFor([&] { return rig.panel.model().acknowledgedCount() == n + 1; }, bound));
        QCOMPARE(readFile(rig.storePath()).mid(1 + index * recordBytes, recordBytes), record);
    }
    QCOMPARE(rig.panel.model().unread(), 0);
    QCOMPARE(rig.storedEvents(), 2);
    QVERIFY(rig.stop());
}

void TestMonitoringRun::linkStatisticsPushed()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().total() > 0; }, bound));
    // The per-second counts of a link that is working are not both zero.
    QVERIFY(rig.app.waitFor(
        [&] {
            QByteArray push;
            qint8 code = 0;
            qint8 sub = -1;
            qint16 sent = 0;
            qint16 received = 0;
            return rig.take(monitoringCanal, statistics, push, 1500) &&
                   LocalCanalClient::readMessage(push, code, sub, sent, received) && sub == 0 &&
                   sent > 0 && received > 0;
        },
        bound));
    QVERIFY(rig.stop());
}

// Zone, partition and relay commands of the monitoring canal become writes
// to the panel; codes the panel link does not know go nowhere.
void TestMonitoringRun::commandsReachPanel()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, zoneRegister + 1) > 0; }, bound));

    rig.send(monitoringCanal, LocalCanalClient::message(zoneCommand, qint32(110), QSet<qint16>{1}));
    rig.send(monitoringCanal,
             LocalCanalClient::message(zoneCommand, qint32(24), QSet<qint16>{2, 1}));
    rig.send(monitoringCanal,
             LocalCanalClient::message(partitionCommand, qint32(109), QSet<qint8>{2}));
    rig.send(monitoringCanal, LocalCanalClient::message(relayCommand, true, QSet<qint8>{1}));

    QVERIFY(rig.app.waitFor(
        [&] {
            return sawWrite(rig.panel, 6, zoneRegister + 1, 24) &&
                   sawWrite(rig.panel, 6, zoneRegister + 2, 24) &&
                   sawWrite(rig.panel, 6, partRegister + 2, 109) &&
                   sawWrite(rig.panel, 5, relayCoil + 1, 1);
        },
        bound));
    QVERIFY(!sawWrite(rig.panel, 6, zoneRegister + 1, 110));
    QVERIFY(rig.panel.model().relay(1));
    QVERIFY(!rig.panel.log().overlapSeen());
    QVERIFY(rig.stop());
}

void TestMonitoringRun::serverVersion()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    rig.send(configCanal, QByteArray::fromHex("0a01"));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, 10, reply));
    QCOMPARE(reply, QByteArray::fromHex("0a020003020000"));
    // Any other sub-code is not asked for.
    rig.send(configCanal, QByteArray::fromHex("0a02"));
    rig.send(configCanal, QByteArray::fromHex("0a01"));
    QVERIFY(rig.take(configCanal, 10, reply));
    QVERIFY(!rig.take(configCanal, 10, reply, 500));
    QVERIFY(rig.stop());
}

// New history settings are broadcast, answered on request and kept in
// "/Base/configADC.bin" for the next start.
void TestMonitoringRun::historySettings()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    const QMap<quint16, quint16> thresholds{{5, 10}, {512, 65535}};
    const QMap<quint16, quint16> periods{{5, 60}};
    rig.send(configCanal, LocalCanalClient::message(setAdcConfig, thresholds, periods));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, adcConfig, reply));
    QCOMPARE(reply, LocalCanalClient::message(adcConfig, thresholds, periods));

    rig.send(configCanal, LocalCanalClient::message(getAdcConfig));
    QVERIFY(rig.take(configCanal, adcConfig, reply));
    QCOMPARE(reply, LocalCanalClient::message(adcConfig, thresholds, periods));
    QVERIFY(rig.stop());

    Rig again(overTcp, rig.app.baseDir());
    QVERIFY(again.start());
    again.send(configCanal, LocalCanalClient::message(getAdcConfig));
    QVERIFY(again.take(configCanal, adcConfig, reply));
    QCOMPARE(reply, LocalCanalClient::message(adcConfig, thresholds, periods));
    QVERIFY(again.stop());
}

// Descriptions set on the configuration canal reach the monitoring clients.
void TestMonitoringRun::descriptionsPushed()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    const QStringList zones{QStringLiteral("Склад"), QStringLiteral("Вход")};
    const QStringList relays{QStringLiteral("Сирена")};
    const QStringList parts{QStringLiteral("Первый этаж")};
    const QStringList users{QStringLiteral("Иванов")};
    rig.send(configCanal, LocalCanalClient::message(setDescriptions, zones, relays, parts, users));
    QByteArray push;
    QVERIFY(rig.take(monitoringCanal, descriptions, push));

    rig.send(monitoringCanal, LocalCanalClient::message(getDescriptions));
    QByteArray reply;
    QVERIFY(rig.take(monitoringCanal, descriptions, reply));
    QCOMPARE(reply, push);
    qint8 code = 0;
    QStringList gotZones, gotRelays, gotParts, gotUsers;
    QVERIFY(LocalCanalClient::readMessage(reply, code, gotZones, gotRelays, gotParts, gotUsers));
    QCOMPARE(gotZones.size(), 512);
    QCOMPARE(gotRelays.size(), 255);
    QCOMPARE(gotParts.size(), 64);
    QCOMPARE(gotUsers.size(), 64);
    QCOMPARE(gotZones.mid(0, 3), QStringList({zones.at(0), zones.at(1), QString()}));
    QCOMPARE(gotRelays.first(), relays.first());
    QCOMPARE(gotParts.first(), parts.first());
    QCOMPARE(gotUsers.first(), users.first());
    QVERIFY(rig.stop());
}

void TestMonitoringRun::quitOnlyOverLocalSocket_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("quits");
    const QByteArray quit = QByteArray::fromHex("010001");
    QTest::newRow("local quit") << false << quit << true;
    QTest::newRow("local other argument") << false << QByteArray::fromHex("010002") << false;
    QTest::newRow("local short") << false << QByteArray::fromHex("01") << false;
    QTest::newRow("tcp quit") << true << quit << false;
}

void TestMonitoringRun::quitOnlyOverLocalSocket()
{
    QFETCH(bool, overTcp);
    QFETCH(QByteArray, request);
    QFETCH(bool, quits);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    rig.send(configCanal, request);
    if (quits) {
        QVERIFY(rig.app.waitForExit(bound));
        QCOMPARE(rig.app.exitStatus(), 0);
        QVERIFY2(!rig.app.hasFaultReport(), qPrintable(rig.app.standardError()));
        return;
    }
    QByteArray reply;
    rig.send(configCanal, QByteArray::fromHex("0a01"));
    QVERIFY(rig.take(configCanal, 10, reply));
    QVERIFY(rig.app.isRunning());
    QVERIFY(rig.stop());
}

// Garbage on a second connection and malformed messages on the client's own
// leave the server answering and the event store as it was.
void TestMonitoringRun::badInputLeavesServerServing()
{
    QFETCH(bool, overTcp);
    Rig rig(overTcp);
    QVERIFY(rig.start());
    rig.panel.model().pushEvent(alarm());
    QByteArray push;
    QVERIFY(rig.take(monitoringCanal, newEvent, push, bound));
    QVERIFY(rig.app.waitFor([&] { return rig.panel.model().acknowledgedCount() == 1; }, bound));
    const QByteArray storeBefore = readFile(rig.storePath());
    QCOMPARE(storeBefore.size(), 1 + recordBytes);

    const QByteArray garbage = QByteArray::fromHex("bffaffffff7f02") + QByteArray(64, '\xee');
    if (overTcp) {
        TcpCanalClient intruder;
        QVERIFY(intruder.connectToServer(QHostAddress::LocalHost, rig.port));
        intruder.sendRaw(garbage);
        intruder.sendRaw(QByteArray(4096, '\x00'));
        QTest::qWait(300);
    } else {
        const QByteArray hash =
            QCryptographicHash::hash(rig.app.baseDir().toUtf8(), QCryptographicHash::Sha3_256)
                .toHex();
        LocalCanalClient intruder;
        QVERIFY(intruder.connectToServer("db" + hash + "db"));
        intruder.sendRaw(garbage);
        intruder.sendRaw(QByteArray(4096, '\x00'));
        QTest::qWait(300);
    }

    for (const QByteArray &payload :
         {QByteArray(), QByteArray::fromHex("0a"), QByteArray::fromHex("0affffffff"),
          QByteArray::fromHex("1b"), QByteArray::fromHex("16000000180000ffff"),
          QByteArray::fromHex("80"), QByteArray::fromHex("ff01020304")}) {
        rig.send(monitoringCanal, payload);
        rig.send(configCanal, payload);
    }
    rig.send(configCanal, QByteArray::fromHex("06ffffffff"));
    rig.send(configCanal, QByteArray::fromHex("13ffffff00"));

    QCOMPARE(rig.storedEvents(), 1);
    QVERIFY(rig.app.isRunning());
    QCOMPARE(readFile(rig.storePath()), storeBefore);
    rig.panel.model().pushEvent(alarm());
    QVERIFY(rig.take(monitoringCanal, newEvent, push, bound));
    qint8 code = 0;
    qint32 index = -1;
    QVERIFY(LocalCanalClient::readMessage(push, code, index));
    QCOMPARE(index, 1);
    QVERIFY(rig.app.waitFor([&] { return rig.panel.model().acknowledgedCount() == 2; }, bound));
    QCOMPARE(readFile(rig.storePath()).left(storeBefore.size()), storeBefore);
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestMonitoringRun)
#include "tst_monitoringrun.moc"
