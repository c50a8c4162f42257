// The real server's MQTT front beside the panel simulator, against a real
// mosquitto broker on loopback (plain and with TLS under the test's own
// authority), watched and driven by mosquitto's own clients: the retained
// picture of the panel, changes as they happen, commands from the broker
// within the hidden and no-control sets, a replayed retained command, a
// broker that goes away and comes back, and configuration command 21.
#include "core/Paths.h"
#include "settings/MqttSettings.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MosquittoSubscriber.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/PanelCommands.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fixtures/FixtureImage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr qint8 setPanelConfig = 6;
constexpr qint8 mqttCode = 21;

// Sub-commands of command 21.
constexpr qint8 getState = 1;
constexpr qint8 state = 2;
constexpr qint8 error = 3;
constexpr qint8 set = 4;
constexpr qint8 get = 5;
constexpr qint8 settingsSub = 6;
constexpr qint8 monitor = 7;
constexpr qint8 logLine = 8;

const QString password = QString::fromUtf8("секрет-брокера");

template <typename... Fields> QByteArray message(qint8 code, const Fields &...fields)
{
    return LocalCanalClient::message(code, fields...);
}

QByteArray mqttMessage(qint8 sub, const QByteArray &rest = QByteArray())
{
    return message(mqttCode, sub) + rest;
}

using Picture = QMap<QString, QString>;

// The server beside the panel simulator and a broker of the test's own.
// Hidden: zone 2, so partition 1 too, and relay 2; zone 5 is shown without
// control, so partition 2 takes no commands.
struct MqttRig {
    MqttRig(bool tls, bool overTcp) : tls(tls), broker(brokerDir.path()), rig(overTcp)
    {
        settings.on = true;
        settings.tls = tls;
        settings.clientId = "zelvan";
        settings.user = "zelvan";
        settings.password = password;
        settings.hiddenZones = {2};
        settings.noControlZones = {5};
        settings.hiddenRelays = {2};
    }

    bool startBroker()
    {
        if (tls) {
            if (!certificates.create())
                return false;
            broker.useTls(certificates.caFile(), certificates.serverCertificate(),
                          certificates.serverKey());
        }
        if (!broker.start())
            return false;
        settings.port = qint16(broker.port());
        return true;
    }

    // The broker's own authority reaches the server through the
    // installation's settings, never through the system's store.
    bool startServer()
    {
        QDir().mkpath(rig.basePath("/Base"));
        QFile mqtt(rig.basePath(Paths::mqtt));
        if (!mqtt.open(QIODevice::WriteOnly) || mqtt.write(settings.toBytes()) <= 0)
            return false;
        mqtt.close();
        if (tls && trustTestAuthority) {
            QFile installation(rig.basePath("/installation.ini"));
            if (!installation.open(QIODevice::WriteOnly) ||
                installation.write("[Tls]\nCaFile=" + certificates.caFile().toUtf8() + "\n") <= 0)
                return false;
        }
        return rig.start();
    }

    bool start() { return startBroker() && startServer(); }

    QString caFile() const { return tls ? certificates.caFile() : QString(); }

    bool publish(const QString &topic, const QString &payload, bool retain = false)
    {
        return MosquittoSubscriber::publish(broker.port(), topic, payload, retain, caFile());
    }

    // Asks until the server says it is connected to the broker.
    bool waitConnected()
    {
        return rig.app.waitFor(
            [this] {
                rig.send(configCanal, mqttMessage(getState));
                QByteArray reply;
                return takeMqtt(state, reply, 1000) && reply == message(mqttCode, state, true);
            },
            bound);
    }

    // The next message of command 21 with this sub-command on the main
    // client; those of other sub-commands before it are passed over.
    bool takeMqtt(qint8 sub, QByteArray &payload, int timeoutMs = bound, bool other = false)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            const int left = int(qMax<qint64>(1, timeoutMs - waited.elapsed()));
            const bool taken = other ? rig.takeOther(configCanal, mqttCode, payload, left)
                                     : rig.take(configCanal, mqttCode, payload, left);
            if (!taken)
                return false;
            if (payload.size() >= 2 && qint8(payload.at(1)) == sub)
                return true;
        }
        return false;
    }

    // Asks for the settings on the main or the other client and waits for
    // them: whatever command 21 sent before is passed over.
    bool roundTrip(bool other = false)
    {
        if (other == rig.overTcp)
            rig.local.sendFrame(configCanal, mqttMessage(get));
        else
            rig.tcp.sendSealed(configCanal, mqttMessage(get));
        QByteArray reply;
        return takeMqtt(settingsSub, reply, bound, other);
    }

    // Every message of command 21 on the client up to the one that `last`
    // accepts.
    bool collect(QList<QByteArray> &messages, const std::function<bool(const QByteArray &)> &last,
                 bool other = false)
    {
        QByteArray payload;
        while (other ? rig.takeOther(configCanal, mqttCode, payload, bound)
                     : rig.take(configCanal, mqttCode, payload, bound)) {
            messages << payload;
            if (last(payload))
                return true;
        }
        return false;
    }

    // Reads the broker's retained picture below the base topic until it
    // holds every entry of `expected`.
    bool pictureHolds(const Picture &expected, Picture &picture, const QString &base = "pp")
    {
        const bool held = rig.app.waitFor(
            [&] {
                MosquittoSubscriber reader(broker.port(), base + "/#", caFile());
                if (!reader.start())
                    return false;
                picture.clear();
                for (const MosquittoSubscriber::Message &entry : reader.retained())
                    picture.insert(entry.topic, entry.payload);
                for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                    if (picture.value(it.key()) != it.value())
                        return false;
                return true;
            },
            bound);
        if (!held)
            for (auto it = picture.cbegin(); it != picture.cend(); ++it)
                qWarning("retained: %s [%s]", qPrintable(it.key()), qPrintable(it.value()));
        return held;
    }

    const bool tls;
    bool trustTestAuthority = true;
    QTemporaryDir brokerDir;
    QTemporaryDir certificateDir;
    TestCertificates certificates{certificateDir.path()};
    MosquittoBroker broker;
    MqttSettings settings;
    ServerRig rig;
};

void addTransports()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void addChannels()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}

} // namespace

class TestMqttRun : public QObject {
    Q_OBJECT
private slots:
    void picturePublishedAndCommandsObeyed_data() { addTransports(); }
    void picturePublishedAndCommandsObeyed();
    void brokerBackAfterAStop();
    void settingsCommand_data() { addChannels(); }
    void settingsCommand();
    void newPanelConfigurationReconnects();
    void unverifiedBrokerRefused_data();
    void unverifiedBrokerRefused();
};

void TestMqttRun::picturePublishedAndCommandsObeyed()
{
    QFETCH(bool, tls);
    MqttRig mqtt(tls, false);
    PanelModel &panel = mqtt.rig.panel.model();
    panel.setZoneState(2, 24);
    panel.setZoneState(3, 24);
    panel.setRelay(1, true);
    panel.setRelay(2, true);
    // 8.8 fixed point: twelve and a half.
    panel.setAdc(6, 0x0C80);
    panel.setCounter(5, 1234);
    QVERIFY(mqtt.startBroker());
    // Left on the broker by someone: replayed at the server's subscription.
    QVERIFY(mqtt.publish("pp/zone/control/3", "109", true));
    QVERIFY(mqtt.startServer());
    QVERIFY(mqtt.waitConnected());

    Picture picture;
    QVERIFY(mqtt.pictureHolds({{"pp/zone/state/3", "24"},
                               {"pp/zone/state/1", "0"},
                               {"pp/zone/state/5", "0"},
                               {"pp/relay/state/1", "1"},
                               {"pp/relay/state/255", "0"},
                               {"pp/zone/adc/6", "12.5"},
                               {"pp/zone/counter/5", "1234"},
                               {"pp/part/state/2", "0"},
                               {"pp/part/state/3", "0"},
                               {"pp/zone/control/3", "109"}},
                              picture));
    for (const char *hidden : {"pp/zone/state/2", "pp/part/state/1", "pp/relay/state/2"})
        QVERIFY2(!picture.contains(hidden), hidden);

    MosquittoSubscriber live(mqtt.broker.port(), "pp/+/state/#", mqtt.caFile());
    QVERIFY(live.start());
    const int before = live.messages().size();
    // Refused: hidden, without control, a partition holding either, bad
    // payloads. Then three that must pass, the last one after them all.
    for (const auto &[topic, payload] :
         std::initializer_list<std::pair<const char *, const char *>>{
             {"pp/zone/control/2", "24"},
             {"pp/zone/control/5", "24"},
             {"pp/part/control/1", "24"},
             {"pp/part/control/2", "109"},
             {"pp/relay/control/2", "0"},
             {"pp/zone/control/1", "arm"},
             {"pp/zone/control/1", ""},
             {"pp/zone/control/1", "280"},
             {"pp/relay/control/1", "true"},
             {"PP/zone/control/1", "24"},
             {"pp/zone/control/1", "024"},
             {"pp/part/control/3", "109"},
             {"pp/relay/control/1", "0"}})
        QVERIFY(mqtt.publish(topic, payload));
    QStringList expected{PanelCommands::zone(1, 24), PanelCommands::partition(3, 109),
                         PanelCommands::relay(1, false)};
    std::sort(expected.begin(), expected.end());
    QVERIFY(mqtt.rig.app.waitFor([&] { return PanelCommands::taken(mqtt.rig.panel).size() >= 3; },
                                 bound));
    QCOMPARE(PanelCommands::taken(mqtt.rig.panel), expected);
    QVERIFY(mqtt.rig.app.logText("Info.log")
                .contains("pp/zone/control/3: сообщение сохранено брокером (retain)"));

    // What the commands did to the panel comes back as states.
    MosquittoSubscriber::Message change;
    QVERIFY(live.waitFor("pp/zone/state/1", change, before, bound));
    QCOMPARE(change.payload, "24");
    QVERIFY(live.waitFor("pp/relay/state/1", change, before, bound));
    QCOMPARE(change.payload, "0");
    QVERIFY(mqtt.pictureHolds({{"pp/zone/state/1", "24"},
                               {"pp/zone/state/7", "109"},
                               {"pp/part/state/3", "109"},
                               {"pp/relay/state/1", "0"}},
                              picture));
    QVERIFY(mqtt.rig.stop());
}

// The broker keeps nothing across its restart: the picture it holds
// afterwards is the one the server published again.
void TestMqttRun::brokerBackAfterAStop()
{
    MqttRig mqtt(false, false);
    mqtt.rig.panel.model().setZoneState(3, 24);
    QVERIFY(mqtt.start());
    QVERIFY(mqtt.waitConnected());
    Picture picture;
    QVERIFY(mqtt.pictureHolds({{"pp/zone/state/3", "24"}}, picture));

    mqtt.broker.stop();
    QByteArray push;
    QVERIFY(mqtt.takeMqtt(error, push));
    QCOMPARE(push, message(mqttCode, error, QStringLiteral("Socket remote host closed")));
    QVERIFY(mqtt.takeMqtt(state, push));
    QCOMPARE(push, message(mqttCode, state, false));

    QElapsedTimer back;
    back.start();
    QVERIFY(mqtt.broker.start());
    QVERIFY(mqtt.takeMqtt(state, push));
    QCOMPARE(push, message(mqttCode, state, true));
    QVERIFY(mqtt.pictureHolds({{"pp/zone/state/3", "24"}, {"pp/relay/state/1", "0"}}, picture));
    qInfo("connected and published again %lld ms after the broker came back", back.elapsed());
    QVERIFY(back.elapsed() < bound);
    QVERIFY(mqtt.rig.stop());
}

void TestMqttRun::settingsCommand()
{
    QFETCH(bool, overTcp);
    MqttRig mqtt(false, overTcp);
    mqtt.rig.panel.model().setZoneState(1, 24);
    QVERIFY(mqtt.start());
    QVERIFY(mqtt.rig.connectOther());
    QVERIFY(mqtt.waitConnected());
    QVERIFY(mqtt.roundTrip(true));
    // The first picture is out before the monitor lines are asked for, so
    // the first line they show is the restart's.
    Picture first;
    QVERIFY(mqtt.pictureHolds({{"pp/zone/state/1", "24"}, {"pp/relay/state/1", "0"}}, first));

    QByteArray reply;
    mqtt.rig.send(configCanal, mqttMessage(get));
    QVERIFY(mqtt.takeMqtt(settingsSub, reply));
    QCOMPARE(reply, mqttMessage(settingsSub, mqtt.settings.toBytes()));

    mqtt.rig.send(configCanal, message(mqttCode, monitor, true));
    MqttSettings changed = mqtt.settings;
    changed.baseTopic = "  site  ";
    changed.noControlZones.clear();
    mqtt.rig.send(configCanal, mqttMessage(set, changed.toBytes()));
    changed.baseTopic = "site";
    const QByteArray settings = mqttMessage(settingsSub, changed.toBytes());
    const QByteArray down = message(mqttCode, state, false);
    const QByteArray up = message(mqttCode, state, true);

    // The client that asked for the monitor lines gets them, up to the
    // publication of zone 1 under the new base topic; the other one gets
    // the record and the state alone.
    const QString published = QStringLiteral("Отправл.: site/zone/state/1 [24]");
    QList<QByteArray> main;
    QVERIFY(mqtt.collect(main, [&](const QByteArray &payload) {
        return payload == message(mqttCode, logLine, published);
    }));
    QList<QByteArray> other;
    QVERIFY(mqtt.collect(
        other, [&](const QByteArray &payload) { return payload == up; }, true));
    QCOMPARE(other, (QList<QByteArray>{down, settings, up}));
    QStringList lines;
    QList<QByteArray> rest;
    for (const QByteArray &payload : main) {
        qint8 code = 0;
        qint8 sub = 0;
        QString line;
        if (LocalCanalClient::readMessage(payload, code, sub, line) && sub == logLine)
            lines << line;
        else
            rest << payload;
    }
    QCOMPARE(rest, (QList<QByteArray>{down, settings, up}));
    QCOMPARE(lines.first(), "Отключено!");
    QVERIFY(lines.contains("Подключено!"));
    QVERIFY(lines.contains("Подписка: site/zone/control/5"));
    QVERIFY(!lines.contains("Подписка: site/zone/control/2"));
    for (const QString &line : lines)
        QVERIFY(!line.contains(password));

    QFile stored(mqtt.rig.basePath(Paths::mqtt));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), changed.toBytes());
    Picture picture;
    QVERIFY(mqtt.pictureHolds({{"site/zone/state/1", "24"}}, picture, "site"));
    for (const char *log : {"Info.log", "Critical.log"})
        QVERIFY(!mqtt.rig.app.logText(log).contains(password));
    QVERIFY(mqtt.rig.stop());
}

// A new panel configuration may add or move zones: the front subscribes
// afresh on a new connection.
void TestMqttRun::newPanelConfigurationReconnects()
{
    MqttRig mqtt(false, false);
    QVERIFY(mqtt.start());
    QVERIFY(mqtt.waitConnected());
    QVERIFY(mqtt.roundTrip());
    mqtt.rig.send(configCanal, message(setPanelConfig, FixtureImage().config()));
    QByteArray reply;
    QVERIFY(mqtt.rig.take(configCanal, setPanelConfig, reply));
    QCOMPARE(reply, message(setPanelConfig, true));
    QList<QByteArray> pushes;
    const QByteArray up = message(mqttCode, state, true);
    QVERIFY(mqtt.collect(pushes, [&](const QByteArray &payload) { return payload == up; }));
    QCOMPARE(pushes, (QList<QByteArray>{message(mqttCode, state, false), up}));
    QVERIFY(mqtt.rig.stop());
}

void TestMqttRun::unverifiedBrokerRefused_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("host");
    QTest::newRow("unknown authority") << false << "127.0.0.1";
    QTest::newRow("name not in the certificate") << true << "127.0.0.2";
}

// The broker's certificate is verified, its name included: a broker that
// cannot prove it is the one configured gets nothing.
void TestMqttRun::unverifiedBrokerRefused()
{
    QFETCH(bool, trusted);
    QFETCH(QString, host);
    MqttRig mqtt(true, false);
    mqtt.trustTestAuthority = trusted;
    mqtt.settings.host = host;
    mqtt.broker.setAddresses({"127.0.0.1", "127.0.0.2"});
    QVERIFY(mqtt.start());
    QByteArray push;
    QVERIFY(mqtt.takeMqtt(error, push));
    QCOMPARE(push, message(mqttCode, error, QStringLiteral("Socket ssl handshake failed")));
    mqtt.rig.send(configCanal, mqttMessage(getState));
    QVERIFY(mqtt.takeMqtt(state, push));
    QCOMPARE(push, message(mqttCode, state, false));
    QVERIFY(!mqtt.broker.log().contains("as zelvan"));
    QVERIFY(mqtt.rig.stop());
}

QTEST_GUILESS_MAIN(TestMqttRun)
#include "tst_mqttrun.moc"
