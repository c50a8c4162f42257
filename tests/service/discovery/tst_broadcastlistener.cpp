#include "service/discovery/BroadcastListener.h"
#include "service/discovery/ReplyRateLimiter.h"
#include "service/discovery/SeenTokens.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FreePort.h"

#include <QDataStream>
#include <QFile>
#include <QSysInfo>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Upper bound on each wait for a reply; if it runs out, the returned list lacks the token and the
// comparison that follows fails.
constexpr int waitMs = 5000;
constexpr quint64 signature = BroadcastListener::discoverySignature;
// Negative, so it never collides with the positive tokens the tests send.
constexpr qint64 markerToken = -7;

// A request is the 8-byte big-endian signature followed by the 8-byte big-endian token, 16 bytes
// in all.
QByteArray request(quint64 sig, qint64 token)
{
    QByteArray bytes(16, '\0');
    qToBigEndian(sig, bytes.data());
    qToBigEndian(token, bytes.data() + 8);
    return bytes;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

qint64 tokenOf(const QByteArray &reply)
{
    // A reply shorter than 16 bytes reads as token 0, the same value the token-cut-short rows
    // expect, so the tests depend on real replies always being full length.
    return reply.size() >= 16 ? qFromBigEndian<qint64>(reply.constData() + 8) : 0;
}

QList<qint64> tokensOf(const QList<QByteArray> &replies)
{
    QList<qint64> tokens;
    for (const QByteArray &reply : replies)
        tokens.append(tokenOf(reply));
    return tokens;
}

QMap<QByteArray, QVariant> infoOf(const QByteArray &reply)
{
    QDataStream in(reply);
    // Fixes the stream format, so the reply must be written the way Qt 5.13 streams these types.
    in.setVersion(QDataStream::Qt_5_13);
    qint64 shifted = 0;
    qint64 token = 0;
    QByteArray machineId;
    QMap<QByteArray, QVariant> info;
    in >> shifted >> token >> machineId >> info;
    // An empty map is returned unless the whole datagram parsed and nothing was left over, so any
    // extra trailing bytes make every later value lookup fail.
    return in.status() == QDataStream::Ok && in.atEnd() ? info : QMap<QByteArray, QVariant>();
}

QMap<QByteArray, QVariant> serverInfo(int port)
{
    // Port is stored as int and Ver as uint on purpose: replyFormat checks that both types survive
    // the round trip.
    return {{"Port", QVariant(int(port))}, {"Ver", QVariant(uint(197120))}};
}

// A configuration tool on a loopback address of its own: it sends from an
// ephemeral port and receives replies at its address on the common reply
// port, so that a reply shows which address it was sent to.
struct Requester {
    explicit Requester(const QHostAddress &own) : address(own) {}

    void send(const QByteArray &datagram, quint16 port,
              const QHostAddress &to = QHostAddress::LocalHost)
    {
        requests.writeDatagram(datagram, to, port);
    }
    QList<QByteArray> take()
    {
        QList<QByteArray> got;
        while (replies.hasPendingDatagrams()) {
            // The buffer is sized to each pending datagram, so every datagram is read whole.
            QByteArray datagram(int(replies.pendingDatagramSize()), '\0');
            replies.readDatagram(datagram.data(), datagram.size());
            got.append(datagram);
        }
        return got;
    }
    // Replies until one carries the token, or the wait ends.
    QList<QByteArray> takeUntil(qint64 token)
    {
        QList<QByteArray> got;
        (void)QTest::qWaitFor(
            [&] {
                got += take();
                // Collection goes on until the token appears, and everything received earlier is
                // kept, so callers can compare the complete ordered list.
                return tokensOf(got).contains(token);
            },
            waitMs);
        return got;
    }

    QHostAddress address;
    // Bound to an ephemeral port, so a reply sent back to it would show as a datagram here.
    QUdpSocket requests;
    // Bound at the shared reply port on this requester's own address.
    QUdpSocket replies;
};

} // namespace

class tst_BroadcastListener : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void replyFormat();
    void replyCarriesCurrentInfo();
    void requestForms_data();
    void requestForms();
    void newTokensAlwaysAnswered();
    void repeatedTokenFloodLimited();
    void rateLimitPerSender();
    void rateLimiterBoundsSenders();
    void seenTokensBounded();
    void secondStartKeepsFirstSocket();
    void sharedPortStillGetsBroadcasts();
    void bindFailureIsReported();

private:
    bool bindRequesters();
    void startListener();
    // The clock stands still until the test moves it.
    void startWithStoppedClock();
    // Zero-based: index 0 is the requester at 127.0.0.1.
    Requester &requester(int i) { return *requesters.at(std::size_t(i)); }

    std::vector<std::unique_ptr<Requester>> requesters;
    // Chosen once in initTestCase and shared by every test.
    quint16 replyPort = 0;
    quint16 listenPort = 0;
    std::unique_ptr<FakeClock> clock;
    std::unique_ptr<BroadcastListener> listener;
};

// Three requesters on 127.0.0.1 to .3, their reply sockets on one port.
bool tst_BroadcastListener::bindRequesters()
{
    requesters.clear();
    for (int i = 1; i <= 3; ++i) {
        requesters.push_back(std::make_unique<Requester>(QHostAddress(0x7F000000u + quint32(i))));
        Requester &r = *requesters.back();
        // The first reply socket takes an ephemeral port, and the other two must bind that same
        // number on their own addresses; if .2 or .3 already has it in use, this attempt fails.
        const quint16 wanted = i == 1 ? 0 : replyPort;
        if (!r.requests.bind(r.address, 0) || !r.replies.bind(r.address, wanted))
            return false;
        // Once the first reply socket is bound, this reads back the port the system chose, which
        // the next two requesters then reuse.
        replyPort = r.replies.localPort();
    }
    return true;
}

void tst_BroadcastListener::initTestCase()
{
    bool bound = false;
    // Each retry clears the previous sockets and draws a new ephemeral port, up to 20 times.
    for (int attempt = 0; attempt < 20 && !bound; ++attempt)
        bound = bindRequesters();
    QVERIFY2(bound, "no reply port free on 127.0.0.1 to 127.0.0.3");
}

void tst_BroadcastListener::init()
{
    // Drains replies left over from an earlier test, so late datagrams are not counted in this
    // one.
    for (auto &r : requesters)
        r->take();
    clock = std::make_unique<FakeClock>();
    listener = std::make_unique<BroadcastListener>(*clock);
    // Rejected requests include ones carrying the built-in default signature, so this value has to
    // be set explicitly.
    listener->setSignature(signature);
    listener->setInfo(serverInfo(55321));
}

void tst_BroadcastListener::cleanup()
{
    // The listener is destroyed before the clock it was constructed on.
    listener.reset();
    clock.reset();
}

void tst_BroadcastListener::startListener()
{
    listenPort = FreePort::udp();
    QVERIFY(listenPort != 0);
    listener->start(listenPort, replyPort);
}

void tst_BroadcastListener::startWithStoppedClock()
{
    // After this one step, time changes only through the test's advance calls, so all requests
    // sent before the next advance fall on the same instant.
    clock->advance(100000);
    startListener();
}

void tst_BroadcastListener::replyFormat()
{
    startListener();
    // Every byte of the token differs, so a reordered or truncated echo is visible in the hex
    // comparison.
    requester(0).send(request(signature, 0x0102030405060708), listenPort);
    const QList<QByteArray> replies = requester(0).takeUntil(0x0102030405060708);
    QCOMPARE(replies.size(), 1);

    const QByteArray id = QSysInfo::machineUniqueId();
    // QDataStream writes a null QByteArray as the length 0xffffffff, and otherwise as a 4-byte
    // big-endian length followed by the bytes.
    const QByteArray idField =
        id.isNull() ? QByteArray::fromHex("ffffffff") : bigEndian32(quint32(id.size())) + id;
    const QByteArray expected = QByteArray::fromHex("58273d0e29ec937c"
                                                    "0102030405060708") +
                                idField +
                                QByteArray::fromHex("00000002"
                                                    "00000004") +
                                "Port" +
                                QByteArray::fromHex("00000002"
                                                    "00"
                                                    "0000d819"
                                                    "00000003") +
                                "Ver" +
                                QByteArray::fromHex("00000003"
                                                    "00"
                                                    "00030200");
    // Comparing hex strings makes a mismatch print legibly.
    QCOMPARE(replies.first().toHex(), expected.toHex());

    QFile machineIdFile("/etc/machine-id");
    // On hosts with /etc/machine-id, the id must equal its trimmed contents; elsewhere this check
    // is skipped.
    if (machineIdFile.open(QIODevice::ReadOnly))
        QCOMPARE(id, machineIdFile.readAll().trimmed());

    const QMap<QByteArray, QVariant> info = infoOf(replies.first());
    QCOMPARE(info.value("Port").userType(), int(QMetaType::Int));
    QCOMPARE(info.value("Ver").userType(), int(QMetaType::UInt));
    QCOMPARE(info.value("Ver").toUInt(), 197120u);

    // Replies go to the reply port, never back to the request's source port.
    QVERIFY(!requester(0).requests.hasPendingDatagrams());
}

void tst_BroadcastListener::replyCarriesCurrentInfo()
{
    startListener();
    requester(0).send(request(signature, 1), listenPort);
    const QList<QByteArray> before = requester(0).takeUntil(1);
    // The info is read at reply time: changing it between two requests changes only the second
    // reply.
    listener->setInfo(serverInfo(40000));
    requester(0).send(request(signature, 2), listenPort);
    const QList<QByteArray> after = requester(0).takeUntil(2);

    QCOMPARE(before.size(), 1);
    QCOMPARE(after.size(), 1);
    QCOMPARE(infoOf(before.first()).value("Port").toInt(), 55321);
    QCOMPARE(infoOf(after.first()).value("Port").toInt(), 40000);
}

void tst_BroadcastListener::requestForms_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<qint64>("token");

    const QByteArray full = request(signature, 0x1122334455667788);
    const QByteArray padding(600, '\xAB');
    QTest::newRow("whole request") << full << true << qint64(0x1122334455667788);
    QTest::newRow("trailing bytes ignored")
        << full + padding.left(84) << true << qint64(0x1122334455667788);
    // 16 + 496 = 512 bytes is the largest datagram still answered.
    QTest::newRow("largest accepted")
        << full + padding.left(512 - 16) << true << qint64(0x1122334455667788);
    // From 8 bytes upward a datagram is answered, and missing token bytes read as 0.
    QTest::newRow("signature alone reads token 0") << full.left(8) << true << qint64(0);
    QTest::newRow("token cut short reads 0") << full.left(12) << true << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
    QTest::newRow("signature cut short") << full.left(7) << false << qint64(0);
    QTest::newRow("zeros") << QByteArray(16, '\0') << false << qint64(0);
    QTest::newRow("wrong signature") << request(signature ^ 1, 5) << false << qint64(0);
    QTest::newRow("built-in default signature")
        << request(BroadcastListener::defaultSignature, 5) << false << qint64(0);
    // The row's name ties a leading signature shifted right by one to a reply, which must not be
    // answered.
    QTest::newRow("a reply sent back") << request(signature >> 1, 5) << false << qint64(0);
    // 513 bytes, one byte over the limit, gets no reply.
    QTest::newRow("one byte too large") << full + padding.left(512 - 16 + 1) << false << qint64(0);
    QTest::newRow("near the datagram limit")
        << full + QByteArray(65000, '\xAB') << false << qint64(0);
}

// A marker request after the datagram under test: once its reply is in,
// whatever the datagram was going to get has arrived before it.
void tst_BroadcastListener::requestForms()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, answered);
    QFETCH(qint64, token);

    startListener();
    requester(0).send(datagram, listenPort);
    // On loopback the marker is handled after the datagram under test, so its reply ends the wait.
    requester(0).send(request(signature, markerToken), listenPort);

    const QList<qint64> expected =
        answered ? QList<qint64>{token, markerToken} : QList<qint64>{markerToken};
    QCOMPARE(tokensOf(requester(0).takeUntil(markerToken)), expected);
}

// A quick re-scan and a second tool on the same host each use a token of
// their own: every one of them is answered, however close together, while a
// token sent again within the interval is not.
void tst_BroadcastListener::newTokensAlwaysAnswered()
{
    startWithStoppedClock();
    Requester &a = requester(0);
    Requester &b = requester(1);

    a.send(request(signature, 1), listenPort);
    a.send(request(signature, 2), listenPort);
    // Token 1 again at the same instant gets no reply, although tokens 2 and 3 sent after it are
    // each answered.
    a.send(request(signature, 1), listenPort);
    a.send(request(signature, 3), listenPort);
    b.send(request(signature, 9), listenPort);
    // b is waited on first; a's replies keep queueing on its socket and are collected afterwards.
    QCOMPARE(tokensOf(b.takeUntil(9)), QList<qint64>{9});
    QCOMPARE(tokensOf(a.takeUntil(3)), (QList<qint64>{1, 2, 3}));
}

// One datagram replayed many times within the interval, even from many
// addresses, is answered once per address.
void tst_BroadcastListener::repeatedTokenFloodLimited()
{
    startWithStoppedClock();
    Requester &a = requester(0);
    Requester &b = requester(1);
    Requester &c = requester(2);
    const QByteArray flood = request(signature, 5);

    // 40 copies of token 5 at one instant yield one reply to a and one to b.
    for (int i = 0; i < 20; ++i) {
        a.send(flood, listenPort);
        b.send(flood, listenPort);
    }
    c.send(request(signature, markerToken), listenPort);
    QCOMPARE(tokensOf(c.takeUntil(markerToken)), QList<qint64>{markerToken});
    QCOMPARE(tokensOf(a.take()), QList<qint64>{5});
    QCOMPARE(tokensOf(b.take()), QList<qint64>{5});

    // A second later the same datagram is answered once more.
    clock->advance(BroadcastListener::replyIntervalMs);
    for (int i = 0; i < 20; ++i)
        a.send(flood, listenPort);
    c.send(request(signature, markerToken - 1), listenPort);
    QCOMPARE(tokensOf(c.takeUntil(markerToken - 1)), QList<qint64>{markerToken - 1});
    QCOMPARE(tokensOf(a.takeUntil(5)), QList<qint64>{5});
}

// Repeats are limited per sender: one a second each, and a new token's
// reply counts as that sender's answer.
void tst_BroadcastListener::rateLimitPerSender()
{
    startWithStoppedClock();
    Requester &a = requester(0);
    Requester &b = requester(1);
    Requester &c = requester(2);

    a.send(request(signature, 1), listenPort);
    a.send(request(signature, 1), listenPort);
    b.send(request(signature, 3), listenPort);
    QCOMPARE(tokensOf(b.takeUntil(3)), QList<qint64>{3});
    QCOMPARE(tokensOf(a.take()), QList<qint64>{1});

    // One millisecond short of the interval: a's repeat and b's repeat are both dropped, because
    // b's earlier new-token reply counts against b, while c's new token 6 is answered.
    clock->advance(BroadcastListener::replyIntervalMs - 1);
    a.send(request(signature, 1), listenPort);
    b.send(request(signature, 3), listenPort);
    c.send(request(signature, 6), listenPort);
    QCOMPARE(tokensOf(c.takeUntil(6)), QList<qint64>{6});
    QCOMPARE(tokensOf(a.take()), QList<qint64>());
    QCOMPARE(tokensOf(b.take()), QList<qint64>());

    // Reaching exactly the interval lets a's token 1 through again.
    clock->advance(1);
    a.send(request(signature, 1), listenPort);
    QCOMPARE(tokensOf(a.takeUntil(1)), QList<qint64>{1});
}

void tst_BroadcastListener::rateLimiterBoundsSenders()
{
    constexpr int capacity = 4;
    // The test treats 1000 as the interval in milliseconds and capacity as the number of senders
    // held.
    ReplyRateLimiter limiter(*clock, 1000, capacity);
    for (quint32 i = 1; i <= capacity; ++i)
        QVERIFY(limiter.admit(QHostAddress(0x0A000000u + i)));

    const QHostAddress latecomer(0x0A0000FFu);
    clock->advance(999);
    // At 999 ms the table is full of unexpired senders: a new sender is refused, and so is a known
    // one still within its interval.
    QVERIFY(!limiter.admit(latecomer));
    QVERIFY(!limiter.admit(QHostAddress(0x0A000001u)));

    // A second later the old senders have expired and make room.
    clock->advance(1);
    QVERIFY(limiter.admit(latecomer));
    QVERIFY(limiter.admit(QHostAddress(0x0A000001u)));
    // The latecomer was admitted 500 ms ago, inside its interval, so it is refused.
    clock->advance(500);
    QVERIFY(!limiter.admit(latecomer));
}

// The memory of tokens keeps the latest pairs only: once full, the oldest
// token is new again, and a token is told apart by its sender too.
void tst_BroadcastListener::seenTokensBounded()
{
    // Holds three sender-and-token pairs.
    SeenTokens tokens(3);
    const QHostAddress one(0x0A000001u);
    const QHostAddress two(0x0A000002u);
    QVERIFY(tokens.remember(one, 1));
    QVERIFY(!tokens.remember(one, 1));
    QVERIFY(tokens.remember(two, 1));
    QVERIFY(tokens.remember(one, 2));
    QVERIFY(!tokens.remember(two, 1));
    // The store already holds (one,1), (two,1) and (one,2), so remembering (one,3) pushes out
    // (one,1), the oldest.
    QVERIFY(tokens.remember(one, 3));
    // (one,1) counts as new again and now pushes out (two,1), yet (one,3) is still remembered.
    QVERIFY(tokens.remember(one, 1));
    QVERIFY(!tokens.remember(one, 3));
}

void tst_BroadcastListener::secondStartKeepsFirstSocket()
{
    startListener();
    listener->start(FreePort::udp(), replyPort);
    // Sockets are QObject children of the listener, so exactly one child means the second start
    // opened nothing.
    QCOMPARE(listener->findChildren<QUdpSocket *>().size(), 1);

    requester(0).send(request(signature, 8), listenPort);
    QCOMPARE(tokensOf(requester(0).takeUntil(8)), QList<qint64>{8});
}

// Another program listening for the same broadcasts shares the port; each
// broadcast reaches both.
void tst_BroadcastListener::sharedPortStillGetsBroadcasts()
{
    startListener();
    QUdpSocket other;
    // This bind succeeds only if the listener bound its port with sharing allowed.
    QVERIFY(other.bind(QHostAddress::Any, listenPort, QUdpSocket::ShareAddress));

    // Sent to the loopback broadcast address, so the listener and the other socket both receive
    // it.
    requester(0).send(request(signature, 9), listenPort, QHostAddress("127.255.255.255"));
    QCOMPARE(tokensOf(requester(0).takeUntil(9)), QList<qint64>{9});
    QVERIFY(other.hasPendingDatagrams());
}

void tst_BroadcastListener::bindFailureIsReported()
{
    QUdpSocket holder;
    // DontShareAddress makes the listener's later bind on this port fail.
    QVERIFY(holder.bind(QHostAddress::Any, 0, QUdpSocket::DontShareAddress));
    // QtTest fails the test if no critical message matching this pattern, with the port number in
    // it, is logged.
    QTest::ignoreMessage(
        QtCriticalMsg,
        QRegularExpression(
            QString("^\\[BroadcastListener::start\\] %1: .+").arg(holder.localPort())));
    listener->start(holder.localPort(), replyPort);
}

// A core application with an event loop, which the sockets and qWaitFor need in order to deliver
// datagrams.
QTEST_GUILESS_MAIN(tst_BroadcastListener)
#include "tst_broadcastlistener.moc"
