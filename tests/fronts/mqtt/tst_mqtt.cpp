// The wrapper the server's bridge uses, against a real mosquitto broker and,
// for the states of a connection, a silent listener and a closed port.
#include "fronts/mqtt/Mqtt.h"
#include "fronts/mqtt/MqttClient.h"
#include "settings/TlsTrust.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FreePort.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/TestCertificates.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

namespace {

// Every wait goes against a real broker process, so the limit is generous.
constexpr int waitMs = 15000;
const QString loopback = QStringLiteral("127.0.0.1");

struct Spies {
    explicit Spies(Mqtt &mqtt)
        : connected(&mqtt, &Mqtt::connected), disconnected(&mqtt, &Mqtt::disconnected),
          errors(&mqtt, &Mqtt::error), received(&mqtt, &Mqtt::received)
    {
    }

    // Returns the text of the i-th error signal, which the signal carries as its first argument.
    QString error(int i) const { return errors.at(i).at(0).toString(); }

    QSignalSpy connected;
    QSignalSpy disconnected;
    QSignalSpy errors;
    QSignalSpy received;
};

// A broker of the test's own and the wrapper that connects to it.
struct Rig {
    // Members are initialised in declaration order, and this constructor depends on it: dir exists
    // before the broker uses its path, clock before mqtt, and mqtt before the spies that attach to
    // it.
    Rig() : broker(dir.path()), mqtt(clock), spies(mqtt) {}

    // The defaults leave the client id empty and connect without a user name or password.
    void connectBridge(const QString &clientId = {}, const QString &user = {},
                       const QString &password = {})
    {
        mqtt.init(loopback, broker.port(), clientId, user, password);
        mqtt.connect();
    }

    QTemporaryDir dir;
    MosquittoBroker broker;
    FakeClock clock;
    Mqtt mqtt;
    Spies spies;
};

// A plain client beside the wrapper, to see what reaches the broker and to
// send what the wrapper must read.
struct Observer {
    // Each Observer has its own FakeClock, so advancing the Rig's clock does not affect it. It
    // starts connecting immediately; callers wait on `connected` before using it.
    explicit Observer(quint16 port)
        : client(clock, loopback, port, false), connected(&client, &MqttClient::connected),
          received(&client, &MqttClient::received), subscribed(&client, &MqttClient::subscribed)
    {
        client.setKeepAlive(5);
        client.connectToHost();
    }

    FakeClock clock;
    MqttClient client;
    QSignalSpy connected;
    QSignalSpy received;
    QSignalSpy subscribed;
};

} // namespace

class tst_Mqtt : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void errorToString_data();
    void errorToString();

    void publishBeforeConnectedSendsNothing();
    void disconnectAnnouncesOnlyALiveClient_data();
    void disconnectAnnouncesOnlyALiveClient();
    void receivedPayloads_data();
    void receivedPayloads();
    void brokerRestartAnnouncedAgain();
    void credentials_data();
    void credentials();
    void tlsTrustGivenToEveryClient_data();
    void tlsTrustGivenToEveryClient();

private:
    QTemporaryDir certificateDir;
    QScopedPointer<TestCertificates> certificates;
};

// QSignalSpy can store MqttMessage arguments only once the type is registered. The certificates
// are made once here and shared by every test.
void tst_Mqtt::initTestCase()
{
    qRegisterMetaType<MqttMessage>();
    QVERIFY(certificateDir.isValid());
    certificates.reset(new TestCertificates(certificateDir.path()));
    QVERIFY(certificates->create());
}

// Socket errors map from the QAbstractSocket code plus one, and 0 is unknown. MQTT errors start at
// 0x10000 and end at NoPingResponse (0x10005). Negative values, the lowest int, values between the
// two ranges and anything past 0x10005 all give "Unknown Error".
void tst_Mqtt::errorToString_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "Unknown Error";
    QTest::newRow("connection refused")
        << int(QAbstractSocket::ConnectionRefusedError) + 1 << "Socket connection refused";
    QTest::newRow("ssl handshake")
        << int(QAbstractSocket::SslHandshakeFailedError) + 1 << "Socket ssl handshake failed";
    QTest::newRow("temporary") << int(QAbstractSocket::TemporaryError) + 1
                               << "Socket temporary error";
    QTest::newRow("24") << 24 << "Unknown Error";
    QTest::newRow("-1") << -1 << "Unknown Error";
    QTest::newRow("lowest") << std::numeric_limits<int>::min() << "Unknown Error";
    QTest::newRow("99") << 99 << "Unknown Error";
    QTest::newRow("0x10000") << 0x10000 << "Mqtt unacceptable protocol version";
    QTest::newRow("0x10003") << 0x10003 << "Mqtt bad user name or password";
    QTest::newRow("0x10005") << int(MqttClient::NoPingResponse) << "Mqtt no ping response";
    QTest::newRow("0x10006") << 0x10006 << "Unknown Error";
    QTest::newRow("0xFFFF") << 0xFFFF << "Unknown Error";
}

void tst_Mqtt::errorToString()
{
    QFETCH(int, code);
    QTEST(Mqtt::errorToString(code), "text");
}

// A publish made before the connection exists is dropped, not queued for later.
void tst_Mqtt::publishBeforeConnectedSendsNothing()
{
    Rig rig;
    QVERIFY(rig.broker.start());
    rig.connectBridge("bridge");
    QVERIFY(!rig.mqtt.isConnected());
    rig.mqtt.publish("pp/zone/state/1", "24", true);
    QTRY_COMPARE_WITH_TIMEOUT(rig.spies.connected.count(), 1, waitMs);
    QVERIFY(rig.mqtt.isConnected());
    rig.mqtt.publish("pp/marker", "1", true);

    // Retained messages come on subscription in the order they were kept:
    // had the early one gone out, it would come first.
    QTRY_VERIFY_WITH_TIMEOUT(rig.broker.log().contains("Received PUBLISH from bridge"), waitMs);
    // The observer subscribes only after the broker has logged the wrapper's publish. It therefore
    // expects exactly one retained message, the marker.
    Observer observer(rig.broker.port());
    QTRY_COMPARE_WITH_TIMEOUT(observer.connected.count(), 1, waitMs);
    QVERIFY(observer.client.subscribe("pp/#"));
    QTRY_COMPARE_WITH_TIMEOUT(observer.received.count(), 1, waitMs);
    QCOMPARE(observer.received.at(0).at(0).value<MqttMessage>().topic, "pp/marker");
}

// A disconnect is announced when the wrapper is connected, or when TCP was accepted but the
// listener never answers. It is not announced while the wrapper waits to retry after a refusal, or
// when connect was never called.
void tst_Mqtt::disconnectAnnouncesOnlyALiveClient_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("announced");

    QTest::newRow("connected") << "broker" << 1;
    QTest::newRow("still connecting") << "silent listener" << 1;
    QTest::newRow("refused, waiting to retry") << "closed port" << 0;
    QTest::newRow("never connected") << "none" << 0;
}

void tst_Mqtt::disconnectAnnouncesOnlyALiveClient()
{
    QFETCH(QString, peer);
    QFETCH(int, announced);

    QTemporaryDir dir;
    MosquittoBroker broker(dir.path());
    QTcpServer silent;
    // For the "closed port" and "none" rows this is a free port with nothing listening on it.
    quint16 port = FreePort::tcp();
    if (peer == "broker") {
        QVERIFY(broker.start());
        port = broker.port();
    } else if (peer == "silent listener") {
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        port = silent.serverPort();
    }

    FakeClock clock;
    Mqtt mqtt(clock);
    Spies spies(mqtt);
    // The client id, user and password are left to their defaults.
    mqtt.init(loopback, port);
    if (peer != "none")
        mqtt.connect();
    if (peer == "broker")
        QTRY_COMPARE_WITH_TIMEOUT(spies.connected.count(), 1, waitMs);
    else if (peer == "silent listener")
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), waitMs);
    else if (peer == "closed port")
        QTRY_COMPARE_WITH_TIMEOUT(spies.errors.count(), 1, waitMs);

    mqtt.disconnect();
    QCOMPARE(spies.disconnected.count(), announced);
    QVERIFY(!mqtt.isConnected());
    // A second disconnect must not announce again.
    mqtt.disconnect();
    QCOMPARE(spies.disconnected.count(), announced);
    // The dropped client's connection goes with it, without DISCONNECT.
    if (peer == "broker")
        QTRY_VERIFY_WITH_TIMEOUT(broker.log().contains("closed its connection"), waitMs);
}

// A payload is read as UTF-8 up to its first zero byte. Each invalid byte becomes U+FFFD, so the
// two bytes here give two replacement characters.
void tst_Mqtt::receivedPayloads_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("text");

    QTest::newRow("command") << QByteArray("24") << "24";
    QTest::newRow("cut at the first zero byte") << QByteArray("24\0junk", 7) << "24";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("Cyrillic") << QString::fromUtf8("Тревога").toUtf8()
                              << QString::fromUtf8("Тревога");
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe") << QString(2, QChar::ReplacementCharacter);
}

void tst_Mqtt::receivedPayloads()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, text);

    Rig rig;
    QVERIFY(rig.broker.start());
    Observer sender(rig.broker.port());
    QTRY_COMPARE_WITH_TIMEOUT(sender.connected.count(), 1, waitMs);
    // Kept by the broker and delivered on subscription: an old message.
    QVERIFY(sender.client.publish({"pp/zone/control/3", "24", true}));

    rig.connectBridge();
    QTRY_COMPARE_WITH_TIMEOUT(rig.spies.connected.count(), 1, waitMs);
    rig.mqtt.subscribe("pp/zone/control/3");
    QTRY_COMPARE_WITH_TIMEOUT(rig.spies.received.count(), 1, waitMs);
    // The received signal carries the topic, the text and the retained flag; the message the
    // broker kept arrives with the flag set to true.
    QCOMPARE(rig.spies.received.at(0), (QVariantList{"pp/zone/control/3", "24", true}));

    QVERIFY(sender.client.publish({"pp/zone/control/3", payload, false}));
    QTRY_COMPARE_WITH_TIMEOUT(rig.spies.received.count(), 2, waitMs);
    // The live message arrives with the retained flag false, and its payload is decoded as the row
    // expects.
    QCOMPARE(rig.spies.received.at(1), (QVariantList{"pp/zone/control/3", text, false}));
}

void tst_Mqtt::brokerRestartAnnouncedAgain()
{
    Rig rig;
    QVERIFY(rig.broker.start());
    rig.connectBridge("bridge");
    QTRY_COMPARE_WITH_TIMEOUT(rig.spies.connected.count(), 1, waitMs);

    rig.broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(rig.spies.disconnected.count(), 1, waitMs);
    // Losing the broker produces one disconnected signal together with this socket error.
    QCOMPARE(rig.spies.error(0), "Socket remote host closed");
    QVERIFY(!rig.mqtt.isConnected());

    QVERIFY(rig.broker.start());
    // The first attempt after the loss comes after the first pause.
    rig.clock.advance(MqttClient::defaultFirstReconnectDelay);
    // The bridge subscribes and publishes everything again on this signal.
    QTRY_COMPARE_WITH_TIMEOUT(rig.spies.connected.count(), 2, 2 * waitMs);
    QVERIFY(rig.mqtt.isConnected());
    // The broker's log shows that client id "bridge" connected again with the same settings.
    QVERIFY(rig.broker.log().contains("as bridge (p1, c1, k5)"));
}

void tst_Mqtt::credentials_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");

    // The broker has one account, "bridge", with a non-ASCII password. Every failed login is
    // expected to give the same error.
    QTest::newRow("right") << "bridge" << QString::fromUtf8("пароль-1") << "";
    // mosquitto answers MQTT 3.1 clients with return code 5 for any
    // failed login.
    QTest::newRow("wrong password") << "bridge"
                                    << "wrong"
                                    << "Mqtt not authorized";
    QTest::newRow("unknown user") << "other" << QString::fromUtf8("пароль-1")
                                  << "Mqtt not authorized";
    // With an empty user and password the wrapper connects anonymously, and this broker refuses
    // that.
    QTest::newRow("anonymous") << ""
                               << ""
                               << "Mqtt not authorized";
}

void tst_Mqtt::credentials()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, error);

    Rig rig;
    QVERIFY(rig.broker.addAccount("bridge", QString::fromUtf8("пароль-1")));
    QVERIFY(rig.broker.start());
    rig.connectBridge("bridge", user, password);
    if (error.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.spies.connected.count(), 1, waitMs);
        QCOMPARE(rig.spies.errors.count(), 0);
        return;
    }
    // Retries may add further errors, so the test checks only the first one.
    QTRY_VERIFY_WITH_TIMEOUT(rig.spies.errors.count() >= 1, waitMs);
    QCOMPARE(rig.spies.error(0), error);
    QCOMPARE(rig.spies.connected.count(), 0);
}

void tst_Mqtt::tlsTrustGivenToEveryClient_data()
{
    QTest::addColumn<bool>("trustGiven");
    QTest::newRow("test authority given") << true;
    QTest::newRow("system authorities only") << false;
}

void tst_Mqtt::tlsTrustGivenToEveryClient()
{
    QFETCH(bool, trustGiven);

    Rig rig;
    // The broker's certificate is issued by the test's own authority, which no system store holds.
    // Without setSslConfiguration the handshake fails.
    rig.broker.useTls(certificates->caFile(), certificates->serverCertificate(),
                      certificates->serverKey());
    QVERIFY(rig.broker.start());
    if (trustGiven)
        rig.mqtt.setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    // The final `true` asks for the TLS connection this broker requires.
    rig.mqtt.init("localhost", rig.broker.port(), "bridge", {}, {}, true);
    // A second connect builds a new client: the trust must reach it too.
    rig.mqtt.connect();
    // This second connect makes a new client. It succeeds only if the trust given before is copied
    // to each client the wrapper makes.
    rig.mqtt.connect();
    if (trustGiven) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.spies.connected.count(), 1, waitMs);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.spies.errors.count() >= 1, waitMs);
    QCOMPARE(rig.spies.error(0), "Socket ssl handshake failed");
    QCOMPARE(rig.spies.connected.count(), 0);
}

QTEST_GUILESS_MAIN(tst_Mqtt)
#include "tst_mqtt.moc"
