// The MQTT front between the state model and a real mosquitto broker started
// by the test: the retained picture after a connection, each change as it
// happens, the hidden and no-control sets, commands from the broker (a
// replayed retained one among them) and a restart with new settings or a new
// panel configuration.
#include "fronts/fanout/StateFanOut.h"
#include "fronts/mqtt/Mqtt.h"
#include "fronts/mqtt/MqttBridge.h"
#include "fronts/mqtt/MqttClient.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/StateC2000PP.h"
#include "settings/MqttSettings.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MosquittoBroker.h"

#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int waitMs = 15000;
const QString loopback = QStringLiteral("127.0.0.1");
const QString endMarker = QStringLiteral("pp/end");

// Partition 1: zones 1, 2 (hidden), 3; partition 2: zones 4 (without
// control), 5; partition 3: zone 6. Relays 1, 2, 3 (hidden).
ConfigC2000PP panelConfig()
{
    ConfigC2000PP config;
    config.shList = {1, 2, 3, 4, 5, 6};
    config.rlList = {1, 2, 3};
    config.partList = {1, 2, 3};
    config.partZonesMap = {{1, {1, 2, 3}}, {2, {4, 5}}, {3, {6}}};
    return config;
}

// "topic=payload", and a "*" after it when the message came as retained.
QString line(const MqttMessage &message)
{
    return message.topic + '=' + QString::fromUtf8(message.payload) + (message.retain ? "*" : "");
}

// A client of the test's own on the broker, reading below "pp/".
class Observer {
public:
    explicit Observer(quint16 port)
        : client(clock, loopback, port, false), connected(&client, &MqttClient::connected),
          subscribed(&client, &MqttClient::subscribed), received(&client, &MqttClient::received)
    {
        client.setKeepAlive(5);
        client.connectToHost();
    }

    bool subscribe()
    {
        if (!QTest::qWaitFor([this] { return connected.count() > 0; }, waitMs))
            return false;
        // The broker's retained messages may come in the same read as its
        // acknowledgement, before the wait for it returns.
        subscribedFrom = received.count();
        return client.subscribe("pp/#") &&
               QTest::qWaitFor([this] { return subscribed.count() > 0; }, waitMs);
    }

    // Everything received since subscribing up to a message of the test's
    // own, which the broker delivers after whatever it had sent before.
    QStringList untilMarker()
    {
        const int before = subscribedFrom;
        client.publish({endMarker, "", false});
        if (!QTest::qWaitFor([&] { return lines().mid(before).contains(endMarker + '='); }, waitMs))
            return {"no end marker"};
        QStringList all = lines().mid(before);
        return all.mid(0, all.indexOf(endMarker + '='));
    }

    QStringList lines() const
    {
        QStringList all;
        for (const QList<QVariant> &arguments : received)
            all << line(arguments.at(0).value<MqttMessage>());
        return all;
    }

    FakeClock clock;
    MqttClient client;
    QSignalSpy connected;
    QSignalSpy subscribed;
    QSignalSpy received;
    int subscribedFrom = 0;
};

// The broker, and the front wired to the state model as the server wires it.
struct Rig {
    Rig()
        : config(panelConfig()), broker(dir.path()), mqtt(clock),
          bridge(mqtt, settings, config, state), fanOut(config),
          monitor(&bridge, &MqttBridge::monitorLine),
          connections(&bridge, &MqttBridge::connectionChanged)
    {
        settings.on = true;
        settings.host = loopback;
        settings.clientId = "bridge";
        settings.hiddenZones = {2};
        settings.noControlZones = {4};
        settings.hiddenRelays = {3};
        fanOut.addSink(bridge);
        QObject::connect(&state, &StateC2000PP::partStateChanged, &fanOut,
                         &StateFanOut::fanOutPartState);
        QObject::connect(&state, &StateC2000PP::shStateChanged, &fanOut,
                         &StateFanOut::fanOutShState);
        QObject::connect(&state, &StateC2000PP::rlStateChanged, &fanOut,
                         &StateFanOut::fanOutRlState);
        QObject::connect(&state, &StateC2000PP::shCounterChanged, &fanOut,
                         &StateFanOut::fanOutCounter);
        QObject::connect(&state, &StateC2000PP::shAdcChanged, &fanOut, &StateFanOut::fanOutAdc);
        QObject::connect(&mqtt, &Mqtt::connected, &bridge, &MqttBridge::mqttConnected);
        QObject::connect(&mqtt, &Mqtt::disconnected, &bridge, &MqttBridge::mqttDisconnected);
        QObject::connect(&mqtt, &Mqtt::error, &bridge, &MqttBridge::mqttError);
        QObject::connect(&mqtt, &Mqtt::received, &bridge, &MqttBridge::mqttReceived);
        QObject::connect(&bridge, &MqttBridge::zoneCommand, [this](ushort nSh, uchar code) {
            commands << QStringLiteral("zone %1 %2").arg(nSh).arg(code);
        });
        QObject::connect(&bridge, &MqttBridge::partCommand, [this](uchar nPart, uchar code) {
            commands << QStringLiteral("part %1 %2").arg(nPart).arg(code);
        });
        QObject::connect(&bridge, &MqttBridge::relayCommand, [this](uchar nRl, bool on) {
            commands << QStringLiteral("relay %1 %2").arg(nRl).arg(on ? "on" : "off");
        });
    }

    bool startBroker()
    {
        const bool started = broker.start();
        settings.port = qint16(broker.port());
        return started;
    }

    bool connectBridge()
    {
        const int before = connections.count();
        bridge.restart();
        return QTest::qWaitFor(
            [&] { return connections.count() > before && connections.last().at(0).toBool(); },
            waitMs);
    }

    QStringList monitorLines(const QString &prefix) const
    {
        QStringList lines;
        for (const QList<QVariant> &arguments : monitor)
            if (arguments.at(0).toString().startsWith(prefix))
                lines << arguments.at(0).toString();
        return lines;
    }

    QTemporaryDir dir;
    ConfigC2000PP config;
    MqttSettings settings;
    FakeClock clock;
    StateC2000PP state{clock};
    MosquittoBroker broker;
    Mqtt mqtt;
    MqttBridge bridge;
    StateFanOut fanOut;
    QSignalSpy monitor;
    QSignalSpy connections;
    QStringList commands;
};

} // namespace

class TestMqttBridge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void wholePictureRetainedOnConnection();
    void changesPublished_data();
    void changesPublished();
    void commandsFiltered_data();
    void commandsFiltered();
    void commandsFromTheBroker();
    void restartTakesSettingsAndConfiguration();
};

void TestMqttBridge::initTestCase()
{
    qRegisterMetaType<MqttMessage>();
}

void TestMqttBridge::wholePictureRetainedOnConnection()
{
    Rig rig;
    QVERIFY(rig.startBroker());
    rig.state.setShState(1, 24, nullptr);
    rig.state.setShState(2, 24, nullptr);
    rig.state.setRlState(1, true);
    rig.state.setRlState(3, true);
    // 8.8 fixed point: twelve and a half.
    rig.state.setOneADC(5, 0x0C80);
    rig.state.setOneADC(2, 0x0100);
    rig.state.setOneCounter(6, 7);
    // A first counter of 0 is no value the state model keeps.
    rig.state.setOneCounter(3, 0);

    Observer live(rig.broker.port());
    QVERIFY(live.subscribe());
    QVERIFY(rig.connectBridge());
    // Hidden: zone 2, partition 1 (it holds zone 2) and relay 3.
    const QStringList picture{"pp/zone/state/1=24", "pp/zone/state/3=0",  "pp/zone/state/4=0",
                              "pp/zone/state/5=0",  "pp/zone/state/6=0",  "pp/relay/state/1=1",
                              "pp/relay/state/2=0", "pp/part/state/2=0",  "pp/part/state/3=0",
                              "pp/zone/adc/5=12.5", "pp/zone/counter/6=7"};
    QTRY_COMPARE_WITH_TIMEOUT(live.lines(), picture, waitMs);
    QCOMPARE(rig.monitorLines("Отправл.: ").size(), picture.size());
    QCOMPARE(rig.monitorLines("Отправл.: ").first(), "Отправл.: pp/zone/state/1 [24]");

    // A newcomer gets the same picture from the broker alone.
    Observer newcomer(rig.broker.port());
    QVERIFY(newcomer.subscribe());
    QStringList retained = newcomer.untilMarker();
    std::sort(retained.begin(), retained.end());
    QStringList expected;
    for (const QString &entry : picture)
        expected << entry + '*';
    std::sort(expected.begin(), expected.end());
    QCOMPARE(retained, expected);
}

void TestMqttBridge::changesPublished_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("published");

    QTest::newRow("zone") << "zone 3 24" << QStringList{"pp/zone/state/3=24"};
    QTest::newRow("zone without control") << "zone 4 37" << QStringList{"pp/zone/state/4=37"};
    QTest::newRow("hidden zone") << "zone 2 24" << QStringList{};
    QTest::newRow("zone outside the configuration")
        << "zone 12 24" << QStringList{"pp/zone/state/12=24"};
    QTest::newRow("partition") << "part 2 24" << QStringList{"pp/part/state/2=24"};
    QTest::newRow("partition of a hidden zone") << "part 1 24" << QStringList{};
    QTest::newRow("relay") << "relay 2 1" << QStringList{"pp/relay/state/2=1"};
    QTest::newRow("hidden relay") << "relay 3 1" << QStringList{};
    QTest::newRow("ADC") << "adc 5 3200" << QStringList{"pp/zone/adc/5=12.5"};
    QTest::newRow("ADC of a hidden zone") << "adc 2 3200" << QStringList{};
    QTest::newRow("counter") << "counter 6 1234567" << QStringList{"pp/zone/counter/6=1234567"};
    QTest::newRow("counter of a hidden zone") << "counter 2 5" << QStringList{};
    QTest::newRow("panel lost: everything cleared")
        << "lost" << QStringList{"pp/zone/state/0=0", "pp/part/state/0=0", "pp/relay/state/0=0"};
}

// Each change is followed by one on relay 1, which must come out last: had
// the change published anything else, it would have come before.
void TestMqttBridge::changesPublished()
{
    QFETCH(QString, change);
    QFETCH(QStringList, published);

    Rig rig;
    QVERIFY(rig.startBroker());
    rig.state.setVersion(200);
    rig.state.setShState(1, 24, nullptr);
    QVERIFY(rig.connectBridge());
    Observer live(rig.broker.port());
    QVERIFY(live.subscribe());
    // The picture comes retained or, when the bridge is still publishing it,
    // live; either way before the change, which follows it on one connection.
    QTRY_VERIFY_WITH_TIMEOUT(
        !live.lines().filter(QRegularExpression("^pp/zone/state/1=24\\*?$")).isEmpty(), waitMs);
    const int monitored = rig.monitor.count();

    const QStringList words = change.split(' ');
    const int number = words.value(1).toInt();
    const int value = words.value(2).toInt();
    if (words.first() == "zone")
        rig.state.setShState(quint16(number), quint8(value), nullptr);
    else if (words.first() == "part")
        emit rig.state.partStateChanged(uchar(number), uchar(value));
    else if (words.first() == "relay")
        rig.state.setRlState(quint8(number), value != 0);
    else if (words.first() == "adc")
        rig.state.setOneADC(quint16(number), qint16(value));
    else if (words.first() == "counter")
        rig.state.setOneCounter(quint16(number), quint64(value));
    else
        rig.state.setVersion(0);
    rig.state.setRlState(1, !rig.state.rlState(1));

    const QString last = QStringLiteral("pp/relay/state/1=%1").arg(rig.state.rlState(1) ? 1 : 0);
    QTRY_VERIFY_WITH_TIMEOUT(live.lines().contains(last), waitMs);
    QCOMPARE(live.lines().mid(live.lines().indexOf(last) - published.size()),
             published + QStringList{last});
    QStringList lines;
    for (const QString &entry : published)
        lines << QStringLiteral("Отправл.: %1 [%2]")
                     .arg(entry.section('=', 0, 0), entry.section('=', 1));
    QCOMPARE(rig.monitor.count() - monitored, published.size() + 1);
    for (int i = 0; i < published.size(); ++i)
        QCOMPARE(rig.monitor.at(monitored + i).at(0).toString(), lines.at(i));
}

void TestMqttBridge::commandsFiltered_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("command");

    QTest::newRow("zone") << "pp/zone/control/1"
                          << "24"
                          << "zone 1 24";
    QTest::newRow("zone, leading zero") << "pp/zone/control/3"
                                        << "0109"
                                        << "zone 3 109";
    QTest::newRow("hidden zone") << "pp/zone/control/2"
                                 << "24"
                                 << "";
    QTest::newRow("zone without control") << "pp/zone/control/4"
                                          << "24"
                                          << "";
    QTest::newRow("malformed payload") << "pp/zone/control/1"
                                       << "arm"
                                       << "";
    QTest::newRow("partition") << "pp/part/control/3"
                               << "111"
                               << "part 3 111";
    QTest::newRow("partition of a hidden zone") << "pp/part/control/1"
                                                << "109"
                                                << "";
    QTest::newRow("partition of a zone without control") << "pp/part/control/2"
                                                         << "109"
                                                         << "";
    QTest::newRow("relay") << "pp/relay/control/2"
                           << "0"
                           << "relay 2 off";
    QTest::newRow("hidden relay") << "pp/relay/control/3"
                                  << "1"
                                  << "";
    // Not configured: the panel link's queues refuse it, not the front.
    QTest::newRow("zone outside the configuration") << "pp/zone/control/99"
                                                    << "112"
                                                    << "zone 99 112";
    QTest::newRow("other base") << "qq/zone/control/1"
                                << "24"
                                << "";
}

// What the broker delivers is filtered again here: a subscription the front
// no longer wants may still deliver until the broker has dropped it.
void TestMqttBridge::commandsFiltered()
{
    QFETCH(QString, topic);
    QFETCH(QString, payload);
    QFETCH(QString, command);

    Rig rig;
    rig.settings.on = false;
    rig.bridge.restart();
    rig.bridge.mqttReceived(topic, payload, false);
    QCOMPARE(rig.commands, command.isEmpty() ? QStringList{} : QStringList{command});
    QCOMPARE(rig.monitorLines("Получено: "),
             QStringList{QStringLiteral("Получено: %1 [%2]").arg(topic, payload)});
    // The same kept by the broker from earlier is never a command.
    rig.commands.clear();
    rig.bridge.mqttReceived(topic, payload, true);
    QVERIFY(rig.commands.isEmpty());
}

// A "disarm" left retained on a control topic is replayed by the broker at
// every subscription; it must not run, while a live one must.
void TestMqttBridge::commandsFromTheBroker()
{
    Rig rig;
    QVERIFY(rig.startBroker());
    Observer sender(rig.broker.port());
    QTRY_COMPARE_WITH_TIMEOUT(sender.connected.count(), 1, waitMs);
    QVERIFY(sender.client.publish({"pp/zone/control/1", "109", true}));
    QVERIFY(sender.client.publish({"pp/zone/control/4", "109", true}));
    QVERIFY(
        QTest::qWaitFor([&] { return rig.broker.log().count("Received PUBLISH") >= 2; }, waitMs));

    QVERIFY(rig.connectBridge());
    QCOMPARE(rig.monitorLines("Подписка: "),
             (QStringList{"Подписка: pp/zone/control/1", "Подписка: pp/zone/control/3",
                          "Подписка: pp/zone/control/5", "Подписка: pp/zone/control/6",
                          "Подписка: pp/relay/control/1", "Подписка: pp/relay/control/2",
                          "Подписка: pp/part/control/3"}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.monitorLines("Получено: "),
                              QStringList{"Получено: pp/zone/control/1 [109]"}, waitMs);
    QVERIFY(sender.client.publish({"pp/zone/control/1", "24", false}));
    QVERIFY(sender.client.publish({"pp/part/control/3", "111", false}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.commands, (QStringList{"zone 1 24", "part 3 111"}), waitMs);
}

void TestMqttBridge::restartTakesSettingsAndConfiguration()
{
    Rig rig;
    QVERIFY(rig.startBroker());
    QVERIFY(rig.connectBridge());
    QVERIFY(rig.bridge.isConnected());

    // Zone 4 moves to partition 3 and zone 6 is hidden now: partition 2
    // holds no zone without control any more, partition 3 holds both.
    rig.config.partZonesMap = {{1, {1, 2, 3}}, {2, {5}}, {3, {4, 6}}};
    rig.settings.hiddenZones = {2, 6};
    rig.settings.baseTopic = "site";
    rig.monitor.clear();
    QVERIFY(rig.connectBridge());
    QCOMPARE(rig.connections.count(), 3);
    QCOMPARE(rig.connections.at(1).at(0).toBool(), false);
    QCOMPARE(rig.monitorLines("Подписка: "),
             (QStringList{"Подписка: site/zone/control/1", "Подписка: site/zone/control/3",
                          "Подписка: site/zone/control/5", "Подписка: site/relay/control/1",
                          "Подписка: site/relay/control/2", "Подписка: site/part/control/2"}));
    QVERIFY(!rig.monitorLines("Отправл.: site/part/state/2").isEmpty());
    QVERIFY(rig.monitorLines("Отправл.: site/part/state/3").isEmpty());

    rig.settings.on = false;
    rig.bridge.restart();
    QVERIFY(!rig.bridge.isConnected());
    QCOMPARE(rig.connections.last().at(0).toBool(), false);
    rig.monitor.clear();
    rig.state.setShState(1, 24, nullptr);
    QCOMPARE(rig.monitor.count(), 0);
}

QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqttbridge.moc"
