// Configuration command 21 through the configuration canal of both channel
// servers, with the MQTT front behind it and a real mosquitto broker: the
// record read and stored, the connection state, the pushes of state, errors
// and monitor lines, and requests of a wrong shape that must change nothing.
#include "config/MqttCommands.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "fronts/mqtt/Mqtt.h"
#include "fronts/mqtt/MqttBridge.h"
#include "panel/model/StateC2000PP.h"
#include "settings/MqttSettings.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/support/MosquittoBroker.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Upper bound for each QTRY wait on the broker connection, its subscriptions or its loss, in
// milliseconds.
constexpr int waitMs = 15000;
constexpr qintptr localA = ConfigCanalRig::localA;
constexpr qintptr localB = ConfigCanalRig::localB;
constexpr qintptr tcpA = ConfigCanalRig::tcpA;
// The command code of every request and reply built here; of() filters the sent list by it
// together with a sub-command.
constexpr quint8 mqttCode = 21;

using Sent = ConfigCanalRig::Sent;
using SentList = ConfigCanalRig::SentList;

// Builds one canal message from code 21, the sub-command and any trailing fields, laid out as
// ConfigCanalRig::message lays them out.
template <typename... Fields> QByteArray message(quint8 sub, const Fields &...fields)
{
    return ConfigCanalRig::message(mqttCode, sub, fields...);
}

SentList toAll(const QByteArray &data)
{
    return ConfigCanalRig::toAll(data);
}

// The record is switched on and has a non-ASCII password so tests can search for it in sent bytes,
// and relay 3 hidden so its control topic must not be subscribed.
MqttSettings brokerAt(quint16 port, const QString &baseTopic)
{
    MqttSettings settings;
    settings.on = true;
    settings.port = qint16(port);
    settings.clientId = "bridge";
    settings.user = "user";
    settings.password = QString::fromUtf8("секрет-42");
    settings.baseTopic = baseTopic;
    settings.hiddenRelays = {3};
    return settings;
}

// Yields an empty array when the stored file is missing, so comparing it against a record's bytes
// fails rather than stopping the test.
QByteArray fileBytes()
{
    QFile file(baseDir() + QLatin1String(Paths::mqtt));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The configuration canal with the front behind it, wired as the server
// wires them.
struct Rig : ConfigCanalRig {
    // Members are built in declaration order, so settings and state exist before bridge takes them
    // and bridge exists before commands takes it; state uses the clock from the base rig.
    Rig()
        : mqtt(clock), bridge(mqtt, settings, panel.config, state),
          commands(protocol, bridge, settings)
    {
        // Without this registration the protocol would route no code-21 request to the commands
        // object and every test would see no reply.
        protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Mqtt, commands);
        // These four connections carry connection, loss, error and received messages from the
        // client to the bridge, whose reactions come back to the canal as the pushes of
        // sub-commands 2, 3 and 8.
        QObject::connect(&mqtt, &Mqtt::connected, &bridge, &MqttBridge::mqttConnected);
        QObject::connect(&mqtt, &Mqtt::disconnected, &bridge, &MqttBridge::mqttDisconnected);
        QObject::connect(&mqtt, &Mqtt::error, &bridge, &MqttBridge::mqttError);
        QObject::connect(&mqtt, &Mqtt::received, &bridge, &MqttBridge::mqttReceived);
    }

    // Only the entries in the sent list with code 21 and this sub-command, in the order they were
    // sent.
    SentList of(quint8 sub) const { return ConfigCanalRig::of(mqttCode, sub); }

    MqttSettings settings;
    StateC2000PP state{clock};
    Mqtt mqtt;
    MqttBridge bridge;
    MqttCommands commands;
};

} // namespace

class TestMqttCommands : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void getAnswersTheRequesterAlone_data();
    void getAnswersTheRequesterAlone();
    void setStoresAppliesAndBroadcasts_data();
    void setStoresAppliesAndBroadcasts();
    void connectionPushedToEveryClient();
    void monitorLinesToSubscribersOnly();
    void malformedChangesNothing_data();
    void malformedChangesNothing();

private:
    // Recreated before each test, so every test starts with no stored record; init points the base
    // directory at it and cleanup deletes it.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestMqttCommands::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("Base")));
}

void TestMqttCommands::cleanup()
{
    dir.reset();
}

void TestMqttCommands::getAnswersTheRequesterAlone_data()
{
    QTest::addColumn<bool>("local");
    QTest::newRow("local") << true;
    QTest::newRow("tcp") << false;
}

void TestMqttCommands::getAnswersTheRequesterAlone()
{
    QFETCH(bool, local);
    Rig rig;
    // Assigned directly rather than through sub-command 4, so nothing is stored or applied and
    // port 1883 is never contacted.
    rig.settings = brokerAt(1883, "pp");
    const qintptr client = local ? localA : tcpA;

    // Sub 5 is answered by sub 6 carrying the record, and sub 1 by sub 2 with false because the
    // client never connected; both go only to the requesting client.
    rig.send(local, message(5));
    rig.send(local, message(1));
    QCOMPARE(rig.sent, (SentList{{local, client, message(6) + rig.settings.toBytes()},
                                 {local, client, message(2, false)}}));
    // Sub-commands the server only sends, and unknown ones, get nothing.
    for (quint8 sub : {2, 3, 6, 8, 9, 0, 255})
        rig.send(local, message(sub));
    // Still the two answers from above: none of the sends in the loop added an entry.
    QCOMPARE(rig.sent.size(), 2);
}

void TestMqttCommands::setStoresAppliesAndBroadcasts_data()
{
    QTest::addColumn<QString>("baseTopic");
    QTest::addColumn<QString>("stored");

    // The stored topic is trimmed with inner blank runs folded, "  my   site " becoming "my site";
    // blanks only, or a wildcard, fall back to "pp".
    QTest::newRow("plain") << "site"
                           << "site";
    QTest::newRow("blanks only") << "   "
                                 << "pp";
    QTest::newRow("trimmed and folded") << "  my   site "
                                        << "my site";
    QTest::newRow("wildcard") << "site/#"
                              << "pp";
}

void TestMqttCommands::setStoresAppliesAndBroadcasts()
{
    QFETCH(QString, baseTopic);
    QFETCH(QString, stored);

    QTemporaryDir brokerDir;
    MosquittoBroker broker(brokerDir.path());
    QVERIFY(broker.start());
    Rig rig;
    // Relays 1 to 3 are configured while 3 is hidden, so after connecting only the topics of 1 and
    // 2 may be subscribed.
    rig.panel.config.rlList = {1, 2, 3};
    MqttSettings received = brokerAt(broker.port(), baseTopic);
    // The expected record is copied after this, so the stored and broadcast record must carry the
    // empty password too.
    received.password.clear();
    rig.send(false, message(4) + received.toBytes());

    MqttSettings expected = received;
    expected.baseTopic = stored;
    QCOMPARE(rig.settings, expected);
    QCOMPARE(fileBytes(), expected.toBytes());
    // The record goes to every client, the sending TCP client included, and not only to the
    // requester.
    QCOMPARE(rig.all(), toAll(message(6) + expected.toBytes()));
    // Applied: connected with the new base topic, hidden relay 3 left out.
    QTRY_COMPARE_WITH_TIMEOUT(rig.of(2), toAll(message(2, true)), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        broker.log().contains("Received SUBSCRIBE from bridge") &&
            broker.log().contains(QStringLiteral("%1/relay/control/2").arg(stored)),
        waitMs);
    QVERIFY(!broker.log().contains(QStringLiteral("%1/relay/control/3").arg(stored)));
    // Cleared so the next comparison sees only the answer to this local request.
    rig.sent.clear();
    rig.send(true, message(1));
    QCOMPARE(rig.sent, (SentList{{true, localA, message(2, true)}}));
}

void TestMqttCommands::connectionPushedToEveryClient()
{
    QTemporaryDir brokerDir;
    MosquittoBroker broker(brokerDir.path());
    QVERIFY(broker.start());
    Rig rig;
    rig.send(true, message(4) + brokerAt(broker.port(), "pp").toBytes());
    QTRY_COMPARE_WITH_TIMEOUT(rig.of(2), toAll(message(2, true)), waitMs);

    rig.sent.clear();
    // Stopping the broker must push false and the socket error text to every client.
    broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(rig.of(2), toAll(message(2, false)), waitMs);
    QCOMPARE(rig.of(3), toAll(message(3, QStringLiteral("Socket remote host closed"))));

    // Switched off: the client that keeps trying goes too.
    rig.sent.clear();
    MqttSettings off = rig.settings;
    off.on = false;
    rig.send(true, message(4) + off.toBytes());
    QCOMPARE(rig.of(6), toAll(message(6) + off.toBytes()));
    rig.send(true, message(1));
    // The last entry is checked because the sub-6 broadcast of the switched-off record came before
    // it.
    QCOMPARE(rig.sent.last(), (Sent{true, localA, message(2, false)}));
}

void TestMqttCommands::monitorLinesToSubscribersOnly()
{
    QTemporaryDir brokerDir;
    MosquittoBroker broker(brokerDir.path());
    QVERIFY(broker.start());
    Rig rig;
    rig.panel.config.shList = {1};
    // Zone 1 holds state 24, which the bridge publishes once connected and reports as the third
    // monitor line.
    rig.state.setShState(1, 24, nullptr);
    // tcpA and localB subscribe, while localA subscribes and then withdraws; none of these
    // requests gets a reply.
    rig.send(false, message(7, true));
    emit rig.protocol.local.link.readyRead(localB, message(7, true));
    rig.send(true, message(7, true));
    rig.send(true, message(7, false));
    QVERIFY(rig.sent.isEmpty());

    rig.send(true, message(4) + brokerAt(broker.port(), "pp").toBytes());
    // Each line goes first to localB and then to tcpA; localA gets none because it withdrew.
    const QStringList lines{"Подключено!", "Подписка: pp/zone/control/1",
                            "Отправл.: pp/zone/state/1 [24]"};
    SentList expected;
    for (const QString &line : lines)
        expected << Sent{true, localB, message(8, line)} << Sent{false, tcpA, message(8, line)};
    QTRY_COMPARE_WITH_TIMEOUT(rig.of(8), expected, waitMs);
    // Every sent entry, not only the monitor lines, is searched for the UTF-8 bytes of the
    // password.
    for (const Sent &entry : rig.sent)
        QVERIFY(!entry.data.contains(QString::fromUtf8("секрет-42").toUtf8()));

    // A client that leaves takes its subscription along.
    rig.sent.clear();
    // Dropping tcpA must remove its subscription, so the next line reaches localB alone.
    emit rig.protocol.tcp.link.delConnection(tcpA);
    emit rig.bridge.monitorLine("Отключено!");
    QCOMPARE(rig.of(8), (SentList{{true, localB, message(8, QStringLiteral("Отключено!"))}}));
}

void TestMqttCommands::malformedChangesNothing_data()
{
    QTest::addColumn<QByteArray>("request");

    const QByteArray record = brokerAt(1883, "site").toBytes();
    QTest::newRow("get state, trailing") << message(1, qint8(0));
    QTest::newRow("set, nothing") << message(4);
    QTest::newRow("set, cut short") << message(4) + record.left(record.size() - 1);
    QTest::newRow("set, trailing") << message(4) + record + QByteArray(1, '\0');
    // After the leading fields comes a string length near 2 GB with no bytes behind it.
    QTest::newRow("set, string too long") << message(4, true, true, qint16(1883), 0x7FFFFFF0);
    QTest::newRow("get, trailing") << message(5, qint8(0));
    QTest::newRow("monitor, nothing") << message(7);
    // Monitor takes a single bool, so a second one is trailing data.
    QTest::newRow("monitor, trailing") << message(7, true, true);
}

void TestMqttCommands::malformedChangesNothing()
{
    QFETCH(QByteArray, request);
    Rig rig;
    const MqttSettings before = rig.settings;
    rig.send(true, request);
    QVERIFY(rig.sent.isEmpty());
    QCOMPARE(rig.settings, before);
    // No stored file may appear, as the rejected set requests must write nothing.
    QVERIFY(!QFile::exists(baseDir() + QLatin1String(Paths::mqtt)));
    // Had the monitor request been taken, this line would reach the client.
    emit rig.bridge.monitorLine("x");
    QVERIFY(rig.sent.isEmpty());
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestMqttCommands)
#include "tst_mqttcommands.moc"
