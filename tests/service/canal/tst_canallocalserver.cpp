/*
 * Tests CanalLocalServer end to end over a real local socket, with LocalCanalClient instances as
 * the far side. Each test gets a fresh server whose canals 1 and 2 belong to two ServerLinks
 * watched by LinkProbes, and checks the links' signals, the bytes the clients receive and the
 * lines the server writes to its journal file. init builds the server against a new base directory
 * and cleanup destroys it first, so every test starts with a new socket file under the test's own
 * temporary directory. Tests involving other accounts fork or switch effective ids; they need root
 * and skip otherwise. The server runs on a FakeClock so the restart test can move time by hand.
 */
#include "core/AppGlobals.h"
#include "core/FileLimits.h"
#include "service/canal/CanalLocalServer.h"
#include "service/canal/PeerCredentials.h"
#include "service/canal/ServerLink.h"
#include "tests/support/FakeClock.h"
#include "tests/support/canal/CanalJournal.h"
#include "tests/support/canal/LinkProbe.h"
#include "tests/support/canal/LocalCanalClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ids of an account other than the test's own; peerCredentials relies on otherGid being otherUid's
// primary group in the user database.
constexpr uid_t otherUid = 65534;
constexpr gid_t otherGid = 65534;

// The effective user and group for as long as it lives; the credentials of a
// socket are those in force when it connects.
class EffectiveUser {
public:
    // The group is switched first, while the effective uid is still root; after seteuid to another
    // user, setegid would be refused. ok is true only if both calls succeed.
    EffectiveUser(uid_t uid, gid_t gid) : ok(::setegid(gid) == 0 && ::seteuid(uid) == 0) {}
    // Undoes the constructor in reverse order: root's uid must come back before the group can be
    // changed.
    ~EffectiveUser()
    {
        (void)::seteuid(0);
        (void)::setegid(0);
    }
    // Callers verify this before relying on the new credentials.
    bool ok;
};

// How a tool running under another account fared with the server.
enum class PeerOutcome { Served, ConnectRefused, Closed, Failed };

// Runs a client in a child process that has become uid and gid with no
// supplementary groups, as a tool started by that account would be: the
// kernel checks the socket file's mode against it and the server sees its
// credentials. The child connects, waits for the canal list, sends "ping"
// on canal 1 and waits for the echo "ok:ping". The parent runs the server
// meanwhile.
PeerOutcome connectAs(uid_t uid, gid_t gid, const QString &socketPath)
{
    // The address and both frames are built before fork, so the child only makes system calls and
    // leaves through _exit, never returning into the test framework.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // qstrncpy cuts the path to fit sun_path and terminates it; the short directory from
    // initTestCase keeps the full path within that size.
    qstrncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path);
    const QByteArray ping = LocalCanalClient::frame(1, "ping");
    const QByteArray echo = LocalCanalClient::frame(1, "ok:ping");
    const pid_t child = ::fork();
    if (child < 0)
        return PeerOutcome::Failed;
    if (child == 0) {
        // Supplementary groups and the gid must change before the uid: once setuid leaves root,
        // the other calls would be refused. Any failure exits with Failed as the status.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(int(PeerOutcome::Failed));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // EACCES means the socket file's mode denied this account and is reported as
        // ConnectRefused; every other connect error is Failed.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(int(errno == EACCES ? PeerOutcome::ConnectRefused : PeerOutcome::Failed));
        // The canal list (14 bytes) comes unasked, then the echo.
        char received[256];
        size_t total = 0;
        bool pinged = false;
        // Reads may split or merge the list and the echo, so the ping goes out on the first read
        // that brings total to 14 or more, wherever the read boundary falls; the loop ends once 14
        // plus the echo frame's size have arrived.
        while (total < 14 + size_t(echo.size())) {
            pollfd readable{fd, POLLIN, 0};
            // Each wait is at most 10 seconds; a timeout or poll error is Failed, while a read of
            // 0 or less below means the server closed the connection.
            if (::poll(&readable, 1, 10000) <= 0)
                ::_exit(int(PeerOutcome::Failed));
            // Reads only into the room left in the 256-byte buffer.
            const ssize_t n = ::read(fd, received + total, sizeof received - total);
            if (n <= 0)
                ::_exit(int(PeerOutcome::Closed));
            total += size_t(n);
            if (total >= 14 && !pinged) {
                pinged = ::write(fd, ping.constData(), size_t(ping.size())) == ping.size();
                if (!pinged)
                    ::_exit(int(PeerOutcome::Failed));
            }
        }
        // Only the bytes just after the canal list are compared; anything received past the echo
        // is not checked.
        const bool echoed = std::memcmp(received + 14, echo.constData(), size_t(echo.size())) == 0;
        ::_exit(int(echoed ? PeerOutcome::Served : PeerOutcome::Failed));
    }
    int status = 0;
    // waitpid with WNOHANG keeps the parent from blocking, so qWaitFor's event loop keeps the
    // server running during the child's exchange. After 20 seconds the child is killed and reaped.
    if (!QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return PeerOutcome::Failed;
    }
    // The child's exit status carries the PeerOutcome value; a child ended by a signal counts as
    // Failed.
    return WIFEXITED(status) ? PeerOutcome(WEXITSTATUS(status)) : PeerOutcome::Failed;
}

// Leaves the process without a free descriptor number until destroyed.
class DescriptorPressure {
public:
    // Sets the soft limit one above the highest open descriptor, then duplicates descriptor 0
    // until dup fails, so every number below the limit is taken. Example: highest open is 9, the
    // limit becomes 10, and dup fills any gaps below 10.
    DescriptorPressure()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = rlim_t(highestOpen() + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
            fillers.append(fd);
    }
    // Descriptors are closed before the old limit returns.
    ~DescriptorPressure()
    {
        release();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    // May be called early to free descriptors while the lowered limit stays; clearing fillers
    // makes the destructor's second call close nothing twice.
    void release()
    {
        for (const int fd : qAsConst(fillers))
            ::close(fd);
        fillers.clear();
    }

private:
    // Each entry of /proc/self/fd is named by an open descriptor number; the floor of 2 counts the
    // standard streams, and a name that is not a number gives 0, which qMax passes over.
    static int highestOpen()
    {
        int highest = 2;
        const QStringList entries = QDir("/proc/self/fd").entryList(QDir::Files | QDir::System);
        for (const QString &entry : entries)
            highest = qMax(highest, entry.toInt());
        return highest;
    }

    // The limit in force before construction; the destructor restores it.
    rlimit saved{};
    QList<int> fillers;
};

// Reads the file the server is told to log to in init, under the same name.
const CanalJournal journal(QStringLiteral("CanalLocalServer.log"));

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

// Expected journal line for a connection dropped over corrupt data; journalCount matches whole
// lines, so the text must equal the server's exactly.
QString corrupt(qintptr d)
{
    return QStringLiteral("Данные повреждены: <%1>.").arg(d);
}

// Expected journal line when connection d goes away.
QString gone(qintptr d)
{
    return QStringLiteral("Отключение: %1.").arg(d);
}

// Counted to see how many times the server began listening; listenFailed is the start of the line
// for a failed listen.
const QString started = QStringLiteral("Запущен сервер локальных подключений.");
const QString listenFailed = QStringLiteral("Не удается создать сервер локальных подключений:");

} // namespace

// Each slot runs between init and cleanup, with its own server, links and base directory.
class tst_CanalLocalServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nameIsDigestOfBaseDir_data();
    void nameIsDigestOfBaseDir();
    void socketFileForOwnerAndGroup();

    void exchangeOnTwoCanals();
    void subscriptionAnnouncesNewCanalsOnly();
    void canalAskedBeforeRegistration();
    void registrationRules();
    void controlMessagesWithoutReply_data();
    void controlMessagesWithoutReply();
    void malformedCanalListCountsAsEmpty();

    void framesWholeAndInOrder_data();
    void framesWholeAndInOrder();
    void framesAtTheCapDelivered();
    void negativeLengthSkipped();
    void corruptStreamDropsOnlyItsConnection_data();
    void corruptStreamDropsOnlyItsConnection();

    void reusedDescriptorStartsClean();

    void connectionCap();
    void peerCredentials();
    void peerOfAnotherUserRefused();
    void peerOfServersGroupServed();
    void peerOfAnotherUserAndGroupKeptOut();

    void restartDropsEveryClient();
    void staleSocketFileReplaced();
    void restartsAfterAcceptFailure();
    void openFileLimitRaisedToHard();

private:
    // Defaults to canals 1 and 2, the two registered in init.
    qintptr attach(LocalCanalClient &client, const QSet<quint8> &canals = {1, 2});
    // A canal list asked of the server and taken: whatever the server wrote
    // to the connection before has arrived.
    bool roundTrip(LocalCanalClient &client, qintptr d);

    // tmp lives for the whole run; base is replaced for each test.
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<QTemporaryDir> base;
    FakeClock clock;
    // cleanup destroys the server before the probes and links it was given, the reverse of init's
    // order.
    std::unique_ptr<CanalLocalServer> server;
    std::unique_ptr<ServerLink> config;
    std::unique_ptr<ServerLink> monitoring;
    std::unique_ptr<LinkProbe> configProbe;
    std::unique_ptr<LinkProbe> monitoringProbe;
    // The server's local name, derived in init from the current base directory.
    QString name;
};

void tst_CanalLocalServer::initTestCase()
{
    // Registered by name so signal arguments of this type can be recorded and read back as
    // QVariant, as attach does with value<qintptr>().
    qRegisterMetaType<qintptr>("qintptr");
    // A short temporary directory of the test's own: the socket file lands
    // there, and its path must fit a socket address.
    tmp = std::make_unique<QTemporaryDir>("/tmp/zlc-XXXXXX");
    QVERIFY(tmp->isValid());
    // Qt's temporary path follows TMPDIR, so the socket file and every later QTemporaryDir land
    // under tmp; socketFileForOwnerAndGroup checks the socket's path against it.
    qputenv("TMPDIR", QFile::encodeName(tmp->path()));
}

void tst_CanalLocalServer::init()
{
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    // Must come before localServerName, whose result depends on the base directory, as
    // nameIsDigestOfBaseDir shows.
    AppGlobals::setBaseDir(base->path());
    name = QString::fromLatin1(localServerName("db", "db"));
    server = std::make_unique<CanalLocalServer>(clock);
    server->setLogFile("CanalLocalServer.log");
    // By the end of init the socket file exists and the journal has its startup line, as
    // socketFileForOwnerAndGroup checks with no further call.
    server->setName(name);
    config = std::make_unique<ServerLink>();
    monitoring = std::make_unique<ServerLink>();
    configProbe = std::make_unique<LinkProbe>(config.get());
    monitoringProbe = std::make_unique<LinkProbe>(monitoring.get());
    // Canal 1 goes to config and canal 2 to monitoring; every later test relies on these numbers.
    server->reg(config.get(), 1);
    server->reg(monitoring.get(), 2);
}

void tst_CanalLocalServer::cleanup()
{
    server.reset();
    configProbe.reset();
    monitoringProbe.reset();
    config.reset();
    monitoring.reset();
    base.reset();
}

// Connects, waits for the server's canal list, subscribes and returns the
// server's descriptor of the connection (-1 on failure). Canal 1 must be
// among the canals.
qintptr tst_CanalLocalServer::attach(LocalCanalClient &client, const QSet<quint8> &canals)
{
    // The count is taken first so that the open caused by this subscription can be told apart; the
    // descriptor is read from the newest canal 1 record, which is why canal 1 must be asked for.
    const int before = configProbe->opened.count();
    QSet<quint8> offered;
    if (!client.connectToServer(name) || !client.waitForCanalList(offered))
        return -1;
    client.subscribe(canals);
    // Each wait in these tests is bounded at 5 seconds.
    if (!QTest::qWaitFor([&] { return configProbe->opened.count() > before; }, 5000))
        return -1;
    return configProbe->opened.last().at(0).value<qintptr>();
}

bool tst_CanalLocalServer::roundTrip(LocalCanalClient &client, qintptr d)
{
    server->sendCanalList(d);
    QSet<quint8> offered;
    return client.waitForCanalList(offered);
}

void tst_CanalLocalServer::nameIsDigestOfBaseDir_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QByteArray>("digest");

    // Expected digests in hex; the test wraps them in the fixed "db" prefix and suffix.
    QTest::newRow("ascii")
        << "/opt/zelvan"
        << QByteArray("80de826e80099127068ed23cf131da7a705fba0cd5ed32eb0b686c56ef4d87e1");
    QTest::newRow("cyrillic") << QString::fromUtf8("/srv/Зелван")
                              << QByteArray("a47893756072aae4fb61cc0383db594ce1fc88f599bdb8ac71fc"
                                            "9c859e8df91a");
}

void tst_CanalLocalServer::nameIsDigestOfBaseDir()
{
    QFETCH(QString, dir);
    QFETCH(QByteArray, digest);

    // Only the name computation sees this directory; the server built in init keeps its own name.
    AppGlobals::setBaseDir(dir);
    const QByteArray made = localServerName("db", "db");
    QCOMPARE(made, "db" + digest + "db");
    // Two characters of prefix, 64 of digest and two of suffix: 2 + 64 + 2 = 68.
    QCOMPARE(made.size(), 68);
}

void tst_CanalLocalServer::socketFileForOwnerAndGroup()
{
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(server->fullServerName()).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // Only owner and group may read and write the socket, others get nothing, and its group is the
    // test's effective group.
    QCOMPARE(info.st_mode & 0777, mode_t(0770));
    QCOMPARE(info.st_gid, ::getegid());
    QCOMPARE(server->fullServerName(), tmp->path() + '/' + name);
    const QStringList lines = journalLines();
    // A new journal starts with a separator line followed by the startup line.
    QCOMPARE(lines.mid(0, 2), (QStringList{"====================", started}));
}

void tst_CanalLocalServer::exchangeOnTwoCanals()
{
    echoOn(config.get(), "config:");
    echoOn(monitoring.get(), "monitoring:");
    LocalCanalClient client;
    const qintptr d = attach(client);
    QVERIFY(d >= 0);
    // The canal list came unasked, before the client had said anything.
    const QByteArray list = client.received().left(14);
    // The first 12 bytes are fixed; the last two name canals 1 and 2, in either order, which the
    // test accepts.
    QCOMPARE(list.left(12).toHex(), QByteArray("bffa08000000000300000002"));
    QVERIFY(list.endsWith(QByteArray::fromHex("0102")) ||
            list.endsWith(QByteArray::fromHex("0201")));
    // The monitoring link saw the same connection open, exactly once.
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->opened), QList<qintptr>{d});
    QVERIFY(journalLines().contains(QStringLiteral("Подключение установлено: <%1>.").arg(d)));

    client.sendFrame(1, "get");
    client.sendFrame(2, "watch");
    // Canal 9 has no link; its frame is dropped without closing the connection, as isConnected
    // confirms below.
    client.sendFrame(9, "nobody");
    QByteArray reply;
    QVERIFY(client.waitForFrame(1, reply));
    QCOMPARE(reply, QByteArray("config:get"));
    QVERIFY(client.waitForFrame(2, reply));
    QCOMPARE(reply, QByteArray("monitoring:watch"));
    // Each link got only the payload sent on its own canal.
    QCOMPARE(configProbe->payloadsOf(d), QList<QByteArray>{"get"});
    QCOMPARE(monitoringProbe->payloadsOf(d), QList<QByteArray>{"watch"});
    QVERIFY(client.isConnected());

    client.disconnectFromServer();
    // Closing is seen by both links with the same descriptor, and the journal gets one
    // disconnection line.
    QVERIFY(QTest::qWaitFor([&] { return configProbe->closed.count() == 1; }, 5000));
    QCOMPARE(LinkProbe::descriptors(configProbe->closed), QList<qintptr>{d});
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->closed), QList<qintptr>{d});
    QCOMPARE(journalCount(gone(d)), 1);
}

void tst_CanalLocalServer::subscriptionAnnouncesNewCanalsOnly()
{
    LocalCanalClient client;
    const qintptr d = attach(client, {1, 2});
    QVERIFY(d >= 0);
    QCOMPARE(monitoringProbe->opened.count(), 1);

    // Asking again for canal 2, alone and with canal 1, opens nothing more on monitoring, while
    // the second request announces canal 1 to config once more.
    client.subscribe({2});
    client.subscribe({1, 2});
    QVERIFY(QTest::qWaitFor([&] { return configProbe->opened.count() == 2; }, 5000));
    QCOMPARE(LinkProbe::descriptors(configProbe->opened), (QList<qintptr>{d, d}));
    QCOMPARE(monitoringProbe->opened.count(), 1);

    // Data on a canal the connection never asked for still reaches its owner.
    LocalCanalClient silent;
    // silent never subscribes before sending.
    QVERIFY(silent.connectToServer(name));
    silent.sendFrame(2, "unasked");
    QVERIFY(QTest::qWaitFor([&] { return monitoringProbe->received.count() == 1; }, 5000));
    QCOMPARE(monitoringProbe->received.first().at(1).toByteArray(), QByteArray("unasked"));
}

void tst_CanalLocalServer::canalAskedBeforeRegistration()
{
    LocalCanalClient client;
    // Canal 5 is asked for before any link owns it.
    const qintptr d = attach(client, {1, 5});
    QVERIFY(d >= 0);
    ServerLink late;
    LinkProbe lateProbe(&late);
    // Registration opens the waiting connection on the new link at once, checked with no wait, and
    // sends the client a fresh canal list.
    server->reg(&late, 5);
    QCOMPARE(LinkProbe::descriptors(lateProbe.opened), QList<qintptr>{d});
    QSet<quint8> offered;
    QVERIFY(client.waitForCanalList(offered));
    QCOMPARE(offered, (QSet<quint8>{1, 2, 5}));
}

void tst_CanalLocalServer::registrationRules()
{
    LocalCanalClient client;
    const qintptr d = attach(client);
    QVERIFY(d >= 0);

    ServerLink stranger;
    // The same link again on canal 1, the same link on a second canal, and canal 0, which carries
    // control messages, are all ignored.
    server->reg(config.get(), 1);
    server->reg(config.get(), 3);
    server->reg(&stranger, 0);
    // Emitting sendData makes the server write the payload to connection d on the link's canal.
    emit config->sendData(d, "once");
    QByteArray payload;
    QVERIFY(client.waitForFrame(1, payload));
    QCOMPARE(payload, QByteArray("once"));
    // Nothing of the ignored registrations reached the client before the
    // payload, and the payload was written once.
    QVERIFY(roundTrip(client, d));
    QCOMPARE(client.pendingFrames().size(), 0);

    // A new link for canal 1 takes its place; the old one sends nothing more.
    ServerLink replacement;
    server->reg(&replacement, 1);
    QSet<quint8> offered;
    QVERIFY(client.waitForCanalList(offered));
    QCOMPARE(offered, (QSet<quint8>{1, 2}));
    // The old link's emission is dropped; roundTrip and pendingFrames below show only "new" was
    // written.
    emit config->sendData(d, "old");
    emit replacement.sendData(d, "new");
    QVERIFY(client.waitForFrame(1, payload));
    QCOMPARE(payload, QByteArray("new"));
    QVERIFY(roundTrip(client, d));
    QCOMPARE(client.pendingFrames().size(), 0);

    // A destroyed link is gone from the canal list.
    {
        // Leaving the scope destroys the link; the test then asks for a list itself to see canal 4
        // gone.
        ServerLink shortLived;
        server->reg(&shortLived, 4);
        QVERIFY(client.waitForCanalList(offered));
        QCOMPARE(offered, (QSet<quint8>{1, 2, 4}));
    }
    server->sendCanalList(d);
    QVERIFY(client.waitForCanalList(offered));
    QCOMPARE(offered, (QSet<quint8>{1, 2}));
}

void tst_CanalLocalServer::controlMessagesWithoutReply_data()
{
    QTest::addColumn<QByteArray>("payload");

    // A single zero byte, login and answer messages built by LocalCanalClient::message, an unknown
    // code and an empty payload.
    QTest::newRow("keep-alive") << QByteArray(1, '\0');
    QTest::newRow("login") << LocalCanalClient::message(qint8(1), QStringLiteral("C2000PP"));
    QTest::newRow("answer") << LocalCanalClient::message(qint8(2), QByteArray(68, 'x'));
    QTest::newRow("unknown code") << QByteArray::fromHex("7f0102");
    QTest::newRow("empty payload") << QByteArray();
}

// The local server has no login: codes other than the canal list are
// ignored, and nothing is answered.
void tst_CanalLocalServer::controlMessagesWithoutReply()
{
    QFETCH(QByteArray, payload);

    LocalCanalClient client;
    const qintptr d = attach(client);
    QVERIFY(d >= 0);
    // The marker arriving at config shows the control frame before it was consumed; the reply and
    // the empty pendingFrames then show the server wrote nothing else.
    client.sendFrame(0, payload);
    client.sendFrame(1, "marker");
    QVERIFY(QTest::qWaitFor([&] { return configProbe->received.count() == 1; }, 5000));
    // No echo is set up here, so config sends the marker itself.
    emit config->sendData(d, "marker");
    QByteArray reply;
    QVERIFY(client.waitForFrame(1, reply));
    QCOMPARE(client.pendingFrames().size(), 0);
    QVERIFY(client.isConnected());
    // The control payload counted as no subscription: canal 1 was opened only once.
    QCOMPARE(configProbe->opened.count(), 1);
    QCOMPARE(journalCount(corrupt(d)), 0);
}

void tst_CanalLocalServer::malformedCanalListCountsAsEmpty()
{
    LocalCanalClient client;
    const qintptr d = attach(client, {1});
    QVERIFY(d >= 0);
    // The count announces more canals than follow.
    client.sendFrame(0, QByteArray::fromHex("03ffffffff0102"));
    client.subscribe({1});
    // A valid subscription afterwards still works, opening canal 1 a second time.
    QVERIFY(QTest::qWaitFor([&] { return configProbe->opened.count() == 2; }, 5000));
    QCOMPARE(monitoringProbe->opened.count(), 0);
    QVERIFY(client.isConnected());
}

void tst_CanalLocalServer::framesWholeAndInOrder_data()
{
    QTest::addColumn<bool>("byteByByte");
    QTest::newRow("one block") << false;
    QTest::newRow("byte by byte") << true;
}

void tst_CanalLocalServer::framesWholeAndInOrder()
{
    QFETCH(bool, byteByByte);

    QStringList delivered;
    // Makes one slot per canal appending "canal:payload" to a shared list, so the order across
    // both links is kept.
    const auto record = [&delivered](int canal) {
        return [&delivered, canal](qintptr, const QByteArray &data) {
            delivered.append(QStringLiteral("%1:%2").arg(canal).arg(QString::fromLatin1(data)));
        };
    };
    connect(config.get(), &ServerLink::readyRead, this, record(1));
    connect(monitoring.get(), &ServerLink::readyRead, this, record(2));

    LocalCanalClient client;
    const qintptr d = attach(client);
    QVERIFY(d >= 0);
    // A 700-byte payload and an empty one sit between two short frames.
    const QByteArray big(700, 'b');
    const QByteArray stream =
        LocalCanalClient::frame(1, "first") + LocalCanalClient::frame(2, big) +
        LocalCanalClient::frame(1, QByteArray()) + LocalCanalClient::frame(2, "last");
    // One byte per write, with events processed after each, so the server sees every header and
    // payload arrive in pieces.
    if (byteByByte) {
        for (const char byte : stream) {
            client.sendRaw(QByteArray(1, byte));
            QCoreApplication::processEvents();
        }
    } else {
        client.sendRaw(stream);
    }
    // The empty payload shows up as "1:".
    const QStringList expected{"1:first", "2:" + QString(big), "1:", "2:last"};
    QVERIFY(QTest::qWaitFor([&] { return delivered.size() >= expected.size(); }, 5000));
    QCOMPARE(delivered, expected);
    QVERIFY(client.isConnected());
}

// The sockets' read buffer is bounded by the largest frame: frames at that
// size, behind others in one block, must still come through whole.
void tst_CanalLocalServer::framesAtTheCapDelivered()
{
    const qint32 cap = 4096;
    // Lowers the frame bound for this connection's server to 4096.
    server->setMaxFrameLength(cap);
    LocalCanalClient client;
    const qintptr d = attach(client);
    QVERIFY(d >= 0);
    const QByteArray full(cap - 1, 'f');
    client.sendRaw(LocalCanalClient::frame(1, "small") + LocalCanalClient::frame(1, full) +
                   LocalCanalClient::frame(2, full) + LocalCanalClient::frame(1, "tail"));
    // Three frames on canal 1 and one on canal 2, all in one write, must each arrive whole.
    QVERIFY(QTest::qWaitFor([&] { return configProbe->received.count() == 3; }, 5000));
    QCOMPARE(configProbe->payloadsOf(d), (QList<QByteArray>{"small", full, "tail"}));
    QCOMPARE(monitoringProbe->payloadsOf(d), QList<QByteArray>{full});
    QVERIFY(client.isConnected());
}

// A client writes a null byte array with length -1: the header is passed
// over, and the frame behind it is read.
void tst_CanalLocalServer::negativeLengthSkipped()
{
    LocalCanalClient client;
    const qintptr d = attach(client);
    QVERIFY(d >= 0);
    // Raw headers are mixed with two ordinary frames; only those two payloads may reach the links.
    client.sendRaw(QByteArray::fromHex("bffaffffffff") + LocalCanalClient::frame(1, "behind") +
                   QByteArray::fromHex("bffa00000080bffaffffffff") +
                   LocalCanalClient::frame(2, "last"));
    QVERIFY(QTest::qWaitFor([&] { return monitoringProbe->received.count() == 1; }, 5000));
    QCOMPARE(configProbe->payloadsOf(d), QList<QByteArray>{"behind"});
    QCOMPARE(monitoringProbe->payloadsOf(d), QList<QByteArray>{"last"});
    QVERIFY(client.isConnected());
    QCOMPARE(journalCount(corrupt(d)), 0);
}

void tst_CanalLocalServer::corruptStreamDropsOnlyItsConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("clientLeaves");

    const QByteArray valid = LocalCanalClient::frame(1, "behind");
    // In every row but the last the server drops the bad connection by itself; in the last the
    // client leaves before its frame is complete.
    QTest::newRow("wrong magic") << QByteArray::fromHex("bffb0600000001") + "xxxxx" + valid
                                 << false;
    QTest::newRow("length 0") << QByteArray::fromHex("bffa00000000") + valid << false;
    QTest::newRow("above the cap") << QByteArray::fromHex("bffa01100000") + valid << false;
    QTest::newRow("huge length") << QByteArray::fromHex("bffaffffff7f01") + valid << false;
    QTest::newRow("truncated, then gone") << QByteArray::fromHex("bffa0a00000001616263") << true;
}

void tst_CanalLocalServer::corruptStreamDropsOnlyItsConnection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, clientLeaves);

    // The bound that the "above the cap" row goes past.
    server->setMaxFrameLength(4096);
    echoOn(config.get(), "ok:");
    LocalCanalClient good;
    LocalCanalClient bad;
    const qintptr goodD = attach(good);
    // good shows that dropping bad leaves other connections served.
    const qintptr badD = attach(bad);
    QVERIFY(goodD >= 0 && badD >= 0);

    bad.sendRaw(bytes);
    if (clientLeaves) {
        // Flushed before disconnecting so the partial frame reaches the server before the close.
        bad.socket().flush();
        bad.disconnectFromServer();
    }
    QVERIFY(bad.waitForDisconnected());
    QVERIFY(QTest::qWaitFor([&] { return configProbe->closed.count() == 1; }, 5000));
    QCOMPARE(LinkProbe::descriptors(configProbe->closed), QList<qintptr>{badD});
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->closed), QList<qintptr>{badD});
    // Even a frame cut short by the client leaving counts once as corrupt, with one disconnection
    // line.
    QCOMPARE(journalCount(corrupt(badD)), 1);
    QCOMPARE(journalCount(gone(badD)), 1);
    // The valid frame behind the bad bytes never reaches the link.
    QCOMPARE(configProbe->payloadsOf(badD).size(), 0);

    good.sendFrame(1, "still here");
    QByteArray reply;
    QVERIFY(good.waitForFrame(1, reply));
    QCOMPARE(reply, QByteArray("ok:still here"));
}

// An owner may turn a connection away as soon as it asks for a canal.
void tst_CanalLocalServer::reusedDescriptorStartsClean()
{
    bool refuse = true;
    // std::exchange yields true only for the first connection and clears refuse, so only that one
    // is deleted from within the link's own slot.
    connect(config.get(), &ServerLink::newConnection, this, [&](qintptr d) {
        if (std::exchange(refuse, false))
            server->deleteSocket(d);
    });
    qintptr d = -1;
    {
        LocalCanalClient refused;
        d = attach(refused);
        QVERIFY(d >= 0);
        QVERIFY(refused.waitForDisconnected());
    }
    // The refused connection never got to canal 2.
    QCOMPARE(monitoringProbe->opened.count(), 0);
    // The refused connection's socket is closed before the next connects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    LocalCanalClient next;
    // A new socket takes the lowest free descriptor, so next gets the refused one's number; it
    // must be served as a new connection.
    QCOMPARE(attach(next), d);
    // Canal 2 opens for the reused descriptor, so nothing left over from the refused connection
    // stands in the way.
    QVERIFY(QTest::qWaitFor([&] { return monitoringProbe->opened.count() == 1; }, 5000));
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->opened), QList<qintptr>{d});
    QVERIFY(next.isConnected());
}

void tst_CanalLocalServer::connectionCap()
{
    echoOn(config.get(), "ok:");
    std::vector<std::unique_ptr<LocalCanalClient>> clients;
    // Fills every allowed connection; the extra one is closed at once without even the unasked
    // canal list, and the journal records it once.
    for (int i = 0; i < CanalLocalServer::maxConnections; ++i) {
        clients.push_back(std::make_unique<LocalCanalClient>());
        QVERIFY(attach(*clients.back()) >= 0);
    }
    LocalCanalClient extra;
    QVERIFY(extra.connectToServer(name));
    QVERIFY(extra.waitForDisconnected());
    QCOMPARE(extra.received().size(), 0);
    QCOMPARE(journalCountStarting("Превышено число подключений: <"), 1);

    clients.front()->sendFrame(1, "served");
    QByteArray reply;
    QVERIFY(clients.front()->waitForFrame(1, reply));
    QCOMPARE(reply, QByteArray("ok:served"));

    // Once the server has closed one connection, its slot takes a new client.
    clients.back()->disconnectFromServer();
    QVERIFY(QTest::qWaitFor([&] { return configProbe->closed.count() == 1; }, 5000));
    LocalCanalClient late;
    QVERIFY(attach(late) >= 0);
}

void tst_CanalLocalServer::peerCredentials()
{
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A socketpair's peer is this process, so the credentials are the test's effective ids;
    // descriptor -1 gives -1 for both.
    QCOMPARE(PeerCredentials::peerUid(pair[0]), qint64(::geteuid()));
    QCOMPARE(PeerCredentials::of(pair[0]).gid, qint64(::getegid()));
    ::close(pair[0]);
    ::close(pair[1]);
    QCOMPARE(PeerCredentials::peerUid(-1), qint64(-1));
    QCOMPARE(PeerCredentials::of(-1).gid, qint64(-1));

    // Ids no account here has: only the ids themselves decide.
    QVERIFY(PeerCredentials::isAllowed({4000001, 4000001}, 4000001, 4000009));
    QVERIFY(PeerCredentials::isAllowed({0, 4000002}, 4000001, 4000009));
    QVERIFY(PeerCredentials::isAllowed({4000002, 4000009}, 4000001, 4000009));
    QVERIFY(!PeerCredentials::isAllowed({4000002, 4000002}, 4000001, 4000009));
    QVERIFY(!PeerCredentials::isAllowed({-1, 4000009}, 4000001, 4000009));

    // A user in the server's group by the user database, whatever group the
    // peer runs under: nobody's primary group is nogroup.
    QVERIFY(PeerCredentials::isMember(otherUid, otherGid));
    QVERIFY(!PeerCredentials::isMember(otherUid, 4000009));
    QVERIFY(!PeerCredentials::isMember(4000002, otherGid));
    QVERIFY(PeerCredentials::isAllowed({otherUid, 4000002}, 4000001, otherGid));
    // A supplementary member, where the database lists one.
    ::setgrent();
    while (const group *entry = ::getgrent()) {
        const passwd *member = entry->gr_mem[0] ? ::getpwnam(entry->gr_mem[0]) : nullptr;
        if (!member || member->pw_gid == entry->gr_gid)
            continue;
        QVERIFY2(PeerCredentials::isAllowed({member->pw_uid, 4000002}, 4000001, entry->gr_gid),
                 entry->gr_name);
        break;
    }
    ::endgrent();

    // Everything below needs root.
    if (::geteuid() != 0)
        QSKIP("Another user's socket needs root to create");
    {
        // The pair is created inside the scope and examined after root is back.
        EffectiveUser other(otherUid, otherGid);
        QVERIFY(other.ok);
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    }
    const PeerCredentials::Peer peer = PeerCredentials::of(pair[0]);
    QCOMPARE(peer.uid, qint64(otherUid));
    QCOMPARE(peer.gid, qint64(otherGid));
    QVERIFY(!PeerCredentials::isAllowed(peer, ::geteuid(), ::getegid()));
    ::close(pair[0]);
    ::close(pair[1]);
}

void tst_CanalLocalServer::peerOfAnotherUserRefused()
{
    if (::geteuid() != 0)
        QSKIP("Connecting as another user needs root");
    // Only the file mode keeps other users out; open it so that the check of
    // the peer itself is what refuses.
    QCOMPARE(::chmod(QFile::encodeName(tmp->path()).constData(), 0711), 0);
    QCOMPARE(::chmod(QFile::encodeName(server->fullServerName()).constData(), 0777), 0);

    LocalCanalClient stranger;
    {
        EffectiveUser other(otherUid, otherGid);
        QVERIFY(other.ok);
        // Only the connect runs under the other ids; the scope restores root while the client
        // waits.
        stranger.socket().connectToServer(name);
    }
    QVERIFY(stranger.waitForDisconnected());
    QCOMPARE(stranger.received().size(), 0);
    QCOMPARE(journalCountStarting("Подключение отклонено: <"), 1);
    // The refusal line ends with the peer's uid.
    QVERIFY(journalLines()
                .filter("Подключение отклонено")
                .first()
                .endsWith(QStringLiteral(", пользователь %1.").arg(otherUid)));
    QCOMPARE(journalCountStarting("Подключение установлено"), 0);

    LocalCanalClient own;
    // The server's own user is still served after a refusal.
    QVERIFY(attach(own) >= 0);
    ::chmod(QFile::encodeName(tmp->path()).constData(), 0700);
}

// Another account in the server's group, as a tool started by a member of
// the service group: the socket file lets it in and the server serves it.
void tst_CanalLocalServer::peerOfServersGroupServed()
{
    if (::geteuid() != 0)
        QSKIP("Connecting as another user needs root");
    echoOn(config.get(), "ok:");
    QCOMPARE(::chmod(QFile::encodeName(tmp->path()).constData(), 0711), 0);
    // The child runs in the server's group, which the 0770 socket admits; the directory is closed
    // again before the check so a failure cannot leave it open.
    const PeerOutcome outcome = connectAs(otherUid, ::getegid(), server->fullServerName());
    ::chmod(QFile::encodeName(tmp->path()).constData(), 0700);
    QCOMPARE(int(outcome), int(PeerOutcome::Served));
    QCOMPARE(journalCountStarting("Подключение отклонено"), 0);
    QCOMPARE(journalCountStarting("Подключение установлено"), 1);
}

// Another account of another group cannot even connect: the socket file's
// mode keeps it out before the server sees it.
void tst_CanalLocalServer::peerOfAnotherUserAndGroupKeptOut()
{
    if (::geteuid() != 0)
        QSKIP("Connecting as another user needs root");
    QCOMPARE(::chmod(QFile::encodeName(tmp->path()).constData(), 0711), 0);
    // otherGid is not the socket's group, so its mode refuses the connect with EACCES before the
    // server sees it.
    const PeerOutcome outcome = connectAs(otherUid, otherGid, server->fullServerName());
    ::chmod(QFile::encodeName(tmp->path()).constData(), 0700);
    QCOMPARE(int(outcome), int(PeerOutcome::ConnectRefused));
    QCOMPARE(journalCountStarting("Подключение установлено"), 0);

    LocalCanalClient own;
    QVERIFY(attach(own) >= 0);
}

void tst_CanalLocalServer::restartDropsEveryClient()
{
    std::vector<std::unique_ptr<LocalCanalClient>> clients;
    QList<qintptr> descriptors;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LocalCanalClient>());
        descriptors.append(attach(*clients.back(), {1}));
        QVERIFY(descriptors.last() >= 0);
    }
    // The restart drops all three connections before returning, checked with no wait, in attach
    // order, and logs a second startup line.
    server->reStartServer();
    QCOMPARE(LinkProbe::descriptors(configProbe->closed), descriptors);
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->closed), descriptors);
    for (const qintptr d : qAsConst(descriptors))
        QCOMPARE(journalCount(gone(d)), 1);
    QCOMPARE(journalCount(started), 2);
    for (const auto &client : clients)
        QVERIFY(client->waitForDisconnected());
    LocalCanalClient again;
    QVERIFY(attach(again) >= 0);
}

// A run that ended uncleanly leaves its socket file behind.
void tst_CanalLocalServer::staleSocketFileReplaced()
{
    const QByteArray path = QFile::encodeName(server->fullServerName());
    // Binds a plain socket at the same path and closes it without listening, so the file remains
    // with nobody accepting.
    server->stopServer();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    QCOMPARE(::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(stale);
    QVERIFY(QFile::exists(QFile::decodeName(path)));

    // The restart must replace that file; the second startup line shows listening succeeded.
    server->reStartServer();
    QCOMPARE(journalCount(started), 2);
    LocalCanalClient client;
    QVERIFY(attach(client) >= 0);
}

// Out of descriptors, Qt closes the listening socket after a failed accept
// and still calls the server listening; the restart timer brings it back.
void tst_CanalLocalServer::restartsAfterAcceptFailure()
{
    // The raw socket is made before any descriptors are used up, so it already holds one.
    const QByteArray path = QFile::encodeName(server->fullServerName());
    const int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(raw >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    {
        DescriptorPressure pressure;
        // connect needs no new descriptor here, but the server's accept finds none free; the
        // socket file vanishes as the listening socket is closed.
        QCOMPARE(::connect(raw, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Reading the journal would take a descriptor; looking for the
        // socket file takes none.
        QVERIFY(QTest::qWaitFor([&] { return !QFile::exists(QFile::decodeName(path)); }, 5000));
        // Frees the descriptors, then raises the soft limit to the hard one; the destructor
        // restores the limit saved at construction.
        pressure.release();
        QVERIFY(FileLimits::raiseOpenFileLimit());
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        QCOMPARE(limit.rlim_cur, limit.rlim_max);
    }
    ::close(raw);
    // The failure line joins listenFailed with the error text of the failed accept.
    const QString failure = listenFailed + " QLocalSocket::activated: Unknown error 24.";
    // Advancing the clock by the restart interval runs the restart: one failure line, a second
    // startup line, and new clients are served.
    clock.advance(CanalServer::restartIntervalMs);
    QCOMPARE(journalCount(failure), 1);
    QCOMPARE(journalCount(started), 2);
    LocalCanalClient client;
    QVERIFY(attach(client) >= 0);
}

void tst_CanalLocalServer::openFileLimitRaisedToHard()
{
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Needs room below the hard limit to lower the soft one to 128.
    if (saved.rlim_max < 256)
        QSKIP("The hard limit leaves no room to lower the soft one");
    rlimit low = saved;
    low.rlim_cur = 128;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    QVERIFY(FileLimits::raiseOpenFileLimit());
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    QCOMPARE(now.rlim_cur, saved.rlim_max);
    // A second call, with the soft limit already at the hard one, still reports success.
    QVERIFY(FileLimits::raiseOpenFileLimit());
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(tst_CanalLocalServer)
#include "tst_canallocalserver.moc"
