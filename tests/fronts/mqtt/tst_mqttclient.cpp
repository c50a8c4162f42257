// The client against a real mosquitto broker started by the test (plain and
// TLS listeners on loopback, stopped and started again for reconnection), and
// against a broker that misbehaves: a scripted peer on loopback that answers
// what the test tells it to, byte for byte. Each client keeps time by a clock
// the test moves: keep-alive, time-outs and reconnection pauses pass at once.
#include "fronts/mqtt/MqttClient.h"
#include "fronts/mqtt/MqttCodec.h"
#include "fronts/mqtt/MqttPacketReader.h"
#include "settings/TlsTrust.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/TestCertificates.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Upper bound in real milliseconds for each wait on socket or broker events; keep-alive, time-outs
// and reconnection pauses run on the fake clock instead, so they never use this.
constexpr int waitMs = 15000;
const QString loopback = QStringLiteral("127.0.0.1");
// A CONNACK under MQTT 3.1: type byte, remaining length 2, no flags, return code 0 (accepted).
const QByteArray connack = QByteArray::fromHex("20020000");

// Takes one client connection and records every byte the client sends.
class FakeBroker : public QObject {
public:
    FakeBroker()
    {
        // Port 0 is implied, so the system picks a free port, which port() reports for the client
        // to dial.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, this, &FakeBroker::accept);
    }

    quint16 port() const { return server.serverPort(); }
    bool peerClosed() const { return closed; }
    // Only valid after accept() has run; before any client connects, peer is null.
    void send(const QByteArray &bytes) { peer->write(bytes); }
    // From now on the client's bytes stay in the kernel's buffers.
    void stopReading()
    {
        // A one-byte read buffer keeps Qt from draining the socket. Disconnecting every connection
        // to this object removes the readyRead handler, so bytes stop growing and the client's
        // writes back up. It also removes the disconnected handler, so peerClosed() no longer
        // changes after this call.
        peer->setReadBufferSize(1);
        peer->disconnect(this);
    }

    // The client's packets so far.
    QList<MqttPacket> packets() const
    {
        // Reparses every byte from the start on each call. The cap is the largest encodable
        // length, so no client packet is refused for size. The loop stops at the first incomplete
        // or unparsable packet.
        MqttPacketReader reader(MqttPacket::maxEncodableLength);
        reader.append(bytes);
        QList<MqttPacket> list;
        MqttPacket packet;
        while (reader.next(packet) == MqttPacketReader::Status::Complete)
            list << packet;
        return list;
    }

    // Every byte the client has sent since the connection, kept raw so tests can compare the exact
    // wire form.
    QByteArray bytes;

private:
    void accept()
    {
        // Only the latest connection is kept; each test makes a single client connect once.
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, this, [this] { bytes += peer->readAll(); });
        QObject::connect(peer, &QTcpSocket::disconnected, this, [this] { closed = true; });
    }

    QTcpServer server;
    // QPointer becomes null if the server-owned socket is deleted, instead of dangling.
    QPointer<QTcpSocket> peer;
    bool closed = false;
};

// A client and what it has said so far.
struct Peer {
    // Members are built in declaration order: clock, then client, which takes the clock, then the
    // spies on the client's signals. Reordering them would hand the client an unbuilt clock.
    explicit Peer(quint16 port, const QString &id = {}, bool tls = false,
                  const QString &host = loopback)
        : client(clock, host, port, tls), connected(&client, &MqttClient::connected),
          disconnected(&client, &MqttClient::disconnected), errors(&client, &MqttClient::error),
          received(&client, &MqttClient::received), subscribed(&client, &MqttClient::subscribed),
          unsubscribed(&client, &MqttClient::unsubscribed)
    {
        client.setClientId(id);
        // Keep-alive of 5 s is the default every test expects, e.g. "k5" in the broker log and 5
        // in the expected CONNECT encoding.
        client.setKeepAlive(5);
    }

    // The first argument of the i-th received signal. Reading it as MqttMessage needs the meta
    // type registered in initTestCase.
    MqttMessage message(int i) const { return received.at(i).at(0).value<MqttMessage>(); }
    int error(int i) const { return errors.at(i).at(0).toInt(); }

    FakeClock clock;
    MqttClient client;
    QSignalSpy connected;
    QSignalSpy disconnected;
    QSignalSpy errors;
    QSignalSpy received;
    QSignalSpy subscribed;
    QSignalSpy unsubscribed;
};

// Builds a raw PUBLISH so tests can send packets the client must parse. Flags follow MQTT: bit 0
// is retain and bits 1–2 are QoS, so 1 is retained, 2 is QoS 1 and 4 is QoS 2. The body must
// already hold the length-prefixed topic, then the packet id for QoS above 0, then the payload.
QByteArray publishPacket(quint8 flags, const QByteArray &body)
{
    return MqttPacket{MqttPacket::Publish, flags, body}.encode();
}

} // namespace

class tst_MqttClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void connectSubscribeReceive_data();
    void connectSubscribeReceive();
    void retainedReadBack();
    void invalidTopicsStayLocal();
    void keepAliveWithShortInterval();
    void reconnectsAfterBrokerRestart();
    void tls_data();
    void tls();

    void connackRefusals_data();
    void connackRefusals();
    void malformedPackets_data();
    void malformedPackets();
    void packetsInPiecesAndTogether();
    void higherQosAnswered();
    void refusedSubscription();
    void noPingResponse();
    void noConnack();
    void publishingWhileDisconnectedStaysBounded();
    void stalledBrokerEndsTheConnection();
    void oversizedMessageRefusedAlone();

private:
    // Connects the peer to the fake broker and, if asked, lets the broker
    // accept it; false when that did not happen in time.
    static bool handshake(FakeBroker &broker, Peer &peer, bool accept);

    // Lives as long as the test object, so the certificate files stay on disk for every TLS row.
    QTemporaryDir certificateDir;
    QScopedPointer<TestCertificates> certificates;
};

void tst_MqttClient::initTestCase()
{
    qRegisterMetaType<MqttMessage>();
    QVERIFY(certificateDir.isValid());
    // Creates the test authority, the server certificate and key, and an unrelated authority under
    // the temporary directory.
    certificates.reset(new TestCertificates(certificateDir.path()));
    QVERIFY(certificates->create());
}

void tst_MqttClient::connectSubscribeReceive_data()
{
    QTest::addColumn<QString>("clientId");
    QTest::newRow("given id") << "zone-bridge";
    // MQTT 3.1 brokers refuse an empty id: the client makes one up.
    QTest::newRow("empty id") << "";
}

void tst_MqttClient::connectSubscribeReceive()
{
    QFETCH(QString, clientId);
    QTemporaryDir dir;
    // Each test runs its own broker in its own temporary directory, so no retained message or
    // session leaks between tests.
    MosquittoBroker broker(dir.path());
    QVERIFY(broker.start());

    Peer a(broker.port(), clientId);
    a.client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(a.connected.count(), 1, waitMs);
    QCOMPARE(a.client.state(), MqttClient::State::Connected);
    const QString id = a.client.clientId();
    // 23 characters is the MQTT 3.1 limit on a client identifier, so a generated one must fit
    // within it.
    QVERIFY(clientId.isEmpty() ? !id.isEmpty() && id.size() <= 23 : id == clientId);
    // MQTT 3.1, clean session, keep-alive 5 s, as the broker saw it.
    QVERIFY2(broker.log().contains(QString("as %1 (p1, c1, k5)").arg(id)),
             qPrintable(broker.log()));

    // True only means the request was accepted locally and sent; the grant arrives later as
    // subscribed().
    QVERIFY(a.client.subscribe("pp/zone/control/+"));
    QVERIFY(a.client.subscribe("pp/marker"));
    QTRY_COMPARE_WITH_TIMEOUT(a.subscribed.count(), 2, waitMs);
    // subscribed() carries the filter as given, in request order, wildcard included.
    QCOMPARE(a.subscribed.at(0).at(0).toString(), "pp/zone/control/+");

    Peer b(broker.port());
    b.client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(b.connected.count(), 1, waitMs);
    QVERIFY(b.client.publish({"pp/zone/control/5", "24", false}));
    QTRY_COMPARE_WITH_TIMEOUT(a.received.count(), 1, waitMs);
    QCOMPARE(a.message(0), (MqttMessage{"pp/zone/control/5", "24", false}));

    // Unsubscribed: the broker keeps the order of one sender's messages, so
    // the marker arrives alone.
    QVERIFY(a.client.unsubscribe("pp/zone/control/+"));
    QTRY_COMPARE_WITH_TIMEOUT(a.unsubscribed.count(), 1, waitMs);
    // Goes nowhere now; had it been delivered, it would be message 1 and the topic check below
    // would fail.
    QVERIFY(b.client.publish({"pp/zone/control/6", "109", false}));
    QVERIFY(b.client.publish({"pp/marker", "m", false}));
    QTRY_COMPARE_WITH_TIMEOUT(a.received.count(), 2, waitMs);
    QCOMPARE(a.message(1).topic, "pp/marker");
    QCOMPARE(a.errors.count() + b.errors.count(), 0);
}

void tst_MqttClient::retainedReadBack()
{
    QTemporaryDir dir;
    MosquittoBroker broker(dir.path());
    QVERIFY(broker.start());

    Peer a(broker.port(), "publisher");
    a.client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(a.connected.count(), 1, waitMs);
    QVERIFY(a.client.publish({"pp/zone/state/12", "24", true}));
    QVERIFY(a.client.publish({"pp/zone/state/13", "1", false}));
    // Only the second, non-retained publish logs "r0". The broker handles one sender's packets in
    // order, so seeing it means the retained one before it is already stored.
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().contains("Received PUBLISH from publisher (d0, q0, r0"),
                             waitMs);

    Peer b(broker.port());
    b.client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(b.connected.count(), 1, waitMs);
    QVERIFY(b.client.subscribe("pp/zone/state/#"));
    // Only topic 12 arrives: topic 13 was not retained, so nothing of it is stored for a later
    // subscriber.
    QTRY_COMPARE_WITH_TIMEOUT(b.received.count(), 1, waitMs);
    QCOMPARE(b.message(0), (MqttMessage{"pp/zone/state/12", "24", true}));

    // A message published while subscribed is a new one, whatever its flag.
    QVERIFY(a.client.publish({"pp/zone/state/12", "109", true}));
    QTRY_COMPARE_WITH_TIMEOUT(b.received.count(), 2, waitMs);
    // The retain flag is true only for a stored message delivered at subscribe time; a live
    // delivery to an existing subscriber comes with false.
    QCOMPARE(b.message(1), (MqttMessage{"pp/zone/state/12", "109", false}));
}

void tst_MqttClient::invalidTopicsStayLocal()
{
    QTemporaryDir dir;
    MosquittoBroker broker(dir.path());
    QVERIFY(broker.start());
    Peer a(broker.port());
    a.client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(a.connected.count(), 1, waitMs);

    // The broker would drop the connection for either.
    QVERIFY(!a.client.publish({"p+/zone/state/1", "24", true}));
    // '#' must be the last level of a filter; subscribe refuses this one locally.
    QVERIFY(!a.client.subscribe("pp/#/control"));

    QVERIFY(a.client.subscribe("pp/#"));
    QTRY_COMPARE_WITH_TIMEOUT(a.subscribed.count(), 1, waitMs);
    QVERIFY(a.client.publish({"pp/zone/state/1", "24", false}));
    QTRY_COMPARE_WITH_TIMEOUT(a.received.count(), 1, waitMs);
    QCOMPARE(a.disconnected.count(), 0);
    QCOMPARE(a.errors.count(), 0);
}

void tst_MqttClient::keepAliveWithShortInterval()
{
    QTemporaryDir dir;
    MosquittoBroker broker(dir.path());
    QVERIFY(broker.start());
    Peer a(broker.port(), "pinger");
    // Set before connectToHost so the CONNECT carries 1 s, as the log check below shows ("k1").
    a.client.setKeepAlive(1);
    a.client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(a.connected.count(), 1, waitMs);
    QVERIFY(broker.log().contains("as pinger (p1, c1, k1)"));
    QVERIFY(a.client.subscribe("pp/pinger"));
    QTRY_COMPARE_WITH_TIMEOUT(a.subscribed.count(), 1, waitMs);

    // A ping each second. The broker answers in order, so a message of the
    // client's own that comes back after a ping shows its answer read: the
    // client ends a connection whose ping is still unanswered at the next.
    for (int second = 1; second <= 3; ++second) {
        // One keep-alive interval on the fake clock, which makes the client send a PINGREQ.
        a.clock.advance(1000);
        QVERIFY(a.client.publish({"pp/pinger", QByteArray::number(second), false}));
        QTRY_COMPARE_WITH_TIMEOUT(a.received.count(), second, waitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().count("Received PINGREQ from pinger") >= 3, waitMs);
    QCOMPARE(a.client.state(), MqttClient::State::Connected);
    QCOMPARE(a.disconnected.count(), 0);
    QCOMPARE(a.errors.count(), 0);
}

void tst_MqttClient::reconnectsAfterBrokerRestart()
{
    QTemporaryDir dir;
    MosquittoBroker broker(dir.path());
    QVERIFY(broker.start());
    Peer a(broker.port());
    a.client.setAutoReconnect(true);
    // First pause 100 ms, doubled after each failed attempt and held at 500 ms.
    a.client.setReconnectDelays(100, 500);
    a.client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(a.connected.count(), 1, waitMs);

    broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(a.disconnected.count(), 1, waitMs);
    // The client reports a socket error as its QAbstractSocket value plus one.
    QCOMPARE(a.error(0), int(QAbstractSocket::RemoteHostClosedError) + 1);
    // Several refused attempts, each after a pause twice the last, until the
    // pause has reached its bound.
    const QList<int> pauses{100, 200, 400, 500, 500};
    for (int attempt = 0; attempt < pauses.size(); ++attempt) {
        // Error 0 is the lost connection, and attempt n adds error n+1. Trace for attempt 0:
        // advancing 99 ms leaves one error, and the last millisecond triggers a refused attempt,
        // making two. After the fifth attempt there are six errors.
        a.clock.advance(pauses.at(attempt) - 1);
        QCOMPARE(a.client.state(), MqttClient::State::Disconnected);
        QCOMPARE(a.errors.count(), attempt + 1);
        a.clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(a.errors.count(), attempt + 2, waitMs);
    }
    QVERIFY(a.errors.count() >= 6);
    // Error 5 is the fifth reconnection attempt, refused because the broker is down.
    QCOMPARE(a.error(5), int(QAbstractSocket::ConnectionRefusedError) + 1);

    QVERIFY(broker.start());
    // The pause after the last refusal is at its 500 ms bound, so the next attempt reaches the
    // restarted broker.
    a.clock.advance(500);
    QTRY_COMPARE_WITH_TIMEOUT(a.connected.count(), 2, waitMs);

    // The new connection works: subscriptions are made afresh.
    QVERIFY(a.client.subscribe("pp/x"));
    QTRY_COMPARE_WITH_TIMEOUT(a.subscribed.count(), 1, waitMs);
    QVERIFY(a.client.publish({"pp/x", "1", false}));
    QTRY_COMPARE_WITH_TIMEOUT(a.received.count(), 1, waitMs);
    // Still one: refused attempts raise errors but never disconnected(), which needs an
    // established connection.
    QCOMPARE(a.disconnected.count(), 1);
}

void tst_MqttClient::tls_data()
{
    QTest::addColumn<bool>("testAuthority");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("test authority, localhost") << true << "localhost" << true;
    QTest::newRow("test authority, address in the certificate") << true << loopback << true;
    QTest::newRow("unrelated authority") << false << "localhost" << false;
    QTest::newRow("host not named by the certificate") << true << "127.0.0.2" << false;
}

void tst_MqttClient::tls()
{
    QFETCH(bool, testAuthority);
    QFETCH(QString, host);
    QFETCH(bool, accepted);

    QTemporaryDir dir;
    MosquittoBroker broker(dir.path());
    broker.setAddresses({loopback, "127.0.0.2"});
    broker.useTls(certificates->caFile(), certificates->serverCertificate(),
                  certificates->serverKey());
    QVERIFY(broker.start());

    Peer a(broker.port(), "tls-client", true, host);
    a.client.setSslConfiguration(TlsTrust::configuration(
        testAuthority ? certificates->caFile() : certificates->otherCaFile()));
    a.client.connectToHost();
    if (accepted) {
        QTRY_COMPARE_WITH_TIMEOUT(a.connected.count(), 1, waitMs);
        QVERIFY(a.client.subscribe("pp/#"));
        QVERIFY(a.client.publish({"pp/tls", "1", false}));
        QTRY_COMPARE_WITH_TIMEOUT(a.received.count(), 1, waitMs);
        QCOMPARE(a.errors.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(a.errors.count(), 1, waitMs);
    QCOMPARE(a.error(0), int(QAbstractSocket::SslHandshakeFailedError) + 1);
    QCOMPARE(a.client.state(), MqttClient::State::Disconnected);
    QCOMPARE(a.connected.count(), 0);
    // A failed handshake means no CONNECT reached the broker, so no client line appears in its
    // log.
    QVERIFY(!broker.log().contains("as tls-client"));
}

bool tst_MqttClient::handshake(FakeBroker &broker, Peer &peer, bool accept)
{
    peer.client.connectToHost();
    // Exactly one parsed packet means the CONNECT has fully arrived. Returns false on time-out, so
    // the caller's QVERIFY fails.
    if (!QTest::qWaitFor([&] { return broker.packets().size() == 1; }, waitMs))
        return false;
    if (!accept)
        return true;
    // Sent only after the CONNECT is seen, so the client never gets a CONNACK before it has asked.
    broker.send(connack);
    return QTest::qWaitFor([&] { return peer.connected.count() == 1; }, waitMs);
}

void tst_MqttClient::connackRefusals_data()
{
    QTest::addColumn<int>("returnCode");
    QTest::addColumn<int>("error");

    QTest::newRow("1 protocol version") << 1 << int(MqttClient::ProtocolVersionRefused);
    QTest::newRow("2 identifier") << 2 << int(MqttClient::IdentifierRejected);
    QTest::newRow("3 server unavailable") << 3 << int(MqttClient::ServerUnavailable);
    QTest::newRow("4 bad user name or password") << 4 << int(MqttClient::BadUserNameOrPassword);
    QTest::newRow("5 not authorized") << 5 << int(MqttClient::NotAuthorized);
    // Return codes above 5 are not defined in MQTT 3.1 and must map to UnknownError.
    QTest::newRow("6 unknown") << 6 << int(MqttClient::UnknownError);
}

void tst_MqttClient::connackRefusals()
{
    QFETCH(int, returnCode);
    QFETCH(int, error);

    FakeBroker broker;
    Peer peer(broker.port());
    QVERIFY(handshake(broker, peer, false));
    // A well-formed CONNACK whose return code is the row's refusal.
    broker.send(QByteArray::fromHex("2002") + char(0) + char(returnCode));
    QTRY_COMPARE_WITH_TIMEOUT(peer.errors.count(), 1, waitMs);
    QCOMPARE(peer.error(0), error);
    QTRY_VERIFY_WITH_TIMEOUT(broker.peerClosed(), waitMs);
    QCOMPARE(peer.client.state(), MqttClient::State::Disconnected);
    QCOMPARE(peer.connected.count(), 0);
    // A refused connection was never connected, so neither connected() nor disconnected() fires;
    // only the error is raised.
    QCOMPARE(peer.disconnected.count(), 0);
}

void tst_MqttClient::malformedPackets_data()
{
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("bytes");

    // A well-formed PUBLISH (topic "a", no payload) that is not allowed while the client still
    // waits for CONNACK.
    QTest::newRow("message before CONNACK") << false << QByteArray::fromHex("3003000161");
    // Remaining length 3 where a CONNACK always has 2.
    QTest::newRow("CONNACK of three bytes") << false << QByteArray::fromHex("2003000000");
    // MQTT allows at most four remaining-length bytes; here the fifth still has its continuation
    // bit set by the bytes before it.
    QTest::newRow("five length bytes before CONNACK")
        << false << QByteArray::fromHex("20ffffffff7f");
    QTest::newRow("five length bytes") << true << QByteArray::fromHex("30ffffffff7f");
    // Only the header: the client must not wait for, nor make room for, the body.
    QTest::newRow("length above the cap")
        << true
        << MqttPacket{MqttPacket::Publish, 0, QByteArray(MqttClient::maxRemainingLength + 1, 'x')}
               .encode()
               .left(5);
    // The topic length says 5 bytes, but only 1 byte of body remains after it.
    QTest::newRow("topic runs past the body") << true << QByteArray::fromHex("3003000561");
    // Flags 6 set both QoS bits, giving QoS 3, which MQTT reserves.
    QTest::newRow("QoS 3") << true << QByteArray::fromHex("36050001610001");
    // Only the packet id; a SUBACK needs at least one return code after it.
    QTest::newRow("SUBACK without a grant") << true << QByteArray::fromHex("90020001");
    QTest::newRow("UNSUBACK of three bytes") << true << QByteArray::fromHex("b003000100");
    // PUBREL must carry a two-byte packet id; this one has a single byte.
    QTest::newRow("PUBREL of one byte") << true << QByteArray::fromHex("620100");
    QTest::newRow("second CONNACK") << true << connack;
    QTest::newRow("CONNECT from the broker") << true << MqttCodec::connect("x", {}, {}, 5);
    QTest::newRow("SUBSCRIBE from the broker") << true << MqttCodec::subscribe(1, "a");
    QTest::newRow("PINGREQ from the broker") << true << MqttCodec::pingRequest();
    QTest::newRow("type 0") << true << QByteArray::fromHex("0000");
    // A valid empty PINGRESP (type 13) followed by reserved type 15. The client must fail on the
    // second packet after accepting the first.
    QTest::newRow("type 15 after a good packet") << true << QByteArray::fromHex("d000f000");
}

void tst_MqttClient::malformedPackets()
{
    QFETCH(bool, accepted);
    QFETCH(QByteArray, bytes);

    FakeBroker broker;
    Peer peer(broker.port());
    QVERIFY(handshake(broker, peer, accepted));
    broker.send(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(peer.errors.count(), 1, waitMs);
    // Every malformed input maps to UnknownError.
    QCOMPARE(peer.error(0), int(MqttClient::UnknownError));
    QTRY_VERIFY_WITH_TIMEOUT(broker.peerClosed(), waitMs);
    QCOMPARE(peer.client.state(), MqttClient::State::Disconnected);
    // disconnected() is raised only if the CONNACK had made the client connected.
    QCOMPARE(peer.disconnected.count(), accepted ? 1 : 0);
    QCOMPARE(peer.received.count(), 0);
}

void tst_MqttClient::packetsInPiecesAndTogether()
{
    FakeBroker broker;
    Peer peer(broker.port());
    QVERIFY(handshake(broker, peer, true));

    QByteArray payload(200, 'p');
    // An embedded NUL checks that the payload is handled by length, never cut like a C string.
    payload[10] = '\0';
    // Topic "a/b" plus 200 payload bytes makes a body of 205. That needs two remaining-length
    // bytes, so the packet is 1 + 2 + 205 = 208 bytes.
    const QByteArray first = publishPacket(0, QByteArray::fromHex("0003612f62") + payload);
    // Flags 1 is retain: topic "c", payload "24", expected back with retain true.
    const QByteArray second = publishPacket(1, QByteArray::fromHex("000163") + "24");
    // Cut inside the two-byte remaining length, then inside the body; the
    // second packet rides with the end of the first. Each piece is sent once
    // the client has read the one before.
    auto *socket = peer.client.findChild<QTcpSocket *>();
    QVERIFY(socket);
    QSignalSpy reads(socket, &QTcpSocket::readyRead);
    // Type byte and the first of the two length bytes.
    broker.send(first.left(2));
    QTRY_COMPARE_WITH_TIMEOUT(reads.count(), 1, waitMs);
    // The second length byte and the first 99 body bytes; still incomplete, so nothing may be
    // delivered yet.
    broker.send(first.mid(2, 100));
    QTRY_COMPARE_WITH_TIMEOUT(reads.count(), 2, waitMs);
    QCOMPARE(peer.received.count(), 0);
    // The last 106 bytes of the first packet, with the whole second packet in the same write.
    broker.send(first.mid(102) + second);

    QTRY_COMPARE_WITH_TIMEOUT(peer.received.count(), 2, waitMs);
    QCOMPARE(peer.message(0), (MqttMessage{"a/b", payload, false}));
    QCOMPARE(peer.message(1), (MqttMessage{"c", "24", true}));
    QCOMPARE(peer.errors.count(), 0);
}

void tst_MqttClient::higherQosAnswered()
{
    FakeBroker broker;
    Peer peer(broker.port());
    QVERIFY(handshake(broker, peer, true));

    // QoS 1 PUBLISH on topic "a" with packet id 7, which must be answered with PUBACK 7.
    broker.send(publishPacket(2, QByteArray::fromHex("0001610007") + "one"));
    // QoS 2 with packet id 9, which must get PUBREC 9 and, after the PUBREL below, PUBCOMP 9.
    broker.send(publishPacket(4, QByteArray::fromHex("0001610009") + "two"));
    // Flags 2 are the fixed flags MQTT requires on PUBREL.
    broker.send(MqttPacket{MqttPacket::Pubrel, 2, QByteArray::fromHex("0009")}.encode());

    // CONNECT plus the three answers; mid(1) skips the CONNECT.
    QTRY_COMPARE_WITH_TIMEOUT(broker.packets().size(), 4, waitMs);
    const QList<MqttPacket> answers = broker.packets().mid(1);
    QCOMPARE(answers.at(0).encode().toHex(), QByteArray("40020007"));
    QCOMPARE(answers.at(1).encode().toHex(), QByteArray("50020009"));
    QCOMPARE(answers.at(2).encode().toHex(), QByteArray("70020009"));
    // Each message is delivered exactly once, the QoS 2 one included, despite its two-step
    // exchange.
    QCOMPARE(peer.received.count(), 2);
    QCOMPARE(peer.message(1).payload, QByteArray("two"));
}

void tst_MqttClient::refusedSubscription()
{
    FakeBroker broker;
    Peer peer(broker.port());
    QVERIFY(handshake(broker, peer, true));

    QVERIFY(peer.client.subscribe("a"));
    QVERIFY(peer.client.subscribe("b"));
    QTRY_COMPARE_WITH_TIMEOUT(broker.packets().size(), 3, waitMs);
    // Packet ids start at 1 and follow request order.
    QCOMPARE(broker.packets().at(1).encode(), MqttCodec::subscribe(1, "a"));
    QCOMPARE(broker.packets().at(2).encode(), MqttCodec::subscribe(2, "b"));
    // The SUBACK for id 1 returns 0x80 (failure) and the one for id 2 grants QoS 0, both in one
    // write.
    broker.send(QByteArray::fromHex("9003000180"
                                    "9003000200"));

    // A refused filter is dropped without a signal or error; only the granted one is reported, and
    // the connection stays up.
    QTRY_COMPARE_WITH_TIMEOUT(peer.subscribed.count(), 1, waitMs);
    QCOMPARE(peer.subscribed.at(0).at(0).toString(), "b");
    QCOMPARE(peer.client.state(), MqttClient::State::Connected);
    QCOMPARE(peer.errors.count(), 0);
}

void tst_MqttClient::noPingResponse()
{
    FakeBroker broker;
    Peer peer(broker.port());
    peer.client.setKeepAlive(1);
    QVERIFY(handshake(broker, peer, true));

    peer.clock.advance(1000);
    // The PINGREQ goes out, and the fake broker never answers it.
    QTRY_COMPARE_WITH_TIMEOUT(broker.packets().size(), 2, waitMs);
    QCOMPARE(peer.errors.count(), 0);
    // Still unanswered when the next is due.
    peer.clock.advance(1000);
    // Checked without waiting: the client finds the unanswered ping during the clock advance
    // itself and ends the connection right there.
    QCOMPARE(peer.errors.count(), 1);
    QCOMPARE(peer.error(0), int(MqttClient::NoPingResponse));
    QCOMPARE(broker.packets().at(1).encode(), MqttCodec::pingRequest());
    QCOMPARE(peer.disconnected.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(broker.peerClosed(), waitMs);
}

void tst_MqttClient::noConnack()
{
    FakeBroker broker;
    Peer peer(broker.port());
    // Bounds the wait for CONNACK to 300 ms on the fake clock.
    peer.client.setConnectTimeout(300);
    QVERIFY(handshake(broker, peer, false));

    peer.clock.advance(299);
    QCOMPARE(peer.errors.count(), 0);
    // The time-out fires at exactly 300 ms, inside the advance call.
    peer.clock.advance(1);
    QCOMPARE(peer.errors.count(), 1);
    QCOMPARE(peer.error(0), int(MqttClient::SocketTimeoutError));
    QCOMPARE(peer.connected.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(broker.peerClosed(), waitMs);
}

void tst_MqttClient::publishingWhileDisconnectedStaysBounded()
{
    FakeBroker broker;
    Peer peer(broker.port());
    const MqttMessage early{"pp/zone/state/1", "24", true};
    // Neither publish nor subscribe is accepted before a connection exists.
    QVERIFY(!peer.client.publish(early));
    QVERIFY(!peer.client.subscribe("pp/#"));
    QVERIFY(handshake(broker, peer, false));
    // Still refused while connecting: only the CONNACK makes the client accept messages.
    QVERIFY(!peer.client.publish(early));

    broker.send(connack);
    QTRY_COMPARE_WITH_TIMEOUT(peer.connected.count(), 1, waitMs);
    const MqttMessage marker{"pp/marker", "1", false};
    QVERIFY(peer.client.publish(marker));
    QTRY_COMPARE_WITH_TIMEOUT(broker.packets().size(), 2, waitMs);
    // Nothing was kept for later: CONNECT, then the marker.
    QCOMPARE(broker.bytes,
             MqttCodec::connect(peer.client.clientId(), {}, {}, 5) + MqttCodec::publish(marker));
}

void tst_MqttClient::stalledBrokerEndsTheConnection()
{
    FakeBroker broker;
    Peer peer(broker.port());
    QVERIFY(handshake(broker, peer, true));
    broker.stopReading();

    // Far more than the kernel buffers hold on loopback.
    const MqttMessage big{"pp/big", QByteArray(64 * 1024, 'b'), false};
    int sent = 0;
    while (sent < 2000 && peer.client.publish(big)) {
        ++sent;
        // Lets the socket hand written data to the kernel between calls, so only data the kernel
        // cannot take stays pending in the client.
        QCoreApplication::processEvents();
    }
    qInfo("%d messages of 64 KiB went before the client refused more", sent);
    // Fewer than 2000 means publish started refusing once pending data hit the bound.
    QVERIFY(sent < 2000);
    // Once the bound is reached, even a small message is refused.
    QVERIFY(!peer.client.publish({"pp/small", "1", false}));

    QTRY_COMPARE_WITH_TIMEOUT(peer.errors.count(), 1, waitMs);
    // The client ends a connection whose data stops draining with SocketTimeoutError, and emits
    // disconnected().
    QCOMPARE(peer.error(0), int(MqttClient::SocketTimeoutError));
    QCOMPARE(peer.disconnected.count(), 1);
    QCOMPARE(peer.client.state(), MqttClient::State::Disconnected);
}

void tst_MqttClient::oversizedMessageRefusedAlone()
{
    FakeBroker broker;
    Peer peer(broker.port());
    QVERIFY(handshake(broker, peer, true));

    // The payload alone equals the pending-bytes bound, so the encoded packet exceeds it and the
    // message is refused at once.
    QVERIFY(!peer.client.publish({"pp/big", QByteArray(MqttClient::maxPendingBytes, 'b'), false}));
    const MqttMessage marker{"pp/marker", "1", false};
    QVERIFY(peer.client.publish(marker));
    QTRY_COMPARE_WITH_TIMEOUT(broker.packets().size(), 2, waitMs);
    // Only the marker follows the CONNECT: nothing of the refused message was sent, and the
    // connection stays usable.
    QCOMPARE(broker.packets().at(1).encode(), MqttCodec::publish(marker));
    QCOMPARE(peer.client.state(), MqttClient::State::Connected);
}

// Runs the tests under a QCoreApplication event loop with no GUI.
QTEST_GUILESS_MAIN(tst_MqttClient)
#include "tst_mqttclient.moc"
