/*
 * Drives a real CanalSTcpServer on a loopback port with TcpCanalClient connections: each client
 * asks for canals, logs in through a Login, challenge and answer exchange, and then swaps sealed
 * payloads with two ServerLink owners registered on canals 1 and 2. LinkProbe records what the
 * owners see, and the shared CanalJournal reads back the server's log. The server keeps time on a
 * FakeClock, so deadlines, pacing holds and refusal delays move only when a test steps that clock,
 * and a rise in the clock's running timers is read as the server holding an answer. LoginLimiter
 * is also driven directly on clocks of its own. init builds a fresh server, base directory and
 * owners for each test, and cleanup tears them down with the server first.
 */
#include "core/AppGlobals.h"
#include "service/canal/CanalSTcpServer.h"
#include "service/canal/LoginLimiter.h"
#include "service/canal/ServerLink.h"
#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"
#include "tests/support/FakeClock.h"
#include "tests/support/canal/CanalJournal.h"
#include "tests/support/canal/LinkProbe.h"
#include "tests/support/canal/TcpCanalClient.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The first pass phrase is longer than a key in UTF-8 and is used as it
// stands; the second goes through the digest.
const QString pwd1 = QStringLiteral("первый пароль установки");
const QString pwd2 = QStringLiteral("second-pass");
// Key A comes from the first pass phrase and key B from the second. The hand-sealed inputs below
// seal with key B first and key A second, and the outbound check opens with them the other way
// round.
const QByteArray keyA = cipherKey(pwd1.toUtf8());
const QByteArray keyB = cipherKey(pwd2.toUtf8());

// Step picks how the answer in wrongAnswersDropAfterThree goes wrong. Damage picks which journal
// line damagedInputDropsOnlyItsConnection expects for a dropped connection.
enum class Step { WrongPassPhrases, SwappedPassPhrases, AnswerWithoutLogin, ShortAnswer };
enum class Damage { Corrupt, Unsealable };

// The tool's keep-alive and login deadline, and refusals quick enough for
// tests of many attempts.
CanalSTcpServer::Timings fastTimings()
{
    CanalSTcpServer::Timings timings;
    // wrongAnswersDropAfterThree checks every refusal against this value less 5 ms.
    // answersPacedPerSource raises it to 200 to make the pacing visible.
    timings.refusalDelayMs = 50;
    return timings;
}

// One reader for the whole run, reached through the three helpers below. Each test looks for the
// lines of its own server, whose base directory init sets up fresh.
const CanalJournal journal(QStringLiteral("CanalSTcpServer.log"));

QStringList journalLines()
{
    return journal.lines();
}

int journalCount(const QString &text)
{
    return journal.count(text);
}

int journalCountStarting(const QString &start)
{
    return journal.countStarting(start);
}

// The server's label of a connection: peer address, peer port, descriptor.
QString peerOf(TcpCanalClient &client, qintptr d)
{
    // The client's local end is the server's peer, so the client's local address and port are what
    // the server writes. The descriptor comes from the owners' opened signal.
    return QStringLiteral("%1:%2 <%3>")
        .arg(client.socket().localAddress().toString())
        .arg(client.socket().localPort())
        .arg(d);
}

QHostAddress loopback(int last)
{
    // Each 127.0.0.x address reaches the local host but counts as its own source for per-source
    // limits and pacing. For example, loopback(2) gives 127.0.0.2.
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// A frame header announcing length bytes, with nothing behind it.
QByteArray header(qint32 length)
{
    // The two magic bytes go into the first slots and the remaining bytes start at zero. The
    // length then overwrites the four bytes from offset 2, so header(-1) announces a negative
    // length with no body at all.
    char bytes[CanalFrame::headerSize] = {CanalFrame::magic0, CanalFrame::magic1};
    qToLittleEndian(length, bytes + 2);
    return QByteArray(bytes, CanalFrame::headerSize);
}

QByteArray flipped(QByteArray bytes, int index)
{
    // The array comes in by value, so the caller's copy stays intact. Only the lowest bit of the
    // byte at index changes, which is enough to break a check or a body.
    bytes[index] = char(bytes.at(index) ^ 0x01);
    return bytes;
}

bool hasAnswerReply(const TcpCanalClient &client)
{
    // pendingFrames holds what the client has received but not taken yet. A canal-0 frame that
    // starts with the answer code means the server has already replied to an answer, so no hold
    // needs stepping through.
    const QList<TcpCanalClient::Frame> frames = client.pendingFrames();
    return std::any_of(frames.cbegin(), frames.cend(), [](const TcpCanalClient::Frame &f) {
        return f.canal == 0 && f.payload.startsWith(char(TcpCanalClient::answerCode));
    });
}

int keepAlivesIn(const TcpCanalClient &client)
{
    // A KeepAlive is a canal-0 frame whose payload is one zero byte, the same form that
    // loginDeadline sends from the client side.
    const QList<TcpCanalClient::Frame> frames = client.pendingFrames();
    return int(std::count_if(frames.cbegin(), frames.cend(), [](const TcpCanalClient::Frame &f) {
        return f.canal == 0 && f.payload == QByteArray(1, '\0');
    }));
}

// A clock whose every reading is a millisecond past the one before, as the
// host's clock may be between two readings on a busy machine; its timers still
// run only when it is stepped.
class TickingClock : public FakeClock {
public:
    // Every call adds one more millisecond on top of the stepped time. For example, at fake time
    // 100 two readings give 101 and then 102, so code that reads the clock twice always sees time
    // pass.
    qint64 monotonicMs() const override { return FakeClock::monotonicMs() + ++readings; }

private:
    mutable qint64 readings = 0;
};

} // namespace

// Registered so QFETCH can carry these enums through the data tables.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Damage)

class tst_CanalSTcpServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Login, wire format and what passes before the login.
    void loginAndSealedExchange();
    void wireFormsAgainstIndependentModel();
    void nothingPassesBeforeLogin();
    void registrationAnnouncesCanalsToEveryone();

    // Refused answers and logins, pacing, the cross-source budget and LoginLimiter itself,
    // replayed answers and pass phrase changes.
    void wrongAnswersDropAfterThree_data();
    void wrongAnswersDropAfterThree();
    void failedLoginsDropAfterThree_data();
    void failedLoginsDropAfterThree();
    void connectionStaysAfterOneFailure();
    void answersPacedPerSource();
    void unpacedAnswerTakenAtOnce();
    void failedAnswersBudgetAcrossSources();
    void limiterBackoff_data();
    void limiterBackoff();
    void limiterBudgetAndMemory();
    void replayedAnswerRefused_data();
    void replayedAnswerRefused();
    void passPhraseChangeEndsOtherSessions_data();
    void passPhraseChangeEndsOtherSessions();
    void loginTextCleanedForJournal();

    // Deadlines on the FakeClock.
    void loginDeadline();
    void keepAlive();

    // Frame length limits, connection caps, send backlog and damaged input.
    void frameCaps_data();
    void frameCaps();
    void negativeLengthSkipped();
    void connectionCapPerSource();
    void connectionCapNotLoggedIn();
    void connectionCapInAll();
    void sendBacklogDropsClient();
    void damagedInputDropsOnlyItsConnection_data();
    void damagedInputDropsOnlyItsConnection();

    // Starting and restarting the listener.
    void notListeningBeforeAddress();
    void addressChangeRestarts();

private:
    qintptr attach(TcpCanalClient &client, const QHostAddress &from = QHostAddress(),
                   bool logIn = true);
    // Sends the answer and waits until the server has taken it and holds it
    // back, running more than `timers` timers.
    bool answerHeld(TcpCanalClient &client, const QByteArray &answer, int timers);
    // Steps the clock a millisecond at a time until no more than `timers`
    // run; the milliseconds stepped, -1 when that takes longer than limitMs.
    qint64 stepUntilRunning(int timers, qint64 limitMs = 10000);
    // Steps the clock until the server's hold of the answer it took last
    // has ended: a hold that paces it is followed by the one that delays its
    // refusal.
    qint64 stepThroughHold() { return stepUntilRunning(clock.runningTimers() - 1); }
    // Sends the answer and takes its reply, the clock stepped through any
    // time the server holds it back.
    bool answered(TcpCanalClient &client, const QByteArray &answer, bool &accepted);
    // Login, challenge and an answer under the client's pass phrases; the
    // clock's time from the answer to its refusal, or -1 when anything else
    // came.
    qint64 refusedAttempt(TcpCanalClient &client);
    // Asks the server for a canal list and takes the lists up to it: true
    // when the server had sent no other one since the last taken.
    bool noCanalListUnasked(TcpCanalClient &client, qintptr d);

    std::unique_ptr<QTemporaryDir> base;
    // A member that lives for the whole run and is never reset, so its time keeps growing from
    // test to test. Tests therefore measure from a reading taken first and never from zero.
    FakeClock clock;
    std::unique_ptr<CanalSTcpServer> server;
    std::unique_ptr<ServerLink> config;
    std::unique_ptr<ServerLink> monitoring;
    std::unique_ptr<LinkProbe> configProbe;
    std::unique_ptr<LinkProbe> monitoringProbe;
    // The port the system picked when the server listened on port 0. attach connects here, and
    // addressChangeRestarts moves it.
    quint16 port = 0;
};

void tst_CanalSTcpServer::initTestCase()
{
    // Descriptors travel as qintptr in the owners' signals and come back out of the probes'
    // recorded arguments with value<qintptr>().
    qRegisterMetaType<qintptr>("qintptr");
}

void tst_CanalSTcpServer::init()
{
    // Each test gets a new base directory, so the journal counts below (for example "one start
    // line") see only this test's server.
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    AppGlobals::setBaseDir(base->path());
    // The server runs on the shared FakeClock. Timings and the login are set before setAddress,
    // because the server only listens once it has an address (see notListeningBeforeAddress).
    server = std::make_unique<CanalSTcpServer>(clock);
    server->setLogFile("CanalSTcpServer.log");
    server->setTimings(fastTimings());
    server->addLogin("C2000PP", pwd1, pwd2);
    server->setAddress(QHostAddress::LocalHost, 0);
    QVERIFY(server->isListening());
    // Remembered so that attach and the raw connects reach this server.
    port = server->serverPort();
    config = std::make_unique<ServerLink>();
    monitoring = std::make_unique<ServerLink>();
    configProbe = std::make_unique<LinkProbe>(config.get());
    monitoringProbe = std::make_unique<LinkProbe>(monitoring.get());
    // Owners are registered after the listener is up. Canal 1 is the configuration owner and canal
    // 2 the monitoring one; attach watches configProbe for new connections.
    server->reg(config.get(), 1);
    server->reg(monitoring.get(), 2);
}

void tst_CanalSTcpServer::cleanup()
{
    // The owners were registered by raw pointer and the probes watch them, so the server goes
    // first while both still exist.
    server.reset();
    configProbe.reset();
    monitoringProbe.reset();
    config.reset();
    monitoring.reset();
    base.reset();
}

// Connects (from the address, when given), asks for canals 1 and 2 and, with
// logIn, logs in; returns the server's descriptor, -1 on failure.
qintptr tst_CanalSTcpServer::attach(TcpCanalClient &client, const QHostAddress &from, bool logIn)
{
    // Every attach resets the client to the right pass phrases. Tests that need wrong ones call
    // setPassPhrases after attach.
    client.setPassPhrases(pwd1, pwd2);
    const int before = configProbe->opened.count();
    if (!client.connectToServer(QHostAddress::LocalHost, port, from))
        return -1;
    // The owners hear of a connection once it asks for canals, before any login. The new entry in
    // configProbe->opened is therefore the signal that the server has accepted it.
    client.subscribe({1, 2});
    if (!QTest::qWaitFor([&] { return configProbe->opened.count() > before; }, 5000))
        return -1;
    // The descriptor is the first argument of the newest opened signal. This holds because only
    // one connection attaches at a time.
    const qintptr d = configProbe->opened.last().at(0).value<qintptr>();
    // A failed login still leaves the connection open, but the caller gets -1 either way.
    if (logIn && !client.logIn())
        return -1;
    return d;
}

bool tst_CanalSTcpServer::answerHeld(TcpCanalClient &client, const QByteArray &answer, int timers)
{
    client.sendAnswer(answer);
    // A new running timer on the clock is taken as the sign that the server has read the answer
    // and is holding it. The wait is in real time, up to 5 s, while events run.
    return QTest::qWaitFor([&] { return clock.runningTimers() > timers; }, 5000);
}

qint64 tst_CanalSTcpServer::stepUntilRunning(int timers, qint64 limitMs)
{
    // The count is checked before each step, so 0 comes back when it is already low enough. Up to
    // limitMs + 1 checks are made. Each 1 ms step fires whatever is due, so the result is the
    // hold's length to within a millisecond.
    for (qint64 stepped = 0; stepped <= limitMs; ++stepped) {
        if (clock.runningTimers() <= timers)
            return stepped;
        clock.advance(1);
    }
    return -1;
}

bool tst_CanalSTcpServer::answered(TcpCanalClient &client, const QByteArray &answer, bool &accepted)
{
    // An answer that is not held gets its reply with no new timer. A held one starts a timer and
    // gets no reply until the clock moves. The wait ends on whichever happens first.
    const int idle = clock.runningTimers();
    client.sendAnswer(answer);
    if (!QTest::qWaitFor([&] { return hasAnswerReply(client) || clock.runningTimers() > idle; },
                         5000))
        return false;
    // The clock is stepped only when no reply came by itself. stepThroughHold takes the timer
    // count at this moment less one as its target.
    if (!hasAnswerReply(client) && stepThroughHold() < 0)
        return false;
    return client.waitForAnswerReply(accepted);
}

qint64 tst_CanalSTcpServer::refusedAttempt(TcpCanalClient &client)
{
    client.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    // A refused Login makes the whole attempt count as -1, because the caller wants a measured
    // answer refusal.
    if (!client.waitForLoginReply(accepted, challenge) || !accepted)
        return -1;
    const int idle = clock.runningTimers();
    if (!answerHeld(client, client.answerFor(challenge), idle))
        return -1;
    // The time stepped covers any pacing of the source plus the refusal delay, which the callers
    // compare against their expected delays.
    const qint64 took = stepThroughHold();
    // An accepted answer is also "anything else came" and gives -1.
    if (!client.waitForAnswerReply(accepted) || accepted)
        return -1;
    return took;
}

bool tst_CanalSTcpServer::noCanalListUnasked(TcpCanalClient &client, qintptr d)
{
    // If the server had sent a list nobody asked for, waitForCanalList takes that older one. The
    // list asked for here is then still pending, and the check below fails.
    server->sendCanalList(d);
    QSet<quint8> canals;
    qint32 keepAliveMs = 0;
    if (!client.waitForCanalList(canals, keepAliveMs))
        return false;
    const QList<TcpCanalClient::Frame> frames = client.pendingFrames();
    return std::none_of(frames.cbegin(), frames.cend(), [](const TcpCanalClient::Frame &f) {
        return f.canal == 0 && f.payload.startsWith(char(TcpCanalClient::canalListCode));
    });
}

void tst_CanalSTcpServer::loginAndSealedExchange()
{
    // Each owner answers with its prefix in front of whatever it gets, as the sealed replies below
    // show.
    echoOn(config.get(), "config:");
    echoOn(monitoring.get(), "monitoring:");
    TcpCanalClient client;
    client.setPassPhrases(pwd1, pwd2);
    QVERIFY(client.connectToServer(QHostAddress::LocalHost, port));
    client.subscribe({1, 2});
    // The monitoring owner hears of the connection as soon as it subscribes, with no login yet.
    QVERIFY(QTest::qWaitFor([&] { return monitoringProbe->opened.count() == 1; }, 5000));
    const qintptr d = monitoringProbe->opened.first().at(0).value<qintptr>();
    QCOMPARE(LinkProbe::descriptors(configProbe->opened), QList<qintptr>{d});
    // Until the login, the server writes nothing at all to a connection that has asked for canals.
    QCOMPARE(client.received().size(), 0);

    const QByteArray loginFrame =
        TcpCanalClient::frame(0, TcpCanalClient::message(qint8(1), QStringLiteral("C2000PP")));
    // The exact login frame bytes are pinned, so any change to framing or message encoding shows
    // up here.
    QCOMPARE(loginFrame.toHex(),
             QByteArray("bffa1400000000010000000e0043003200300030003000500050"));
    client.sendRaw(loginFrame);
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(client.waitForLoginReply(accepted, challenge));
    QVERIFY(accepted);
    // The challenge is 4 bytes, and with a 4-byte seed that makes up the 8 sealed bytes in the
    // reply.
    QCOMPARE(challenge.size(), 4);
    // (1, true, 8 bytes): the seed and the challenge under key A, no check.
    QCOMPARE(client.received().size(), 21);
    // Only the first 13 bytes are fixed. The rest depends on the random seed and challenge.
    QCOMPARE(client.received().left(13).toHex(), QByteArray("bffa0f00000000010100000008"));

    client.sendAnswer(client.answerFor(challenge));
    QVERIFY(client.waitForAnswerReply(accepted));
    QVERIFY(accepted);
    // After the first 21 bytes, 27 more are awaited: the answer's reply and the canal list that
    // follows it.
    QVERIFY(QTest::qWaitFor([&] { return client.received().size() >= 21 + 27; }, 5000));
    const QByteArray reply = client.received().mid(21);
    QCOMPARE(reply.left(21).toHex(), QByteArray("bffa03000000000201bffa0c000000000300000002"));
    // The two offered canals can come in either order.
    QVERIFY(reply.mid(21, 2) == QByteArray::fromHex("0102") ||
            reply.mid(21, 2) == QByteArray::fromHex("0201"));
    QCOMPARE(reply.mid(23).toHex(), QByteArray("00003a98"));

    // Each canal reaches only its own owner, and each reply comes back sealed on the canal it was
    // sent on.
    client.sendSealed(1, "get");
    client.sendSealed(2, "watch");
    QByteArray plain;
    QVERIFY(client.waitForSealed(1, plain));
    QCOMPARE(plain, QByteArray("config:get"));
    QVERIFY(client.waitForSealed(2, plain));
    QCOMPARE(plain, QByteArray("monitoring:watch"));
    QCOMPARE(configProbe->payloadsOf(d), QList<QByteArray>{"get"});
    QCOMPARE(monitoringProbe->payloadsOf(d), QList<QByteArray>{"watch"});

    const QString peer = peerOf(client, d);
    QVERIFY(peer.startsWith("127.0.0.1:"));
    const QStringList lines = journalLines();
    // A new log starts with a separator line and then the start line with the real port.
    QCOMPARE(lines.mid(0, 2),
             (QStringList{"====================",
                          QStringLiteral("Запущен сервер TCP: 127.0.0.1:%1.").arg(port)}));
    QVERIFY(lines.contains(QStringLiteral("Попытка подключения: %1.").arg(peer)));
    QVERIFY(lines.contains(QStringLiteral("Верный логин: %1 [C2000PP].").arg(peer)));
    QVERIFY(lines.contains(QStringLiteral("Верный пароль: %1.").arg(peer)));

    client.disconnectFromServer();
    // A disconnect closes the connection on both owners under the same descriptor and writes one
    // disconnect line.
    QVERIFY(QTest::qWaitFor([&] { return configProbe->closed.count() == 1; }, 5000));
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->closed), QList<qintptr>{d});
    QCOMPARE(journalCount(QStringLiteral("Отключение: %1.").arg(peer)), 1);
    const QString journal = journalLines().join('\n');
    // The journal must hold neither pass phrase anywhere.
    QVERIFY(!journal.contains(pwd1) && !journal.contains(pwd2));
}

// The keys by direction, checked with bytes and keys that do not come from
// the server's or the client's code: a mistake made the same way on both
// sides would pass a round trip, but not this.
void tst_CanalSTcpServer::wireFormsAgainstIndependentModel()
{
    // Registering the same login again replaces its pass phrases. Short ASCII phrases let the keys
    // be built here with cipherKey, apart from the client's own key handling.
    server->addLogin("C2000PP", "pwd1", "pwd2");
    TcpCanalClient client;
    // No login yet, because attach would give the client the default phrases.
    const qintptr d = attach(client, QHostAddress(), false);
    QVERIFY(d >= 0);
    client.setPassPhrases("pwd1", "pwd2");
    client.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(client.waitForLoginReply(accepted, challenge));
    QVERIFY(accepted);
    const QByteArray answer = client.answerFor(challenge);
    // 68 bytes is a 4-byte seed plus a 64-byte SHA3-512 digest, with no check bytes. Compare the 2
    // check bytes counted on outbound data below.
    QCOMPARE(answer.size(), 68);
    // Opened with key B alone and no check key, the answer gives the digest of the challenge.
    QCOMPARE(SealedPayload::unseal(answer, cipherKey("pwd2"), QByteArray(), false).plain,
             QCryptographicHash::hash(challenge, QCryptographicHash::RealSha3_512));
    client.sendAnswer(answer);
    QVERIFY(client.waitForAnswerReply(accepted));
    QVERIFY(accepted);

    // (10, 1) sealed by a separate model: seed 01020304, body key B, check
    // key A.
    client.sendFrame(1, QByteArray::fromHex("01020304fe1ba159"));
    // The server opening the hand-sealed bytes to exactly 0a01 shows which keys it uses on data
    // coming in.
    QVERIFY(QTest::qWaitFor([&] { return configProbe->received.count() == 1; }, 5000));
    QCOMPARE(configProbe->payloadsOf(d), QList<QByteArray>{QByteArray::fromHex("0a01")});

    const QByteArray plain = QByteArray::fromHex("000102030405060708090a0b0c");
    emit monitoring->sendData(d, plain);
    QByteArray sealed;
    QVERIFY(client.waitForFrame(2, sealed));
    // 13 plain bytes plus a 4-byte seed plus 2 check bytes make a 19-byte payload.
    QCOMPARE(sealed.size(), 4 + plain.size() + 2);
    const SealedPayload::Unsealed opened =
        SealedPayload::unseal(sealed, cipherKey("pwd1"), cipherKey("pwd2"), true);
    QVERIFY(opened.ok);
    QCOMPARE(opened.plain, plain);
}

// Owners learn of a connection as soon as it asks for canals, but nothing
// passes either way before the login.
void tst_CanalSTcpServer::nothingPassesBeforeLogin()
{
    TcpCanalClient client;
    const qintptr d = attach(client, QHostAddress(), false);
    QVERIFY(d >= 0);
    QCOMPARE(monitoringProbe->opened.count(), 1);

    // Both directions are tried before the login: the client's sealed data and the owner's
    // sendData.
    client.sendSealed(1, "early");
    emit config->sendData(d, "too early");
    // The reply to this Login proves the server has already dealt with the two earlier items,
    // because it reads and writes in order.
    client.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(client.waitForLoginReply(accepted, challenge));
    QCOMPARE(configProbe->received.count(), 0);
    QCOMPARE(client.pendingFrames().size(), 0);
    QVERIFY(client.isConnected());

    client.sendAnswer(client.answerFor(challenge));
    QVERIFY(client.waitForAnswerReply(accepted));
    QVERIFY(accepted);
    // After the login the same two directions pass. Each side gets only what was sent from then
    // on.
    client.sendSealed(1, "now");
    emit config->sendData(d, "in time");
    QByteArray plain;
    QVERIFY(client.waitForSealed(1, plain));
    QCOMPARE(plain, QByteArray("in time"));
    QVERIFY(QTest::qWaitFor([&] { return configProbe->received.count() == 1; }, 5000));
    QCOMPARE(configProbe->payloadsOf(d), QList<QByteArray>{"now"});
}

void tst_CanalSTcpServer::registrationAnnouncesCanalsToEveryone()
{
    TcpCanalClient loggedIn;
    TcpCanalClient anonymous;
    const qintptr loggedInD = attach(loggedIn);
    const qintptr anonymousD = attach(anonymous, QHostAddress(), false);
    QVERIFY(loggedInD >= 0 && anonymousD >= 0);
    QSet<quint8> canals;
    qint32 keepAliveMs = 0;
    // This first check clears out anything pending, so the lists taken in the loop are the ones
    // caused by the registrations.
    QVERIFY(noCanalListUnasked(anonymous, anonymousD));

    ServerLink extra;
    // Two canals for one owner and a second canal for config still give only {1, 2, 7}, as the
    // loop checks.
    server->reg(&extra, 7);
    server->reg(&extra, 8);
    server->reg(config.get(), 9);
    for (const auto &[client, d] :
         {std::make_pair(&loggedIn, loggedInD), std::make_pair(&anonymous, anonymousD)}) {
        // Logged in or not, every connection gets exactly one new list carrying the 15000 ms
        // keep-alive.
        QVERIFY(client->waitForCanalList(canals, keepAliveMs));
        QCOMPARE(canals, (QSet<quint8>{1, 2, 7}));
        QCOMPARE(keepAliveMs, 15000);
        QVERIFY(noCanalListUnasked(*client, d));
    }
}

void tst_CanalSTcpServer::wrongAnswersDropAfterThree_data()
{
    QTest::addColumn<Step>("step");
    QTest::newRow("wrong pass phrases") << Step::WrongPassPhrases;
    QTest::newRow("pass phrases swapped") << Step::SwappedPassPhrases;
    QTest::newRow("answer without login") << Step::AnswerWithoutLogin;
    QTest::newRow("answer too short") << Step::ShortAnswer;
}

// Every wrong answer is refused late and costs one of three attempts; the
// connection stays in between.
void tst_CanalSTcpServer::wrongAnswersDropAfterThree()
{
    QFETCH(Step, step);

    TcpCanalClient client;
    const qintptr d = attach(client, QHostAddress(), false);
    QVERIFY(d >= 0);
    const QString peer = peerOf(client, d);
    // This differs from the right second phrase only in the case of its last letter.
    if (step == Step::WrongPassPhrases)
        client.setPassPhrases(pwd1, "second-pasS");
    if (step == Step::SwappedPassPhrases)
        client.setPassPhrases(pwd2, pwd1);
    // Each of the maxFailedLogins wrong answers must find the connection still open, and only the
    // last one drops it.
    for (int attempt = 1; attempt <= CanalSTcpServer::maxFailedLogins; ++attempt) {
        QVERIFY(client.isConnected());
        // A well-formed sealed 64-byte answer, used as it is only for AnswerWithoutLogin, where no
        // challenge exists to answer.
        QByteArray answer = SealedPayload::seal(QByteArray(64, 'x'), keyB, keyA, false);
        if (step != Step::AnswerWithoutLogin) {
            client.sendLogin();
            bool accepted = false;
            QByteArray challenge;
            QVERIFY(client.waitForLoginReply(accepted, challenge));
            QVERIFY(accepted);
            // Five bytes is too short to hold a sealed answer.
            answer = step == Step::ShortAnswer ? answer.left(5) : client.answerFor(challenge);
        }
        // Remembers where this attempt's reply starts in everything received.
        const int before = client.received().size();
        const int idle = clock.runningTimers();
        QVERIFY(answerHeld(client, answer, idle));
        const qint64 took = stepThroughHold();
        bool accepted = true;
        QVERIFY(client.waitForAnswerReply(accepted));
        QVERIFY(!accepted);
        // The 5 ms slack covers the step granularity of stepThroughHold.
        QVERIFY(took >= fastTimings().refusalDelayMs - 5);
        // Every refusal has the same fixed 9-byte form.
        QCOMPARE(client.received().mid(before, 9).toHex(), QByteArray("bffa03000000000200"));
    }
    // After the third refusal the server closes the connection, writes one "too many attempts"
    // line and reports the closure to the owners.
    QVERIFY(client.waitForDisconnected());
    QCOMPARE(journalCount(QStringLiteral("Неверный пароль: %1.").arg(peer)), 3);
    QCOMPARE(journalCount(QStringLiteral("Превышено число попыток входа: %1.").arg(peer)), 1);
    QCOMPARE(LinkProbe::descriptors(configProbe->closed), QList<qintptr>{d});
}

void tst_CanalSTcpServer::failedLoginsDropAfterThree_data()
{
    QTest::addColumn<QStringList>("logins");
    QTest::addColumn<int>("refusals");

    // A different case, a trailing space and an empty login are all unknown, so there are three
    // refusals and then the drop.
    QTest::newRow("unknown login") << QStringList{"c2000pp", "C2000PP ", ""} << 3;
    // Each new Login drops a challenge left unanswered: the first costs
    // nothing, the next three do, and the last gets no challenge.
    QTest::newRow("challenges left unanswered")
        << QStringList{"C2000PP", "C2000PP", "C2000PP", "C2000PP"} << 0;
    // Here "nobody" costs one and the first challenge is free. The next two Logins each drop a
    // pending challenge, which makes three. That gives one refusal and two challenges, which sum
    // to maxFailedLogins as checked below.
    QTest::newRow("mixed") << QStringList{"nobody", "C2000PP", "C2000PP", "C2000PP"} << 1;
}

void tst_CanalSTcpServer::failedLoginsDropAfterThree()
{
    QFETCH(QStringList, logins);
    QFETCH(int, refusals);

    TcpCanalClient client;
    const qintptr d = attach(client, QHostAddress(), false);
    QVERIFY(d >= 0);
    const QString peer = peerOf(client, d);
    // All Logins go out back to back without waiting for replies.
    for (const QString &login : qAsConst(logins))
        client.sendLogin(login);
    QVERIFY(client.waitForDisconnected());
    QCOMPARE(journalCount(QStringLiteral("Превышено число попыток входа: %1.").arg(peer)), 1);
    QCOMPARE(journalCountStarting(QStringLiteral("Неверный логин: %1 [").arg(peer)), refusals);

    int refused = 0;
    int challenged = 0;
    for (const TcpCanalClient::Frame &frame : client.pendingFrames()) {
        // Every reply to a Login is either the refusal form or an acceptance that carries a
        // challenge.
        refused += frame.payload == QByteArray::fromHex("0100") ? 1 : 0;
        challenged += frame.payload.startsWith(QByteArray::fromHex("0101")) ? 1 : 0;
    }
    QCOMPARE(refused, refusals);
    QCOMPARE(refused + challenged, CanalSTcpServer::maxFailedLogins);
}

void tst_CanalSTcpServer::connectionStaysAfterOneFailure()
{
    echoOn(config.get(), "ok:");
    TcpCanalClient client;
    const qintptr d = attach(client, QHostAddress(), false);
    QVERIFY(d >= 0);
    // A wrong first phrase, so one attempt is refused.
    client.setPassPhrases("guess", pwd2);
    QVERIFY(refusedAttempt(client) >= 0);
    client.setPassPhrases(pwd1, pwd2);
    // One failure leaves the connection usable: the right phrases then log in on it.
    QVERIFY(client.logIn());
    client.sendSealed(1, "in");
    QByteArray plain;
    QVERIFY(client.waitForSealed(1, plain));
    QCOMPARE(plain, QByteArray("ok:in"));

    // An unknown login takes a session back to the start: its data no longer
    // passes, and the connection stays.
    client.sendLogin("someone");
    QByteArray reply;
    QVERIFY(client.waitForMessage(0, TcpCanalClient::loginCode, reply));
    QCOMPARE(reply.toHex(), QByteArray("0100"));
    // After the unknown login, both the client's data and the owner's data are dropped.
    client.sendSealed(1, "out");
    emit config->sendData(d, "for nobody");
    // The reply to this Login is an ordering marker: anything the server had passed on from the
    // two sends above would come before it.
    client.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(client.waitForLoginReply(accepted, challenge));
    QCOMPARE(configProbe->payloadsOf(d), QList<QByteArray>{"in"});
    // Written before the reply to the Login, it would have come before it.
    const QList<TcpCanalClient::Frame> frames = client.pendingFrames();
    QVERIFY(std::none_of(frames.cbegin(), frames.cend(),
                         [](const TcpCanalClient::Frame &f) { return f.canal == 1; }));
    QVERIFY(client.isConnected());
}

// The delay of a source grows with its failures, holds back even a right
// answer, and leaves other sources alone. Refusals come 200 ms after a
// failure; a source's next answer is looked at 200, 400, 800 ms after its
// first, second, third failure.
void tst_CanalSTcpServer::answersPacedPerSource()
{
    CanalSTcpServer::Timings timings = fastTimings();
    timings.refusalDelayMs = 200;
    server->setTimings(timings);

    TcpCanalClient guesser;
    QVERIFY(attach(guesser, loopback(2), false) >= 0);
    guesser.setPassPhrases("guess", "guess");
    QList<qint64> refusals;
    for (int attempt = 0; attempt < CanalSTcpServer::maxFailedLogins; ++attempt)
        refusals.append(refusedAttempt(guesser));
    // The time of the third refusal. The owner's answer from the same source is measured against
    // it.
    const qint64 third = clock.monotonicMs();
    QVERIFY(guesser.waitForDisconnected());
    // A 5 ms slack below the 200 ms refusal delay.
    QVERIFY(refusals.at(0) >= 195 && refusals.at(1) >= 195);
    // Without the growing delay the two would take 400 ms and a little.
    QVERIFY(refusals.at(1) + refusals.at(2) >= 580);

    TcpCanalClient owner;
    TcpCanalClient other;
    QVERIFY(attach(owner, loopback(2), false) >= 0);
    QVERIFY(attach(other, loopback(3), false) >= 0);
    QByteArray ownerChallenge;
    QByteArray otherChallenge;
    bool accepted = false;
    owner.sendLogin();
    QVERIFY(owner.waitForLoginReply(accepted, ownerChallenge));
    other.sendLogin();
    QVERIFY(other.waitForLoginReply(accepted, otherChallenge));

    const int idle = clock.runningTimers();
    // Even a right answer from the failing source is held back.
    QVERIFY(answerHeld(owner, owner.answerFor(ownerChallenge), idle));
    other.sendAnswer(other.answerFor(otherChallenge));
    // The other source's answer is accepted without the clock moving, so the owner's hold does not
    // delay it.
    QVERIFY(other.waitForAnswerReply(accepted));
    QVERIFY(accepted);
    QVERIFY(!hasAnswerReply(owner));
    QVERIFY(stepThroughHold() >= 0);
    QVERIFY(owner.waitForAnswerReply(accepted));
    QVERIFY(accepted);
    // The owner waited out the delay earned by the third failure, measured from the third refusal.
    QVERIFY(clock.monotonicMs() - third >= 550);

    // The right answer forgave the source: after one more failure its next
    // answer waits 200 ms, not 1600.
    TcpCanalClient again;
    QVERIFY(attach(again, loopback(2), false) >= 0);
    again.setPassPhrases("guess", "guess");
    QVERIFY(refusedAttempt(again) >= 195);
    // Had the three earlier failures still counted, this would be the fourth, with 1600 ms of
    // pacing. The bound of 600 allows one 200 ms pacing plus the 200 ms refusal.
    const qint64 refusal = refusedAttempt(again);
    QVERIFY(refusal >= 195 && refusal < 600);
}

// Nothing paces the first answer of a source: it is taken at once, however
// the clock moves while the server looks at it.
void tst_CanalSTcpServer::unpacedAnswerTakenAtOnce()
{
    // Nobody steps this clock here, so a hold would leave logIn with no reply. Success shows a
    // first answer is taken even though every clock reading differs from the one before.
    TickingClock ticking;
    // A server of its own, with no owners and no log file, since only the login path matters.
    CanalSTcpServer own(ticking);
    own.setTimings(fastTimings());
    own.addLogin("C2000PP", pwd1, pwd2);
    own.setAddress(QHostAddress::LocalHost, 0);
    QVERIFY(own.isListening());
    TcpCanalClient client;
    client.setPassPhrases(pwd1, pwd2);
    QVERIFY(client.connectToServer(QHostAddress::LocalHost, own.serverPort()));
    QVERIFY(client.logIn());
}

// Beyond five failed answers a second, answers from anywhere wait.
void tst_CanalSTcpServer::failedAnswersBudgetAcrossSources()
{
    std::vector<std::unique_ptr<TcpCanalClient>> clients;
    QList<QByteArray> answers;
    // Seven clients, each from its own address, so each answer is its source's first and no
    // per-source pacing applies. Only the shared budget can delay them.
    for (int i = 0; i < CanalSTcpServer::failedAnswersPerSecond + 2; ++i) {
        clients.push_back(std::make_unique<TcpCanalClient>());
        TcpCanalClient &client = *clients.back();
        QVERIFY(attach(client, loopback(2 + i), false) >= 0);
        client.setPassPhrases("guess", "guess");
        client.sendLogin();
        bool accepted = false;
        QByteArray challenge;
        QVERIFY(client.waitForLoginReply(accepted, challenge));
        answers.append(client.answerFor(challenge));
    }
    const int idle = clock.runningTimers();
    const int held = int(clients.size());
    // All answers go out back to back and each is refused.
    for (size_t i = 0; i < clients.size(); ++i)
        clients.at(i)->sendAnswer(answers.at(int(i)));
    // Every answer is being held, one timer each.
    QVERIFY(QTest::qWaitFor([&] { return clock.runningTimers() == idle + held; }, 5000));
    // Each refusal goes out as its last hold ends; the times they went out.
    const qint64 start = clock.monotonicMs();
    QVector<qint64> times;
    for (int running = idle + held; running > idle;) {
        QVERIFY(stepUntilRunning(running - 1) >= 0);
        const int now = clock.runningTimers();
        // Several holds can end in the same millisecond. insert adds that many copies of the
        // current time.
        times.insert(times.size(), running - now, clock.monotonicMs() - start);
        running = now;
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(clients.cbegin(), clients.cend(),
                               [](const auto &client) { return hasAnswerReply(*client); });
        },
        5000));
    QCOMPARE(times.size(), held);
    std::sort(times.begin(), times.end());
    // The first failedAnswersPerSecond refusals come close to the 50 ms refusal delay. The next
    // one waits until the oldest failure in the budget is a second old.
    QVERIFY(times.at(CanalSTcpServer::failedAnswersPerSecond - 1) < 700);
    QVERIFY(times.at(CanalSTcpServer::failedAnswersPerSecond) >= 950);
}

void tst_CanalSTcpServer::limiterBackoff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<qint64>("wait");

    QTest::newRow("none") << 0 << qint64(0);
    // The wait doubles per failure from 1000 ms: after n failures it is 1000 × 2^(n−1). Six gives
    // 32000. Seven would give 64000 and is held at the 60000 ceiling.
    QTest::newRow("one") << 1 << qint64(1000);
    QTest::newRow("two") << 2 << qint64(2000);
    QTest::newRow("three") << 3 << qint64(4000);
    QTest::newRow("six") << 6 << qint64(32000);
    QTest::newRow("seven, at the ceiling") << 7 << qint64(60000);
    QTest::newRow("forty") << 40 << qint64(60000);
}

// The wait after the last of a source's failures, spread far enough apart
// that the budget across sources plays no part.
void tst_CanalSTcpServer::limiterBackoff()
{
    QFETCH(int, failures);
    QFETCH(qint64, wait);

    FakeClock time;
    // As the rows show, the second argument is the wait after one failure and the third is its
    // ceiling. The last argument is the budget of failures a second, which the spacing below keeps
    // out of play.
    LoginLimiter limiter(time, 1000, 60000, 5);
    const QHostAddress source = loopback(9);
    for (int i = 0; i < failures; ++i) {
        // Each failure comes 1000 ms after the source's allowed check time. For example, the first
        // comes when checkTime equals the current time, so the clock moves 1000.
        time.advance(limiter.checkTime(source) + 1000 - time.monotonicMs());
        limiter.failed(source);
    }
    const qint64 now = time.monotonicMs();
    QCOMPARE(limiter.checkTime(source) - now, wait);
    // Another source is unaffected and may check at once.
    QCOMPARE(limiter.checkTime(loopback(10)), now);
    limiter.succeeded(source);
    // A success clears the source's wait straight away.
    QCOMPARE(limiter.checkTime(source), now);
}

void tst_CanalSTcpServer::limiterBudgetAndMemory()
{
    FakeClock budgetTime;
    // With zero delays, only the budget of five failures a second can make anyone wait.
    LoginLimiter budget(budgetTime, 0, 0, 5);
    budgetTime.advance(100);
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            budgetTime.advance(1);
        // Five sources fail at 100, 101, 102, 103 and 104, and each is allowed at the moment it
        // asks.
        QCOMPARE(budget.checkTime(loopback(20 + i)), qint64(100 + i));
        budget.failed(loopback(20 + i));
    }
    // The sixth waits until the oldest of the five is a second old.
    QCOMPARE(budget.checkTime(loopback(30)), qint64(1100));
    // At 1100 the failure at 100 has dropped out of the window. A failure now leaves 101 as the
    // oldest, so the next source may check at 1101.
    budgetTime.advance(1100 - 104);
    budget.failed(loopback(30));
    QCOMPARE(budget.checkTime(loopback(31)), qint64(1101));

    // A source's failures are forgotten after ten times the longest delay.
    FakeClock memoryTime;
    LoginLimiter memory(memoryTime, 1000, 2000, 1000);
    memory.failed(loopback(2));
    memoryTime.advance(1);
    memory.failed(loopback(2));
    // Failures at 0 and 1 give 1000 × 2 = 2000, which is at the ceiling. So the next check is at 1
    // + 2000 = 2001.
    QCOMPARE(memory.checkTime(loopback(2)), qint64(2001));
    // This moves to 20002, ten times the ceiling past the last failure, where the check time is
    // the current time.
    memoryTime.advance(20002 - 1);
    QCOMPARE(memory.checkTime(loopback(2)), qint64(20002));

    // A flood of addresses pushes out the oldest, and the table stays bounded.
    FakeClock floodTime;
    // Delays and budget so large that only the bound on the number of sources shapes the result.
    LoginLimiter flood(floodTime, 100000, 100000, 100000);
    const auto address = [](int i) { return QHostAddress(quint32(0x0A000000 + i)); };
    const int last = LoginLimiter::maxSources;
    for (int i = 0; i <= last; ++i) {
        if (i > 0)
            floodTime.advance(1);
        flood.failed(address(i));
    }
    // The oldest address was pushed out by the last one, so it checks at the current time, last.
    QCOMPARE(flood.checkTime(address(0)), qint64(last));
    // The next oldest was kept and still has its full wait after its failure at time 1.
    QCOMPARE(flood.checkTime(address(1)), qint64(1 + 100000));
    QCOMPARE(flood.checkTime(address(last)), qint64(last + 100000));
}

void tst_CanalSTcpServer::replayedAnswerRefused_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("same connection, after its login") << "same";
    QTest::newRow("another connection") << "other";
    QTest::newRow("old challenge after a new Login") << "stale";
}

// An answer opens one challenge once: recorded, it is worth nothing.
void tst_CanalSTcpServer::replayedAnswerRefused()
{
    QFETCH(QString, where);

    TcpCanalClient recorded;
    const qintptr d = attach(recorded, QHostAddress(), false);
    QVERIFY(d >= 0);
    recorded.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(recorded.waitForLoginReply(accepted, challenge));
    // This answer is recorded once and replayed in the three ways below.
    const QByteArray answer = recorded.answerFor(challenge);

    TcpCanalClient replayer;
    if (where == "same") {
        QVERIFY(answered(recorded, answer, accepted));
        QVERIFY(accepted);
        // The same answer again on the logged-in connection is refused.
        QVERIFY(answered(recorded, answer, accepted));
        QVERIFY(!accepted);
        // Refused, the session is over too.
        recorded.sendSealed(1, "after");
        recorded.sendLogin();
        QVERIFY(recorded.waitForLoginReply(accepted, challenge));
        QCOMPARE(configProbe->received.count(), 0);
        return;
    }
    if (where == "other") {
        QVERIFY(attach(replayer, QHostAddress(), false) >= 0);
        replayer.sendLogin();
        QByteArray fresh;
        QVERIFY(replayer.waitForLoginReply(accepted, fresh));
        // Every Login draws a fresh challenge, so the recorded answer fits none of the others.
        QVERIFY(fresh != challenge);
        QVERIFY(answered(replayer, answer, accepted));
        QVERIFY(!accepted);
        return;
    }
    // A new Login on the same connection replaces the recorded challenge.
    recorded.sendLogin();
    QByteArray fresh;
    QVERIFY(recorded.waitForLoginReply(accepted, fresh));
    QVERIFY(answered(recorded, answer, accepted));
    QVERIFY(!accepted);
}

void tst_CanalSTcpServer::passPhraseChangeEndsOtherSessions_data()
{
    QTest::addColumn<QString>("changedBy");
    QTest::addColumn<QString>("newPwd1");
    QTest::newRow("the settings") << "settings"
                                  << "new one";
    QTest::newRow("a session") << "session"
                               << "new one";
    // Setting the phrases a connection already uses changes nothing, so no session ends.
    QTest::newRow("the same pass phrases again") << "settings" << pwd1;
}

void tst_CanalSTcpServer::passPhraseChangeEndsOtherSessions()
{
    QFETCH(QString, changedBy);
    QFETCH(QString, newPwd1);
    const bool changed = newPwd1 != pwd1;

    TcpCanalClient requester;
    TcpCanalClient other;
    TcpCanalClient challenged;
    const qintptr requesterD = attach(requester);
    const qintptr otherD = attach(other);
    QVERIFY(requesterD >= 0 && otherD >= 0);
    const QString otherPeer = peerOf(other, otherD);
    // challenged holds a challenge drawn under the old phrases and has not answered it yet.
    QVERIFY(attach(challenged, QHostAddress(), false) >= 0);
    challenged.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(challenged.waitForLoginReply(accepted, challenge));

    // The owner changes the phrases from inside its handler while the requester's data is being
    // delivered. It then replies "done:" followed by what it got to every payload.
    connect(config.get(), &ServerLink::readyRead, this, [&](qintptr d, const QByteArray &data) {
        if (data == "set")
            server->addLogin("C2000PP", newPwd1, pwd2);
        emit config->sendData(d, "done:" + data);
    });
    QByteArray plain;
    if (changedBy == "session") {
        requester.sendSealed(1, "set");
        QVERIFY(requester.waitForSealed(1, plain));
        // The session that asked for the change gets its reply and carries on.
        QCOMPARE(plain, QByteArray("done:set"));
    } else {
        server->addLogin("C2000PP", newPwd1, pwd2);
    }

    const QString ended = QStringLiteral("Пароли изменены, сеанс завершён: ");
    // A change made through the settings ends every logged-in session, giving two lines. A change
    // made by a session spares that session and ends only the other, giving one line. No change
    // writes none.
    if (changedBy == "settings" && changed) {
        QVERIFY(requester.waitForDisconnected());
        QCOMPARE(journalCountStarting(ended), 2);
    } else {
        QCOMPARE(journalCountStarting(ended), changed ? 1 : 0);
        requester.sendSealed(1, "again");
        QVERIFY(requester.waitForSealed(1, plain));
        QCOMPARE(plain, QByteArray("done:again"));
    }
    if (changed) {
        QVERIFY(other.waitForDisconnected());
        QVERIFY(LinkProbe::descriptors(configProbe->closed).contains(otherD));
        QCOMPARE(journalCount(ended + otherPeer + '.'), 1);
    } else {
        QVERIFY(other.isConnected());
    }

    // A challenge drawn before the change is answered with the keys in force.
    QVERIFY(answered(challenged, challenged.answerFor(challenge), accepted));
    QCOMPARE(accepted, !changed);
    challenged.setPassPhrases(newPwd1, pwd2);
    // With the new phrases a fresh login on the same connection works.
    if (changed)
        QVERIFY(challenged.logIn());
}

void tst_CanalSTcpServer::loginTextCleanedForJournal()
{
    TcpCanalClient client;
    const qintptr d = attach(client, QHostAddress(), false);
    QVERIFY(d >= 0);
    // A terminal escape, a right-to-left override, a newline, text that copies a journal line, and
    // 500 more characters.
    const QString login =
        QStringLiteral("\x1b[2Jevil\u202Eтекст\nВерный пароль: ") + QString(500, 'x');
    client.sendLogin(login);
    QByteArray reply;
    QVERIFY(client.waitForMessage(0, TcpCanalClient::loginCode, reply));
    QCOMPARE(reply.toHex(), QByteArray("0100"));

    // The expected line is built the same way: cut to maxLoggedLoginLength, each of the three
    // control characters replaced by '?', and an ellipsis before the closing bracket.
    QString shown = login.left(CanalSTcpServer::maxLoggedLoginLength);
    shown.replace(QChar(0x1b), '?').replace(QChar(0x202E), '?').replace('\n', '?');
    const QString expected =
        QStringLiteral("Неверный логин: %1 [%2").arg(peerOf(client, d), shown) + QChar(0x2026) +
        "].";
    QCOMPARE(journalCount(expected), 1);
    // With the newline replaced, the copied text never starts a line of its own.
    QCOMPARE(journalCountStarting("Верный пароль"), 0);
}

void tst_CanalSTcpServer::loginDeadline()
{
    CanalSTcpServer::Timings timings = fastTimings();
    timings.loginDeadlineMs = 400;
    server->setTimings(timings);

    TcpCanalClient trickler;
    TcpCanalClient challenged;
    TcpCanalClient loggedIn;
    TcpCanalClient loggedOut;
    const qintptr tricklerD = attach(trickler, QHostAddress(), false);
    QVERIFY(tricklerD >= 0);
    const QString tricklerPeer = peerOf(trickler, tricklerD);
    QVERIFY(attach(challenged, QHostAddress(), false) >= 0);
    const qintptr loggedInD = attach(loggedIn);
    QVERIFY(loggedInD >= 0);
    // The time loggedIn finished its login. The last check runs until twice the deadline past it.
    const qint64 sinceLogin = clock.monotonicMs();
    const qintptr loggedOutD = attach(loggedOut);
    QVERIFY(loggedOutD >= 0);
    challenged.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(challenged.waitForLoginReply(accepted, challenge));
    // Whatever a connection sends, its time to log in runs on.
    const QByteArray keepAliveFrame = TcpCanalClient::frame(0, QByteArray(1, '\0'));
    // Eight steps of 50 ms reach the 400 ms deadline. Each step first sends a KeepAlive from every
    // client and runs events so the server reads them.
    for (int step = 0; step < 8; ++step) {
        for (TcpCanalClient *client : {&trickler, &challenged, &loggedIn, &loggedOut})
            client->sendRaw(keepAliveFrame);
        QCoreApplication::processEvents();
        clock.advance(50);
    }

    // The trickler sent nothing but KeepAlives, and challenged got a challenge but never answered.
    // Both are dropped at the deadline.
    QVERIFY(trickler.waitForDisconnected(2000));
    QVERIFY(challenged.waitForDisconnected(2000));
    QCOMPARE(journalCount(QStringLiteral("Истекло время входа: %1.").arg(tricklerPeer)), 1);
    // Losing the login starts the count again.
    loggedOut.sendLogin("nobody");
    QByteArray reply;
    QVERIFY(loggedOut.waitForMessage(0, TcpCanalClient::loginCode, reply));
    const int closedBefore = configProbe->closed.count();
    const qint64 sinceLogout = clock.monotonicMs();
    // Steps 1 ms at a time until a connection closes, or 2000 ms have passed.
    while (configProbe->closed.count() == closedBefore && clock.monotonicMs() - sinceLogout < 2000)
        clock.advance(1);
    QCOMPARE(LinkProbe::descriptors(configProbe->closed).last(), loggedOutD);
    // The 50 ms margin below the deadline shows the count started at the logout and not at the
    // connection.
    QVERIFY(clock.monotonicMs() - sinceLogout >= 350);
    QVERIFY(loggedOut.waitForDisconnected(2000));
    // Moves to 800 ms after loggedIn's login, twice the deadline. A logged-in connection has no
    // deadline.
    clock.advance(std::max<qint64>(0, 800 - (clock.monotonicMs() - sinceLogin)));
    QVERIFY(!LinkProbe::descriptors(configProbe->closed).contains(loggedInD));
    QVERIFY(loggedIn.isConnected());
    // Three lines: the trickler, challenged and loggedOut.
    QCOMPARE(journalCountStarting("Истекло время входа: "), 3);
}

void tst_CanalSTcpServer::keepAlive()
{
    constexpr int timeoutMs = 2000;
    CanalSTcpServer::Timings timings = fastTimings();
    timings.keepAliveTimeoutMs = timeoutMs;
    server->setTimings(timings);

    TcpCanalClient mute;
    // mute connects but never subscribes or sends anything.
    QVERIFY(mute.connectToServer(QHostAddress::LocalHost, port));
    TcpCanalClient idle;
    TcpCanalClient chatty;
    TcpCanalClient busy;
    const qintptr idleD = attach(idle);
    QVERIFY(idleD >= 0);
    const qintptr chattyD = attach(chatty);
    QVERIFY(chattyD >= 0);
    const qintptr busyD = attach(busy);
    QVERIFY(busyD >= 0);
    // The KeepAlives busy got before the test starts. The last check compares against this number.
    const int busyKeepAlives = keepAlivesIn(busy);

    // Before every check the talkers' data has reached the server, and the
    // busy one was written to; nobody writes to the chatty one.
    const auto talk = [&] {
        const int before = monitoringProbe->received.count();
        chatty.sendSealed(2, "chat");
        busy.sendSealed(2, "busy");
        emit monitoring->sendData(busyD, "push");
        // The wait is for the two sealed payloads to reach the monitoring owner, so each clock
        // step comes after the server has seen them.
        return QTest::qWaitFor([&] { return monitoringProbe->received.count() == before + 2; },
                               5000);
    };
    // Nothing sent at all: gone at the first receive check.
    for (int tick = 0; tick < 2; ++tick) {
        QVERIFY(talk());
        // A receive check every half timeout.
        clock.advance(timeoutMs / 2);
    }
    QVERIFY(mute.waitForDisconnected(5000));
    // Silent after its login: gone within two checks, told meanwhile.
    for (int tick = 0; tick < 2; ++tick) {
        QVERIFY(talk());
        clock.advance(timeoutMs / 2);
    }
    QVERIFY(idle.waitForDisconnected(5000));
    QVERIFY(LinkProbe::descriptors(configProbe->closed).contains(idleD));
    // idle got the server's keep-alive frame before it was dropped.
    QVERIFY(idle.received().contains(QByteArray::fromHex("bffa020000000000")));
    // Two more checks for the ones that keep talking.
    for (int tick = 0; tick < 2; ++tick) {
        QVERIFY(talk());
        clock.advance(timeoutMs / 2);
    }
    // chatty keeps sending but nobody writes to it, so the server keeps telling it it is still
    // there.
    QTRY_VERIFY_WITH_TIMEOUT(keepAlivesIn(chatty) >= 2, 5000);
    const QList<qintptr> closed = LinkProbe::descriptors(configProbe->closed);
    QVERIFY(!closed.contains(chattyD) && !closed.contains(busyD));
    QVERIFY(chatty.isConnected());
    QVERIFY(busy.isConnected());

    // Written to all along, the busy one was never sent a KeepAlive.
    QCOMPARE(keepAlivesIn(busy), busyKeepAlives);
}

void tst_CanalSTcpServer::frameCaps_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<qint32>("length");
    QTest::addColumn<bool>("dropped");

    // Before the login, a frame exactly at maxFrameBeforeLogin passes and one byte more drops the
    // connection. After the login, 9000 passes and the limit is maxFrameAfterLogin.
    QTest::newRow("at the cap before login")
        << false << CanalSTcpServer::maxFrameBeforeLogin << false;
    QTest::newRow("above the cap before login")
        << false << CanalSTcpServer::maxFrameBeforeLogin + 1 << true;
    QTest::newRow("above the first cap after login") << true << qint32(9000) << false;
    QTest::newRow("above the cap after login")
        << true << CanalSTcpServer::maxFrameAfterLogin + 1 << true;
}

void tst_CanalSTcpServer::frameCaps()
{
    QFETCH(bool, loggedIn);
    QFETCH(qint32, length);
    QFETCH(bool, dropped);

    TcpCanalClient client;
    const qintptr d = attach(client, QHostAddress(), loggedIn);
    QVERIFY(d >= 0);
    if (dropped)
        client.sendRaw(header(length) + char(1));
    else
        client.sendFrame(1, client.seal(QByteArray(length - 1 - 6, 's')));

    const QString corrupt = QStringLiteral("Данные повреждены: <%1>.").arg(peerOf(client, d));
    if (dropped) {
        QVERIFY(client.waitForDisconnected());
        QCOMPARE(journalCount(corrupt), 1);
        return;
    }
    // The reply to this Login marks that the frame before it was read.
    client.sendLogin();
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(client.waitForLoginReply(accepted, challenge));
    // Before the login, a frame within the limit is read and dropped without closing the
    // connection. After the login it reaches the owner whole.
    QCOMPARE(configProbe->payloadsOf(d).size(), loggedIn ? 1 : 0);
    if (loggedIn)
        QCOMPARE(configProbe->payloadsOf(d).first().size(), length - 1 - 6);
    QVERIFY(client.isConnected());
    QCOMPARE(journalCount(corrupt), 0);
}

// Several operators behind one address (an office behind one NAT address,
// several tools on one workstation) are all served once logged in; only the
// connections still waiting for their login are limited per address.
// A client writes a null byte array with length -1: the header is passed
// over, before the login and after it, and the frame behind it is read.
void tst_CanalSTcpServer::negativeLengthSkipped()
{
    echoOn(config.get(), "ok:");
    TcpCanalClient client;
    const qintptr d = attach(client, QHostAddress(), false);
    QVERIFY(d >= 0);
    // Two headers with length −1, which announce no body, come before the Login frame.
    client.sendRaw(header(-1) + header(-1) +
                   TcpCanalClient::frame(0, TcpCanalClient::message(TcpCanalClient::loginCode,
                                                                    QStringLiteral("C2000PP"))));
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(client.waitForLoginReply(accepted, challenge));
    QVERIFY(accepted);
    client.sendRaw(header(-1) +
                   TcpCanalClient::frame(0, TcpCanalClient::message(TcpCanalClient::answerCode,
                                                                    client.answerFor(challenge))));
    QVERIFY(client.waitForAnswerReply(accepted));
    QVERIFY(accepted);

    // After the login both −1 and the smallest qint32 are passed over. Each frame behind them
    // reaches the owner in order.
    client.sendRaw(header(-1) + TcpCanalClient::frame(1, client.seal("behind")) +
                   header(std::numeric_limits<qint32>::min()) +
                   TcpCanalClient::frame(1, client.seal("last")));
    QByteArray plain;
    QVERIFY(client.waitForSealed(1, plain));
    QCOMPARE(plain, QByteArray("ok:behind"));
    QVERIFY(client.waitForSealed(1, plain));
    QCOMPARE(plain, QByteArray("ok:last"));
    QVERIFY(client.isConnected());
    QCOMPARE(journalCountStarting("Данные повреждены"), 0);
}

void tst_CanalSTcpServer::connectionCapPerSource()
{
    echoOn(config.get(), "ok:");
    std::vector<std::unique_ptr<TcpCanalClient>> loggedIn;
    // More logged-in connections than the per-source cap, all from 127.0.0.2. They are all
    // accepted because only waiting connections count.
    for (int i = 0; i < CanalSTcpServer::maxConnectionsPerSource + 2; ++i) {
        loggedIn.push_back(std::make_unique<TcpCanalClient>());
        QVERIFY(attach(*loggedIn.back(), loopback(2)) >= 0);
    }
    std::vector<std::unique_ptr<TcpCanalClient>> waiting;
    for (int i = 0; i < CanalSTcpServer::maxConnectionsPerSource; ++i) {
        waiting.push_back(std::make_unique<TcpCanalClient>());
        QVERIFY(attach(*waiting.back(), loopback(2), false) >= 0);
    }
    TcpCanalClient extra;
    QVERIFY(extra.connectToServer(QHostAddress::LocalHost, port, loopback(2)));
    QVERIFY(extra.waitForDisconnected());
    // The extra connection is closed before the server writes anything to it, and one line names
    // its source.
    QCOMPARE(extra.received().size(), 0);
    QCOMPARE(journalCountStarting("Превышено число подключений: 127.0.0.2:"), 1);

    TcpCanalClient elsewhere;
    QVERIFY(attach(elsewhere, loopback(3)) >= 0);
    for (const auto &client : loggedIn)
        client->sendSealed(1, "served");
    for (const auto &client : loggedIn) {
        QByteArray plain;
        QVERIFY(client->waitForSealed(1, plain));
        QCOMPARE(plain, QByteArray("ok:served"));
    }

    // A waiting connection that logs in, or goes, makes room for another.
    QVERIFY(waiting.front()->logIn());
    TcpCanalClient afterLogin;
    QVERIFY(attach(afterLogin, loopback(2), false) >= 0);
    waiting.back()->disconnectFromServer();
    // This is the first closure in the test, so a count of 1 means the leaving connection has
    // gone.
    QVERIFY(QTest::qWaitFor([&] { return configProbe->closed.count() == 1; }, 5000));
    TcpCanalClient afterLeaving;
    QVERIFY(attach(afterLeaving, loopback(2), false) >= 0);
}

void tst_CanalSTcpServer::connectionCapNotLoggedIn()
{
    std::vector<std::unique_ptr<TcpCanalClient>> clients;
    for (int i = 0; i < CanalSTcpServer::maxConnectionsNotLoggedIn; ++i) {
        clients.push_back(std::make_unique<TcpCanalClient>());
        // Four to an address, so the waiting connections spread over several sources.
        QVERIFY(attach(*clients.back(), loopback(2 + i / 4), false) >= 0);
    }
    TcpCanalClient extra;
    QVERIFY(extra.connectToServer(QHostAddress::LocalHost, port, loopback(5)));
    QVERIFY(extra.waitForDisconnected());
    QCOMPARE(journalCountStarting("Превышено число подключений: 127.0.0.5:"), 1);

    // One connection logging in makes room for a new waiting one.
    QVERIFY(clients.front()->logIn());
    TcpCanalClient next;
    QVERIFY(attach(next, loopback(5), false) >= 0);
}

void tst_CanalSTcpServer::connectionCapInAll()
{
    echoOn(config.get(), "ok:");
    std::vector<std::unique_ptr<TcpCanalClient>> clients;
    for (int i = 0; i < CanalSTcpServer::maxConnections; ++i) {
        // Few enough wait for their login that only the cap on all counts.
        const bool logIn = i < CanalSTcpServer::maxConnections - 4;
        clients.push_back(std::make_unique<TcpCanalClient>());
        // Four connections to an address again. Only the last four are left waiting for their
        // login.
        QVERIFY(attach(*clients.back(), loopback(2 + i / 4), logIn) >= 0);
    }
    TcpCanalClient extra;
    QVERIFY(extra.connectToServer(QHostAddress::LocalHost, port, loopback(9)));
    QVERIFY(extra.waitForDisconnected());
    QCOMPARE(journalCountStarting("Превышено число подключений: 127.0.0.9:"), 1);

    clients.front()->sendSealed(1, "served");
    QByteArray plain;
    QVERIFY(clients.front()->waitForSealed(1, plain));
    QCOMPARE(plain, QByteArray("ok:served"));
    clients.front()->disconnectFromServer();
    // One connection leaving makes room for one more, and that one then logs in.
    QVERIFY(QTest::qWaitFor([&] { return configProbe->closed.count() == 1; }, 5000));
    TcpCanalClient late;
    QVERIFY(attach(late, loopback(9)) >= 0);
}

// A client that stops reading is dropped once what waits for it passes the
// limit; a reading one, fed the same, stays.
void tst_CanalSTcpServer::sendBacklogDropsClient()
{
    // The backlog limit is 256 KiB. Every 5 ms, 16 KiB goes to each client, so the staller passes
    // the limit within a few dozen pushes.
    server->setMaxSendBacklog(256 * 1024);
    TcpCanalClient reader;
    TcpCanalClient staller;
    const qintptr readerD = attach(reader);
    const qintptr stallerD = attach(staller);
    QVERIFY(readerD >= 0 && stallerD >= 0);
    const QString stallerPeer = peerOf(staller, stallerD);
    reader.keepSending(1000);
    staller.keepSending(1000);
    staller.stopReading();

    const QByteArray chunk(16 * 1024, 'p');
    QTimer pushes;
    connect(&pushes, &QTimer::timeout, this, [&] {
        emit monitoring->sendData(readerD, chunk);
        emit monitoring->sendData(stallerD, chunk);
    });
    pushes.start(5);
    // The wait, up to 60 s of real time, ends at the first closure seen by the monitoring owner.
    QVERIFY(QTest::qWaitFor([&] { return monitoringProbe->closed.count() == 1; }, 60000));
    pushes.stop();
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->closed), QList<qintptr>{stallerD});
    QCOMPARE(journalCount(QStringLiteral("Переполнена очередь передачи: %1.").arg(stallerPeer)), 1);

    QVERIFY(reader.isConnected());
    // The reader's stream stays intact, and the whole 16 KiB chunk comes back out of its next
    // sealed frame.
    QVERIFY(!reader.streamBroken());
    QByteArray plain;
    QVERIFY(reader.waitForSealed(2, plain));
    QCOMPARE(plain, chunk);
}

void tst_CanalSTcpServer::damagedInputDropsOnlyItsConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Damage>("damage");

    const QByteArray plain("\x0a\x01relay", 7);
    const qint32 seed = 0x01020304;
    // A fixed seed makes the sealed bytes the same on every run, so single bytes can be altered.
    const QByteArray sealed = SealedPayload::sealWithSeed(plain, keyB, keyA, true, seed);
    // A valid frame follows every damaged input. The owner seeing nothing proves the server read
    // no further on that connection.
    const QByteArray behind =
        TcpCanalClient::frame(2, SealedPayload::sealWithSeed("behind", keyB, keyA, true, seed));
    const auto onCanal2 = [&behind](const QByteArray &payload) {
        return TcpCanalClient::frame(2, payload) + behind;
    };

    // A header written by hand with a wrong magic, followed by a sealed body.
    QTest::newRow("wrong magic") << QByteArray::fromHex("bffb0800000002") + sealed + behind
                                 << Damage::Corrupt;
    // A frame that announces no bytes at all, not even a canal.
    QTest::newRow("length 0") << QByteArray::fromHex("bffa00000000") + behind << Damage::Corrupt;
    // The last byte is in the check. Index 6 lies in the body, just past the 4-byte seed.
    QTest::newRow("check altered")
        << onCanal2(flipped(sealed, sealed.size() - 1)) << Damage::Unsealable;
    QTest::newRow("body altered") << onCanal2(flipped(sealed, 6)) << Damage::Unsealable;
    QTest::newRow("too short to unseal") << onCanal2(sealed.left(5)) << Damage::Unsealable;
    // Sealed with the keys in the wrong order, it opens on neither side's terms.
    QTest::newRow("sealed with the keys swapped")
        << onCanal2(SealedPayload::sealWithSeed(plain, keyA, keyB, true, seed))
        << Damage::Unsealable;
}

void tst_CanalSTcpServer::damagedInputDropsOnlyItsConnection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Damage, damage);

    echoOn(config.get(), "ok:");
    TcpCanalClient good;
    TcpCanalClient bad;
    const qintptr goodD = attach(good);
    const qintptr badD = attach(bad);
    QVERIFY(goodD >= 0 && badD >= 0);
    const QString peer = peerOf(bad, badD);

    bad.sendRaw(bytes);
    QVERIFY(bad.waitForDisconnected());
    QVERIFY(QTest::qWaitFor([&] { return monitoringProbe->closed.count() == 1; }, 5000));
    // Only the damaged connection closes, on both owners.
    QCOMPARE(LinkProbe::descriptors(configProbe->closed), QList<qintptr>{badD});
    QCOMPARE(monitoringProbe->received.count(), 0);
    // Framing damage and unsealing failures are logged under different lines. Exactly one of the
    // two appears, along with one disconnect line.
    QCOMPARE(journalCount(QStringLiteral("Данные повреждены: <%1>.").arg(peer)),
             damage == Damage::Corrupt ? 1 : 0);
    QCOMPARE(journalCount(QStringLiteral("Ошибка расшифровки: %1.").arg(peer)),
             damage == Damage::Unsealable ? 1 : 0);
    QCOMPARE(journalCount(QStringLiteral("Отключение: %1.").arg(peer)), 1);

    // The other connection carries on as before.
    good.sendSealed(1, "still here");
    QByteArray plain;
    QVERIFY(good.waitForSealed(1, plain));
    QCOMPARE(plain, QByteArray("ok:still here"));
}

void tst_CanalSTcpServer::notListeningBeforeAddress()
{
    CanalSTcpServer fresh(clock);
    // A restart with no address set does not listen, and neither does a null address.
    fresh.reStartServer();
    QVERIFY(!fresh.isListening());
    fresh.setAddress(QHostAddress(), 0);
    QVERIFY(!fresh.isListening());
    fresh.setAddress(QHostAddress::LocalHost, 0);
    QVERIFY(fresh.isListening());
}

void tst_CanalSTcpServer::addressChangeRestarts()
{
    TcpCanalClient client;
    const qintptr d = attach(client);
    QVERIFY(d >= 0);
    // Setting the same address and port 0 again changes nothing: there is still one start line and
    // the client stays connected.
    server->setAddress(QHostAddress::LocalHost, 0);
    QCOMPARE(journalCountStarting("Запущен сервер TCP"), 1);
    QVERIFY(client.isConnected());

    quint16 newPort = 0;
    {
        // The probe finds a free port and closes before the server is moved to it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        newPort = probe.serverPort();
    }
    server->setAddress(QHostAddress::LocalHost, newPort);
    QCOMPARE(server->serverPort(), newPort);
    // A new port restarts the server and closes every connection on both owners.
    QCOMPARE(LinkProbe::descriptors(configProbe->closed), QList<qintptr>{d});
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->closed), QList<qintptr>{d});
    QVERIFY(client.waitForDisconnected());
    QCOMPARE(journalCount(QStringLiteral("Запущен сервер TCP: 127.0.0.1:%1.").arg(newPort)), 1);

    // attach connects to the member port, so it follows the server.
    port = newPort;
    TcpCanalClient again;
    QVERIFY(attach(again) >= 0);
    // An explicit restart also drops the connection, which makes the second closure on each owner.
    // A new client can then attach.
    server->reStartServer();
    QVERIFY(again.waitForDisconnected());
    QCOMPARE(configProbe->closed.count(), 2);
    QCOMPARE(monitoringProbe->closed.count(), 2);
    TcpCanalClient last;
    QVERIFY(attach(last) >= 0);
}

QTEST_GUILESS_MAIN(tst_CanalSTcpServer)
#include "tst_canalstcpserver.moc"
