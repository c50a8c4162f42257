#include "core/AppGlobals.h"
#include "core/SystemClock.h"
#include "service/canal/CanalLocalServer.h"
#include "service/canal/CanalSTcpServer.h"
#include "service/canal/ServerLink.h"
#include "tests/support/FakeClock.h"
#include "tests/support/canal/CanalJournal.h"
#include "tests/support/canal/LinkProbe.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/canal/TcpCanalClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace {

const QString pwd1 = QStringLiteral("первый пароль установки");
const QString pwd2 = QStringLiteral("second-pass");

// The configuration tool's end of one connection, whatever the transport: on
// TCP it logs in and seals its canal payloads, locally it sends them as they
// are.
class Client {
public:
    virtual ~Client() = default;

    // Connects, and on TCP logs in; true when every step was answered.
    virtual bool open() = 0;
    virtual void subscribe(const QSet<quint8> &canals) = 0;
    virtual bool waitForCanalList(QSet<quint8> &canals) = 0;
    // A frame on the canal as the client sends it.
    virtual QByteArray frame(quint8 canal, const QByteArray &plain) const = 0;
    virtual bool waitFor(quint8 canal, QByteArray &plain) = 0;
    virtual void sendRaw(const QByteArray &bytes) = 0;
    virtual bool isConnected() const = 0;
    virtual bool waitForDisconnected() = 0;
    virtual void stopReading() = 0;
    virtual void close() = 0;
    // How the server's journal names the connection.
    virtual QString label(qintptr d) = 0;

    void send(quint8 canal, const QByteArray &plain) { sendRaw(frame(canal, plain)); }
};

class LocalClient : public Client {
public:
    explicit LocalClient(const QString &name) : name(name) {}

    bool open() override { return client.connectToServer(name); }
    void subscribe(const QSet<quint8> &canals) override { client.subscribe(canals); }
    bool waitForCanalList(QSet<quint8> &canals) override { return client.waitForCanalList(canals); }
    QByteArray frame(quint8 canal, const QByteArray &plain) const override
    {
        return LocalCanalClient::frame(canal, plain);
    }
    bool waitFor(quint8 canal, QByteArray &plain) override
    {
        return client.waitForFrame(canal, plain);
    }
    void sendRaw(const QByteArray &bytes) override { client.sendRaw(bytes); }
    bool isConnected() const override { return client.isConnected(); }
    bool waitForDisconnected() override { return client.waitForDisconnected(); }
    void stopReading() override { client.stopReading(); }
    void close() override { client.disconnectFromServer(); }
    QString label(qintptr d) override { return QString::number(d); }

private:
    QString name;
    LocalCanalClient client;
};

class TcpClient : public Client {
public:
    explicit TcpClient(quint16 port) : port(port) { client.setPassPhrases(pwd1, pwd2); }

    bool open() override
    {
        if (!client.connectToServer(QHostAddress::LocalHost, port))
            return false;
        client.sendLogin();
        bool accepted = false;
        QByteArray challenge;
        if (!client.waitForLoginReply(accepted, challenge))
            return false;
        client.sendAnswer(client.answerFor(challenge));
        return client.waitForAnswerReply(accepted);
    }
    void subscribe(const QSet<quint8> &canals) override { client.subscribe(canals); }
    bool waitForCanalList(QSet<quint8> &canals) override
    {
        qint32 keepAliveMs = 0;
        return client.waitForCanalList(canals, keepAliveMs);
    }
    QByteArray frame(quint8 canal, const QByteArray &plain) const override
    {
        return TcpCanalClient::frame(canal, canal == 0 ? plain : client.seal(plain));
    }
    bool waitFor(quint8 canal, QByteArray &plain) override
    {
        return client.waitForSealed(canal, plain);
    }
    void sendRaw(const QByteArray &bytes) override { client.sendRaw(bytes); }
    bool isConnected() const override { return client.isConnected(); }
    bool waitForDisconnected() override { return client.waitForDisconnected(); }
    void stopReading() override { client.stopReading(); }
    void close() override { client.disconnectFromServer(); }
    QString label(qintptr d) override
    {
        return QStringLiteral("%1:%2 <%3>")
            .arg(client.socket().localAddress().toString())
            .arg(client.socket().localPort())
            .arg(d);
    }

private:
    quint16 port;
    TcpCanalClient client;
};

// One server of either kind, listening on loopback, with what tells its
// journal lines apart and a way to make its listen fail.
class Transport {
public:
    virtual ~Transport() = default;

    virtual CanalServer &server() = 0;
    virtual void destroy() = 0;
    virtual std::unique_ptr<Client> client() = 0;
    virtual QString journalName() const = 0;
    virtual QString startedLine() const = 0;
    virtual QString stoppedLine() const = 0;
    virtual QString listenFailedStart() const = 0;
    // Takes the server's address away and restarts it, which fails.
    virtual bool blockListen() = 0;
    virtual bool unblockListen() = 0;
    virtual bool isListening() = 0;
    // Nothing of the server is left for the next one in its place.
    virtual bool leftNoTrace() = 0;
};

class LocalTransport : public Transport {
public:
    explicit LocalTransport(Clock &clock)
        : name(QString::fromLatin1(localServerName("db", "db"))),
          local(std::make_unique<CanalLocalServer>(clock))
    {
        local->setLogFile(journalName());
        local->setName(name);
        path = local->fullServerName();
    }

    CanalServer &server() override { return *local; }
    void destroy() override { local.reset(); }
    std::unique_ptr<Client> client() override { return std::make_unique<LocalClient>(name); }
    QString journalName() const override { return QStringLiteral("CanalLocalServer.log"); }
    QString startedLine() const override
    {
        return QStringLiteral("Запущен сервер локальных подключений.");
    }
    QString stoppedLine() const override { return QStringLiteral("Останов сервера."); }
    QString listenFailedStart() const override
    {
        return QStringLiteral("Не удается создать сервер локальных подключений:");
    }
    // A directory where the socket file belongs.
    bool blockListen() override
    {
        local->stopServer();
        const bool made = QDir().mkdir(path);
        local->reStartServer();
        return made;
    }
    bool unblockListen() override { return QDir().rmdir(path); }
    bool isListening() override { return QFile::exists(path); }
    bool leftNoTrace() override { return !QFile::exists(path); }

private:
    QString name;
    QString path;
    std::unique_ptr<CanalLocalServer> local;
};

class TcpTransport : public Transport {
public:
    explicit TcpTransport(Clock &clock) : tcp(std::make_unique<CanalSTcpServer>(clock))
    {
        tcp->setLogFile(journalName());
        tcp->addLogin("C2000PP", pwd1, pwd2);
        tcp->setAddress(QHostAddress::LocalHost, 0);
    }

    CanalServer &server() override { return *tcp; }
    void destroy() override { tcp.reset(); }
    std::unique_ptr<Client> client() override
    {
        return std::make_unique<TcpClient>(tcp->serverPort());
    }
    QString journalName() const override { return QStringLiteral("CanalSTcpServer.log"); }
    QString startedLine() const override
    {
        return QStringLiteral("Запущен сервер TCP: 127.0.0.1:%1.").arg(tcp->serverPort());
    }
    QString stoppedLine() const override
    {
        return QStringLiteral("Останов TCP сервера: 127.0.0.1:0.");
    }
    QString listenFailedStart() const override
    {
        return QStringLiteral("Не удается создать TCP сервер: 127.0.0.1:%1, ").arg(taken);
    }
    // Another listener on the server's port: first a port of its own, after
    // that the port the server then listens on.
    bool blockListen() override
    {
        if (taken == 0) {
            if (!squatter.listen(QHostAddress::LocalHost, 0))
                return false;
            taken = squatter.serverPort();
            tcp->setAddress(QHostAddress::LocalHost, taken);
            return !tcp->isListening();
        }
        tcp->stopServer();
        const bool held = squatter.listen(QHostAddress::LocalHost, taken);
        tcp->reStartServer();
        return held && !tcp->isListening();
    }
    bool unblockListen() override
    {
        squatter.close();
        return true;
    }
    bool isListening() override { return tcp->isListening(); }
    bool leftNoTrace() override { return true; }

private:
    std::unique_ptr<CanalSTcpServer> tcp;
    QTcpServer squatter;
    quint16 taken = 0;
};

enum class Kind { Local, Tcp };

std::unique_ptr<Transport> makeTransport(Kind kind, Clock &clock)
{
    if (kind == Kind::Local)
        return std::make_unique<LocalTransport>(clock);
    return std::make_unique<TcpTransport>(clock);
}

} // namespace

Q_DECLARE_METATYPE(Kind)

// What both channel servers do alike, each case run over the local socket and
// over TCP.
class tst_CanalServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void linkInAnotherThread_data() { transports(); }
    void linkInAnotherThread();
    void handlerRemovesConnection_data();
    void handlerRemovesConnection();
    void listenFailureRetriedByOneTimer_data() { transports(); }
    void listenFailureRetriedByOneTimer();
    void destructionAnnouncesEveryClient_data() { transports(); }
    void destructionAnnouncesEveryClient();
    void stopFlushesEveryReadingClient_data();
    void stopFlushesEveryReadingClient();

private:
    static void transports();
    // Connects, logs in where the transport has a login and asks for the
    // canals; returns the server's descriptor of the connection, -1 on
    // failure.
    qintptr attach(Client &client);
    // A server of the row's kind on that clock, in place of the one there.
    void rebuildOn(Clock &serverClock);

    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<QTemporaryDir> base;
    std::unique_ptr<FakeClock> clock;
    SystemClock hostClock;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<CanalJournal> journal;
    std::unique_ptr<ServerLink> config;
    std::unique_ptr<ServerLink> monitoring;
    std::unique_ptr<LinkProbe> configProbe;
    std::unique_ptr<LinkProbe> monitoringProbe;
};

void tst_CanalServer::initTestCase()
{
    qRegisterMetaType<qintptr>("qintptr");
    // A short temporary directory of the test's own: the socket file lands
    // there, and its path must fit a socket address.
    tmp = std::make_unique<QTemporaryDir>("/tmp/zlc-XXXXXX");
    QVERIFY(tmp->isValid());
    qputenv("TMPDIR", QFile::encodeName(tmp->path()));
}

void tst_CanalServer::transports()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("local") << Kind::Local;
    QTest::newRow("tcp") << Kind::Tcp;
}

void tst_CanalServer::init()
{
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    AppGlobals::setBaseDir(base->path());
    clock = std::make_unique<FakeClock>();
    config = std::make_unique<ServerLink>();
    monitoring = std::make_unique<ServerLink>();
    configProbe = std::make_unique<LinkProbe>(config.get());
    monitoringProbe = std::make_unique<LinkProbe>(monitoring.get());
    rebuildOn(*clock);
    journal = std::make_unique<CanalJournal>(transport->journalName());
}

void tst_CanalServer::rebuildOn(Clock &serverClock)
{
    QFETCH(Kind, kind);
    transport.reset();
    transport = makeTransport(kind, serverClock);
    QVERIFY(transport->isListening());
    transport->server().reg(config.get(), 1);
    transport->server().reg(monitoring.get(), 2);
}

void tst_CanalServer::cleanup()
{
    transport.reset();
    configProbe.reset();
    monitoringProbe.reset();
    config.reset();
    monitoring.reset();
    clock.reset();
    base.reset();
}

qintptr tst_CanalServer::attach(Client &client)
{
    const int before = configProbe->opened.count();
    if (!client.open())
        return -1;
    client.subscribe({1, 2});
    if (!QTest::qWaitFor([&] { return configProbe->opened.count() > before; }, 5000))
        return -1;
    return configProbe->opened.last().at(0).value<qintptr>();
}

// An owner in another thread sends through a blocking queued connection; on
// TCP its data is sealed like any other.
void tst_CanalServer::linkInAnotherThread()
{
    QThread thread;
    thread.start();
    auto *link = new ServerLink;
    link->moveToThread(&thread);
    echoOn(link, "echo:");
    std::atomic<bool> registered{false};
    QMetaObject::invokeMethod(
        link,
        [&] {
            transport->server().reg(link, 3);
            registered = true;
        },
        Qt::QueuedConnection);
    QVERIFY(QTest::qWaitFor([&] { return registered.load(); }, 5000));

    const std::unique_ptr<Client> client = transport->client();
    QVERIFY(client->open());
    QSet<quint8> offered;
    QVERIFY(client->waitForCanalList(offered));
    QCOMPARE(offered, (QSet<quint8>{1, 2, 3}));
    client->send(3, "ping");
    QByteArray payload;
    QVERIFY(client->waitFor(3, payload));
    QCOMPARE(payload, QByteArray("echo:ping"));

    QMetaObject::invokeMethod(
        link, [link] { delete link; }, Qt::BlockingQueuedConnection);
    thread.quit();
    QVERIFY(thread.wait(5000));
}

void tst_CanalServer::handlerRemovesConnection_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("restart");
    for (const auto &[kind, name] :
         {std::make_pair(Kind::Local, "local"), std::make_pair(Kind::Tcp, "tcp")}) {
        QTest::addRow("%s, connection removed", name) << kind << false;
        QTest::addRow("%s, server restarted", name) << kind << true;
    }
}

// A restore restarts the server from inside the owner's handler: frames
// behind the one being delivered belong to a connection that is gone.
void tst_CanalServer::handlerRemovesConnection()
{
    QFETCH(Kind, kind);
    QFETCH(bool, restart);

    bool removeNext = true;
    connect(config.get(), &ServerLink::readyRead, this, [&](qintptr d, const QByteArray &) {
        if (!std::exchange(removeNext, false))
            return;
        if (restart)
            transport->server().reStartServer();
        else
            transport->server().deleteSocket(d);
    });

    qintptr d = -1;
    QString label;
    {
        const std::unique_ptr<Client> first = transport->client();
        d = attach(*first);
        QVERIFY(d >= 0);
        label = first->label(d);
        first->sendRaw(first->frame(1, "restore") +
                       first->frame(0, LocalCanalClient::message(qint8(1), QString("x"))) +
                       first->frame(2, "behind") + first->frame(1, "more").left(8));
        QVERIFY(first->waitForDisconnected());
    }
    QCOMPARE(configProbe->payloadsOf(d), QList<QByteArray>{"restore"});
    QCOMPARE(monitoringProbe->received.count(), 0);
    QCOMPARE(journal->countStarting("Данные повреждены"), 0);
    QCOMPARE(journal->countStarting("Ошибка расшифровки"), 0);
    QCOMPARE(journal->countStarting("Неверный логин"), 0);
    QCOMPARE(journal->countStarting("Отключение: "), 1);
    QCOMPARE(journal->count(QStringLiteral("Отключение: %1.").arg(label)), 1);
    // The sockets of the connection that went are closed before the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The next client gets a clean start; locally, on the freed descriptor
    // number.
    const std::unique_ptr<Client> second = transport->client();
    const qintptr again = attach(*second);
    QVERIFY(again >= 0);
    if (kind == Kind::Local)
        QCOMPARE(again, d);
    QCOMPARE(monitoringProbe->opened.count(), 2);
    second->send(2, "fresh");
    QVERIFY(QTest::qWaitFor([&] { return monitoringProbe->received.count() == 1; }, 5000));
    QCOMPARE(monitoringProbe->payloadsOf(again), QList<QByteArray>{"fresh"});
    QCOMPARE(journal->countStarting("Данные повреждены"), 0);
}

// Retries of a failed listen and restarts from outside share one timer and
// write each distinct failure once: once listening, nothing restarts the
// server behind its clients' backs.
void tst_CanalServer::listenFailureRetriedByOneTimer()
{
    QFETCH(Kind, kind);
    QVERIFY(transport->blockListen());
    const QString failed = transport->listenFailedStart();
    const QString started = transport->startedLine().section(':', 0, 0);
    QCOMPARE(journal->countStarting(failed), 1);
    clock->advance(CanalServer::restartIntervalMs + 200);
    transport->server().reStartServer();
    transport->server().reStartServer();
    clock->advance(CanalServer::restartIntervalMs + 200);
    QCOMPARE(journal->countStarting(failed), 1);
    QCOMPARE(journal->countStarting(started), 1);

    QVERIFY(transport->unblockListen());
    clock->advance(CanalServer::restartIntervalMs);
    QVERIFY(transport->isListening());
    QCOMPARE(journal->countStarting(started), 2);
    if (kind == Kind::Tcp)
        QCOMPARE(journal->count(transport->startedLine()), 1);
    const std::unique_ptr<Client> client = transport->client();
    QVERIFY(attach(*client) >= 0);
    clock->advance(2500);
    QCOMPARE(journal->countStarting(started), 2);
    QVERIFY(client->isConnected());
    QCOMPARE(configProbe->closed.count(), 0);

    // After a success the same failure is worth a line again.
    QVERIFY(transport->blockListen());
    QCOMPARE(journal->countStarting(failed), 2);
    transport->server().stopServer();
    QVERIFY(transport->unblockListen());
}

void tst_CanalServer::destructionAnnouncesEveryClient()
{
    const std::unique_ptr<Client> client = transport->client();
    const qintptr d = attach(*client);
    QVERIFY(d >= 0);
    const QString label = client->label(d);
    const QString stopped = transport->stoppedLine();
    transport->destroy();
    QCOMPARE(LinkProbe::descriptors(configProbe->closed), QList<qintptr>{d});
    QCOMPARE(LinkProbe::descriptors(monitoringProbe->closed), QList<qintptr>{d});
    QVERIFY(transport->leftNoTrace());
    const QStringList lines = journal->lines();
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{QStringLiteral("Отключение: %1.").arg(label), stopped}));
    QVERIFY(client->waitForDisconnected());
}

void tst_CanalServer::stopFlushesEveryReadingClient_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("goneAtStop");
    for (const auto &[kind, name] :
         {std::make_pair(Kind::Local, "local"), std::make_pair(Kind::Tcp, "tcp")}) {
        QTest::addRow("%s, stalled client first", name) << kind << false;
        QTest::addRow("%s, stalled client first, one gone as the stop comes", name) << kind << true;
    }
}

// A stop sends every client what was written to it before, within its bound:
// a client that reads nothing, first in the server's order, must not keep
// the later ones from their last message, and a client that goes while the
// stop waits on it must not break the stop. The stop waits on the sockets in
// real time, so here the server keeps its time on the host's clock.
void tst_CanalServer::stopFlushesEveryReadingClient()
{
    QFETCH(bool, goneAtStop);
    rebuildOn(hostClock);

    const std::unique_ptr<Client> staller = transport->client();
    const qintptr stallerD = attach(*staller);
    std::unique_ptr<Client> leaving;
    qintptr leavingD = -1;
    if (goneAtStop) {
        leaving = transport->client();
        leavingD = attach(*leaving);
        QVERIFY(leavingD >= 0);
    }
    const std::unique_ptr<Client> reader = transport->client();
    const qintptr readerD = attach(*reader);
    QVERIFY(stallerD >= 0 && readerD >= 0);
    QVERIFY(stallerD < leavingD || leavingD < 0);
    QVERIFY(std::max(stallerD, leavingD) < readerD);

    // Far more than the system holds for a connection: the rest waits in
    // the server when the stop comes.
    staller->stopReading();
    if (leaving)
        leaving->stopReading();
    const QByteArray chunk(512 * 1024, 's');
    for (int i = 0; i < 16; ++i) {
        emit monitoring->sendData(stallerD, chunk);
        if (leaving)
            emit monitoring->sendData(leavingD, chunk);
    }
    emit monitoring->sendData(readerD, "last");
    if (leaving)
        leaving->close();

    QElapsedTimer stopping;
    stopping.start();
    transport->destroy();
    const qint64 stopMs = stopping.elapsed();
    QVERIFY2(stopMs < CanalServer::flushBoundMs + 4000, qPrintable(QString::number(stopMs)));

    QByteArray last;
    QVERIFY(reader->waitFor(2, last));
    QCOMPARE(last, QByteArray("last"));
    QList<qintptr> all{stallerD, readerD};
    if (leaving)
        all.append(leavingD);
    QList<qintptr> closed = LinkProbe::descriptors(monitoringProbe->closed);
    std::sort(all.begin(), all.end());
    std::sort(closed.begin(), closed.end());
    QCOMPARE(closed, all);
    QCOMPARE(journal->countStarting(QStringLiteral("Отключение: ")), all.size());
}

QTEST_GUILESS_MAIN(tst_CanalServer)
#include "tst_canalserver.moc"
