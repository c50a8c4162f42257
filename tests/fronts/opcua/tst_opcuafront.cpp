/*
 * Runs real OPC UA servers in their own threads, each on a free local TCP port, and checks from
 * outside what clients see and what the front emits. FrontRig builds a front that, once its server
 * signals initOk, sets the port and logins, fills the fixed objects and command scope, then
 * starts; start() returns once isRunningChanged(true) arrives. Most tests share one front and one
 * open62541 client made in initTestCase, and tests run in declaration order, so values written by
 * one test remain for the next. Other tests start their own fronts to count threads, descriptors,
 * sessions and heap while servers start, stop or are flooded through a raw peer.
 */
#include "core/FileLimits.h"
#include "core/SystemClock.h"
#include "fronts/opcua/OPCUA.h"
#include "fronts/opcua/ua/UaServer.h"
#include "panel/model/EventVocabulary.h"
#include "tests/support/FreePort.h"
#include "tests/support/UaRawPeer.h"
#include "tests/support/UaTestClient.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <open62541/client_highlevel.h>

#include <array>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Built with the address sanitizer, this runtime call gives the bytes currently allocated and not
// yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The longest any poll waits. QTRY and qWaitFor return as soon as their condition holds.
constexpr int waitMs = 10000;
// A server builds its whole standard address space first, which takes a
// while on a busy machine.
constexpr int startWaitMs = 30000;
// Non-ASCII on purpose, so a login succeeds only if client and server encode the password the same
// way.
const QString loginPassword = QStringLiteral("Пароль-1");

using FrontAction = std::function<void(OPCUA &)>;
using ClientAction = std::function<UA_StatusCode(UaTestClient &)>;

// The objects every front of these tests shows, and which of their
// commands the program takes: all but those of zone 9 (without control),
// zone 10 (past the panel's count), relay 16 (hidden) and partition 6
// (never named, as while the panel link is down).
void fillObjects(OPCUA &front)
{
    using Verdict = OpcUaCommandScope::Verdict;
    // Zones 3, 6, 7, 8 and 12, partitions 2 and 5, and relays 15 and 200 take commands. Zone 9 and
    // relay 16 are denied, and zone 10 is out of range. Partition 6 is left out of the scope
    // altogether, and methods() expects a call on it to be answered as resource unavailable.
    OpcUaCommandScope scope;
    for (quint16 nSh : {3, 6, 7, 8, 12})
        scope.setZone(nSh, Verdict::Taken);
    scope.setZone(9, Verdict::Denied);
    scope.setZone(10, Verdict::OutOfRange);
    for (quint8 nPart : {2, 5})
        scope.setPart(nPart, Verdict::Taken);
    for (quint8 nRl : {15, 200})
        scope.setRelay(nRl, Verdict::Taken);
    scope.setRelay(16, Verdict::Denied);

    // The arguments are number, zone type, initial state and description. addressSpace() shows
    // that type 4 gets the plain sensor type, 6 and 8 the ADC type, and 7 the counter type.
    front.sensorInit(3, 4, 109, QStringLiteral("Вход"));
    front.sensorInit(6, 6, 0, QString());
    front.sensorInit(7, 7, 0, QString());
    front.sensorInit(8, 7, 0, QString());
    front.sensorInit(9, 4, 0, QString());
    front.sensorInit(10, 4, 0, QString());
    front.sensorInit(12, 8, 0, QString());
    front.partInit(2, 0, QStringLiteral("Офис"));
    front.partInit(5, 0, QString());
    front.partInit(6, 0, QString());
    // A relay's initial state of 1 reads as true and 0 as false.
    front.relayInit(15, 0, QString());
    front.relayInit(16, 0, QString());
    front.relayInit(200, 1, QStringLiteral("Насос"));
    // The scope is set after every object exists.
    front.setCommandScope(scope);
}

// A front on a free port, filled when its server is ready, as the program
// fills it. The server's turns come from its own thread's event loop, on the
// system's clock: the stack under it keeps its own time anyway.
class FrontRig {
public:
    // The port is chosen once and kept across restarts of this front.
    FrontRig() : front(clock), port(FreePort::tcp())
    {
        // The handler reads anonymous, user and password when initOk fires, so callers may set
        // those fields after construction as long as they do it before start(). It runs again on
        // each start and refills the server every time.
        QObject::connect(&front, &OPCUA::initOk, &front, [this] {
            front.setPort(port);
            front.setAnonymousLoginAllowed(anonymous);
            // A user is added only when one is set; the login tests depend on the empty case
            // adding none.
            if (!user.isEmpty())
                front.addUser(user, password);
            fillObjects(front);
            front.start();
        });
    }

    bool start()
    {
        // Can be called again on a running front: startTwiceLeavesOneServer() does so and expects
        // still one server.
        begin();
        return waitRunning();
    }

    // A new server thread; waitRunning() tells when it listens.
    void begin()
    {
        // A new spy, made before the thread starts so the running signal cannot be missed, and
        // replacing the previous one so a true from an earlier run is not counted.
        running = std::make_unique<QSignalSpy>(&front, &OPCUA::isRunningChanged);
        front.startThread();
    }

    bool waitRunning()
    {
        return QTest::qWaitFor(
            [&] {
                // Any recorded true counts. qWaitFor spins the event loop, which lets signals
                // queued from the server thread arrive in the spy.
                for (const QList<QVariant> &arguments : qAsConst(*running)) {
                    if (arguments.at(0).toBool())
                        return true;
                }
                return false;
            },
            startWaitMs);
    }

    // Declared before front because the front is built from it, and members are constructed in
    // declaration order.
    SystemClock clock;
    OPCUA front;
    quint16 port;
    bool anonymous = true;
    QString user;
    QString password;

private:
    // Null until begin() is first called.
    std::unique_ptr<QSignalSpy> running;
};

QStringList entries(const QString &directory)
{
    // System is included so sockets and other special entries are listed; dot entries are
    // excluded.
    return QDir(directory).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
}

int threadCount()
{
    // On Linux each thread of the process has one directory under /proc/self/task.
    return entries(QStringLiteral("/proc/self/task")).size();
}

// The threads of the OPC UA fronts, by the name they run under.
int serverThreadCount()
{
    // A thread's comm file holds its name plus a newline, which trimmed() removes before the
    // comparison with "OPCUA".
    int count = 0;
    const QStringList tasks = entries(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "OPCUA")
            ++count;
    }
    return count;
}

int descriptorCount()
{
    return entries(QStringLiteral("/proc/self/fd")).size();
}

QString linkOf(const QString &fd)
{
    // Only the last path segment is kept, so a socket descriptor gives "socket:[<inode>]" and an
    // epoll one gives "anon_inode:[eventpoll]".
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd)
        .section(QLatin1Char('/'), -1);
}

// Inodes of the sockets whose local port is `port`, listening or accepted.
QSet<QString> socketInodes(quint16 port)
{
    QSet<QString> inodes;
    // /proc/net/tcp writes the local port as four upper-case hex digits after a colon, so port
    // 4840 is matched as ":12E8".
    const QString local = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        // A table that cannot be opened, such as tcp6 without IPv6, is skipped.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            // simplified() collapses the column padding, so field 1 is the local address and field
            // 9 is the socket inode.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && fields.at(1).endsWith(local.toLatin1()))
                inodes.insert(QString::fromLatin1(fields.at(9)));
        }
    }
    return inodes;
}

// Descriptors of this process that are sockets with local port `port`.
QList<int> serverDescriptors(quint16 port)
{
    const QSet<QString> inodes = socketInodes(port);
    QList<int> result;
    const QStringList fds = entries(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds) {
        const QString target = linkOf(fd);
        // "socket:[" is 8 characters, so mid(8, size − 9) strips it and the closing bracket,
        // leaving the inode.
        if (target.startsWith(QLatin1String("socket:[")) &&
            inodes.contains(target.mid(8, target.size() - 9)))
            result.append(fd.toInt());
    }
    return result;
}

bool closesOnExec(int fd)
{
    // F_GETFD fails on a descriptor that is not open, and that counts as not closing on exec.
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The heap this process holds now, freed blocks left out (the address
// sanitizer keeps those a while, and they count as resident).
qint64 liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    // glibc's in-use bytes of the heap arenas plus its mmapped blocks: the live heap without freed
    // space.
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// The resident memory of this process, in KiB.
qint64 residentKiB()
{
    // Returns −1 when the status file or its VmRSS line is missing.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool exists(const UaTestClient &client, const QString &path)
{
    // resolve() gives a null id for a path that does not exist.
    const UA_NodeId id = client.resolve(path);
    return !UA_NodeId_isNull(&id);
}

// Ends every client at once: each waits a while on its own event loop for
// its connection to close.
void endTogether(std::vector<std::unique_ptr<UaTestClient>> &clients)
{
    std::vector<std::thread> enders;
    for (std::unique_ptr<UaTestClient> &client : clients)
        enders.emplace_back([ending = std::move(client)]() mutable { ending.reset(); });
    for (std::thread &ender : enders)
        ender.join();
    // Only moved-from null pointers remain in the vector by now.
    clients.clear();
}

QVariant byte(int value)
{
    // Server Byte values are compared as unsigned chars, so expected states are wrapped the same
    // way.
    return QVariant::fromValue<uchar>(static_cast<uchar>(value));
}

} // namespace

// Registered so actions on the front and client attempts can be data columns.
Q_DECLARE_METATYPE(FrontAction)
Q_DECLARE_METATYPE(ClientAction)

class TestOpcUaFront : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void addressSpace_data();
    void addressSpace();
    void children_data();
    void children();
    void writes_data();
    void writes();
    void subscriptions();
    void fastestSubscription();
    void samplingFloor_data();
    void samplingFloor();
    void methods_data();
    void methods();
    void objectsOnlyFromInit();
    void refusals_data();
    void refusals();
    void logins_data();
    void logins();
    void loginPolicies();
    void identity();
    void clientSignals();
    void startTwiceLeavesOneServer();
    void stopStartCycles();
    void socketsCloseOnExec();
    void descriptorsAbove1024();
    void portInUse();
    void sessionsBounded();
    void limitsAnnounced();
    void hostilePeer_data();
    void hostilePeer();

private:
    // A running front with this way of logging in: the shared one for
    // anonymous logins only, else one started on first use and kept for the
    // login tests; null when it did not start.
    FrontRig *loginFront(bool anonymous, const QString &user);

    // Made in initTestCase and alive through all tests, as is client, which stays connected to it.
    std::unique_ptr<FrontRig> shared;
    // Keyed by whether anonymous login is allowed and the configured user, so login rows with the
    // same setup reuse one running server.
    std::map<std::pair<bool, QString>, std::unique_ptr<FrontRig>> loginFronts;
    std::unique_ptr<UaTestClient> client;
    // Each command signal of the shared front, with its number and whether
    // it arrived in this thread.
    QList<QPair<QString, int>> commands;
    // Starts true, and &= makes it false for good once any command arrives on another thread.
    bool commandsInThisThread = true;
};

void TestOpcUaFront::initTestCase()
{
    shared = std::make_unique<FrontRig>();
    // record(name) makes a slot that logs the name with the signal's number, so one list shows
    // both the order and the kinds of commands emitted.
    const auto record = [this](const char *name) {
        return [this, name](int number) {
            commands.append({QString::fromLatin1(name), number});
            // Compares against the test object's own thread, so the front must deliver its command
            // signals into the receiver's thread, not call the slot from the server's thread.
            commandsInThisThread &= QThread::currentThread() == thread();
        };
    };
    OPCUA &front = shared->front;
    connect(&front, &OPCUA::sensorArm, this, record("sensorArm"));
    connect(&front, &OPCUA::sensorDisarm, this, record("sensorDisarm"));
    connect(&front, &OPCUA::sensorControlOn, this, record("sensorControlOn"));
    connect(&front, &OPCUA::sensorControlOff, this, record("sensorControlOff"));
    connect(&front, &OPCUA::partArm, this, record("partArm"));
    connect(&front, &OPCUA::partDisarm, this, record("partDisarm"));
    connect(&front, &OPCUA::partControlOn, this, record("partControlOn"));
    connect(&front, &OPCUA::partControlOff, this, record("partControlOff"));
    connect(&front, &OPCUA::turnOn, this, record("turnOn"));
    connect(&front, &OPCUA::turnOff, this, record("turnOff"));
    // The client connects only after the server is known to be listening.
    QVERIFY(shared->start());
    client = std::make_unique<UaTestClient>();
    QCOMPARE(client->connect(shared->port), UA_STATUSCODE_GOOD);
}

// The login tests share their fronts; every other test sees the shared
// front alone.
void TestOpcUaFront::cleanup()
{
    // Runs after each row too. Every row of logins keeps the fronts so that later rows reuse them,
    // and any other test drops them, so that thread and descriptor counts see only the shared
    // server.
    if (QLatin1String(QTest::currentTestFunction()) != QLatin1String("logins"))
        loginFronts.clear();
}

void TestOpcUaFront::cleanupTestCase()
{
    // The client goes first so its session ends while the shared server still runs.
    client.reset();
    loginFronts.clear();
    shared.reset();
}

FrontRig *TestOpcUaFront::loginFront(bool anonymous, const QString &user)
{
    // The anonymous-only case needs no other server.
    if (anonymous && user.isEmpty())
        return shared.get();
    // operator[] inserts an empty entry on first use of a key.
    std::unique_ptr<FrontRig> &rig = loginFronts[{anonymous, user}];
    if (!rig) {
        rig = std::make_unique<FrontRig>();
        rig->anonymous = anonymous;
        rig->user = user;
        rig->password = loginPassword;
        // A front that failed to start leaves a null entry, and the next call with that key tries
        // again.
        if (!rig->start())
            rig.reset();
    }
    return rig.get();
}

void TestOpcUaFront::addressSpace_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("typeName");
    QTest::addColumn<QString>("displayName");

    QTest::newRow("partitions") << "Parts"
                                << "FolderType"
                                << "Разделы";
    QTest::newRow("zones") << "Sensors"
                           << "FolderType"
                           << "Зоны";
    QTest::newRow("relays") << "Relays"
                            << "FolderType"
                            << "Реле";
    // Zone numbers are padded to three digits in browse names, partitions to two (Part05), and
    // relays to three (Relay015).
    QTest::newRow("zone of type 4") << "Sensors/Sensor003"
                                    << "OrvikSensor"
                                    << "Sensor003";
    QTest::newRow("zone of type 6") << "Sensors/Sensor006"
                                    << "OrvikSensorADC"
                                    << "Sensor006";
    QTest::newRow("zone of type 7") << "Sensors/Sensor007"
                                    << "OrvikSensorCounter"
                                    << "Sensor007";
    QTest::newRow("zone of type 8") << "Sensors/Sensor012"
                                    << "OrvikSensorADC"
                                    << "Sensor012";
    QTest::newRow("partition") << "Parts/Part05"
                               << "OrvikSensor"
                               << "Part05";
    QTest::newRow("relay") << "Relays/Relay200"
                           << "OrvikRelay"
                           << "Relay200";
    QTest::newRow("relay with two digits") << "Relays/Relay015"
                                           << "OrvikRelay"
                                           << "Relay015";
}

void TestOpcUaFront::addressSpace()
{
    QFETCH(QString, path);
    QFETCH(QString, typeName);
    QFETCH(QString, displayName);

    QCOMPARE(client->typeName(path), typeName);
    QCOMPARE(client->displayName(path), displayName);
}

void TestOpcUaFront::children_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<int>("dataType");
    QTest::addColumn<QVariant>("value");

    // Paths use the browse names; the display names are compared separately.
    QTest::newRow("description") << "Sensors/Sensor003/description"
                                 << "Описание" << UA_NS0ID_STRING
                                 << QVariant(QStringLiteral("Вход"));
    // Zone 3 was created with state 109, and stateDescription shows the text for it.
    QTest::newRow("state") << "Sensors/Sensor003/state"
                           << "Состояние" << UA_NS0ID_BYTE << byte(109);
    QTest::newRow("state text") << "Sensors/Sensor003/stateDescription"
                                << "Описание состояния" << UA_NS0ID_STRING
                                << QVariant(QStringLiteral("Снят"));
    QTest::newRow("alarm") << "Sensors/Sensor003/isAlarm"
                           << "Тревога" << UA_NS0ID_BOOLEAN << QVariant(false);
    QTest::newRow("armed") << "Sensors/Sensor003/isGuard"
                           << "На охране" << UA_NS0ID_BOOLEAN << QVariant(false);
    // An ADC or counter variable has no value until the first reading is written, so the client
    // reads an empty variant.
    QTest::newRow("ADC before a reading") << "Sensors/Sensor006/ADC"
                                          << "АЦП" << UA_NS0ID_DOUBLE << QVariant();
    // Before any reading the counter is typed Int64; writes() shows it becoming UInt64 once
    // written.
    QTest::newRow("counter before a reading") << "Sensors/Sensor008/counter"
                                              << "Счетчик" << UA_NS0ID_INT64 << QVariant();
    // An ADC zone keeps an ordinary byte state of its own beside the ADC variable.
    QTest::newRow("ADC zone's own state") << "Sensors/Sensor012/state"
                                          << "Состояние" << UA_NS0ID_BYTE << byte(0);
    QTest::newRow("partition description")
        << "Parts/Part02/description"
        << "Описание" << UA_NS0ID_STRING << QVariant(QStringLiteral("Офис"));
    QTest::newRow("relay off") << "Relays/Relay015/state"
                               << "Состояние" << UA_NS0ID_BOOLEAN << QVariant(false);
    QTest::newRow("relay on") << "Relays/Relay200/state"
                              << "Состояние" << UA_NS0ID_BOOLEAN << QVariant(true);
    QTest::newRow("relay description")
        << "Relays/Relay200/description"
        << "Описание" << UA_NS0ID_STRING << QVariant(QStringLiteral("Насос"));
}

void TestOpcUaFront::children()
{
    QFETCH(QString, path);
    QFETCH(QString, displayName);
    QFETCH(int, dataType);
    QFETCH(QVariant, value);

    QCOMPARE(client->displayName(path), displayName);
    const UA_NodeId type = client->dataType(path);
    // Namespace 0 holds the standard OPC UA types, so dataType is a standard type id.
    QCOMPARE(type.namespaceIndex, UA_UInt16(0));
    QCOMPARE(int(type.identifier.numeric), dataType);
    QCOMPARE(client->read(path), value);
}

void TestOpcUaFront::writes_data()
{
    QTest::addColumn<FrontAction>("action");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("dataType");

    // Every zone row writes zone 3, so each row's value stands alone and the last one written
    // stays for later tests.
    const auto zoneState = [](int state) {
        return FrontAction([state](OPCUA &front) { front.setSensorState(3, uchar(state)); });
    };
    QTest::newRow("armed: code") << zoneState(24) << "Sensors/Sensor003/state" << byte(24)
                                 << UA_NS0ID_BYTE;
    QTest::newRow("armed: guard") << zoneState(24) << "Sensors/Sensor003/isGuard" << QVariant(true)
                                  << UA_NS0ID_BOOLEAN;
    QTest::newRow("armed: no alarm")
        << zoneState(24) << "Sensors/Sensor003/isAlarm" << QVariant(false) << UA_NS0ID_BOOLEAN;
    QTest::newRow("armed: text") << zoneState(24) << "Sensors/Sensor003/stateDescription"
                                 << QVariant(QStringLiteral("Взят")) << UA_NS0ID_STRING;
    QTest::newRow("fire: alarm") << zoneState(37) << "Sensors/Sensor003/isAlarm" << QVariant(true)
                                 << UA_NS0ID_BOOLEAN;
    QTest::newRow("fire: not guarded")
        << zoneState(37) << "Sensors/Sensor003/isGuard" << QVariant(false) << UA_NS0ID_BOOLEAN;
    QTest::newRow("fire: event text") << zoneState(37) << "Sensors/Sensor003/stateDescription"
                                      << QVariant(QStringLiteral("Пожар")) << UA_NS0ID_STRING;
    // An unlisted code's text comes from the same vocabulary the panel model uses.
    QTest::newRow("unlisted code: text")
        << zoneState(11) << "Sensors/Sensor003/stateDescription"
        << QVariant(EventVocabulary::convertStateToString(11)) << UA_NS0ID_STRING;
    QTest::newRow("partition armed")
        << FrontAction([](OPCUA &front) { front.setPartState(5, 24); }) << "Parts/Part05/isGuard"
        << QVariant(true) << UA_NS0ID_BOOLEAN;
    QTest::newRow("zone description")
        << FrontAction([](OPCUA &front) { front.setSensorDescription(3, QStringLiteral("Склад")); })
        << "Sensors/Sensor003/description" << QVariant(QStringLiteral("Склад")) << UA_NS0ID_STRING;
    QTest::newRow("partition description")
        << FrontAction([](OPCUA &front) { front.setPartDescription(2, QStringLiteral("Цех")); })
        << "Parts/Part02/description" << QVariant(QStringLiteral("Цех")) << UA_NS0ID_STRING;
    QTest::newRow("relay description") << FrontAction([](OPCUA &front) {
        front.setRelayDescription(15, QStringLiteral("Сирена"));
    }) << "Relays/Relay015/description" << QVariant(QStringLiteral("Сирена"))
                                       << UA_NS0ID_STRING;
    QTest::newRow("ADC") << FrontAction([](OPCUA &front) { front.setSensorADC(12, 12.5); })
                         << "Sensors/Sensor012/ADC" << QVariant(12.5) << UA_NS0ID_DOUBLE;
    // After the first written value the counter's data type becomes UInt64.
    QTest::newRow("counter becomes unsigned")
        << FrontAction([](OPCUA &front) { front.setSensorCounter(7, 12345); })
        << "Sensors/Sensor007/counter" << QVariant(qulonglong(12345)) << UA_NS0ID_UINT64;
    // A value above the signed 64-bit maximum keeps its magnitude, where an Int64 would wrap
    // negative.
    QTest::newRow("counter beyond the signed range")
        << FrontAction([](OPCUA &front) { front.setSensorCounter(7, 0xFFFFFFFFFFFFFFF0ull); })
        << "Sensors/Sensor007/counter" << QVariant(qulonglong(0xFFFFFFFFFFFFFFF0ull))
        << UA_NS0ID_UINT64;
    // Any nonzero relay state reads as on.
    QTest::newRow("relay state 2 is on")
        << FrontAction([](OPCUA &front) { front.setRelayState(15, 2); }) << "Relays/Relay015/state"
        << QVariant(true) << UA_NS0ID_BOOLEAN;
    QTest::newRow("relay state 0 is off")
        << FrontAction([](OPCUA &front) { front.setRelayState(200, 0); }) << "Relays/Relay200/state"
        << QVariant(false) << UA_NS0ID_BOOLEAN;
}

void TestOpcUaFront::writes()
{
    QFETCH(FrontAction, action);
    QFETCH(QString, path);
    QFETCH(QVariant, value);
    QFETCH(int, dataType);

    action(shared->front);
    // Polled, because the update reaches the server's thread asynchronously.
    QTRY_COMPARE_WITH_TIMEOUT(client->read(path), value, waitMs);
    QCOMPARE(int(client->dataType(path).identifier.numeric), dataType);
}

void TestOpcUaFront::subscriptions()
{
    // A client of its own, so its notifications are not mixed with the shared client's reads.
    UaTestClient subscriber;
    QCOMPARE(subscriber.connect(shared->port), UA_STATUSCODE_GOOD);
    QList<QVariant> states;
    QList<QVariant> readings;
    QList<QVariant> counts;
    QVERIFY(subscriber.subscribe(QStringLiteral("Parts/Part02/state"), &states));
    QVERIFY(subscriber.subscribe(QStringLiteral("Sensors/Sensor006/ADC"), &readings));
    QVERIFY(subscriber.subscribe(QStringLiteral("Sensors/Sensor008/counter"), &counts));

    shared->front.setPartState(2, 24);
    shared->front.setSensorADC(6, -3.25);
    shared->front.setSensorCounter(8, 77);
    // pump(50) lets the subscriber handle its traffic for up to 50 ms; its callbacks append to the
    // lists. contains() is used because the initial values arrive first.
    const auto arrived = [&] {
        subscriber.pump(50);
        return states.contains(byte(24)) && readings.contains(QVariant(-3.25)) &&
               counts.contains(QVariant(qulonglong(77)));
    };
    QVERIFY(QTest::qWaitFor(arrived, waitMs));

    shared->front.setPartState(2, 109);
    QVERIFY(QTest::qWaitFor(
        [&] {
            subscriber.pump(50);
            // The change must now be the latest notification, not merely one of them.
            return states.last() == byte(109);
        },
        waitMs));
}

// A client asking for notifications as fast as they come is granted the
// server's shortest publishing interval and sampling on every write: states
// written one right after the other all reach it, none left out for being
// quicker than a publishing cycle.
void TestOpcUaFront::fastestSubscription()
{
    UaTestClient subscriber;
    QCOMPARE(subscriber.connect(shared->port), UA_STATUSCODE_GOOD);
    QList<QVariant> states;
    // Zero publishing and sampling intervals ask for the fastest the server gives.
    QVERIFY(subscriber.subscribe(QStringLiteral("Parts/Part05/state"), &states, 0.0, 0.0, 10));
    QCOMPARE(subscriber.grantedPublishingMs(), UaServer::minPublishingIntervalMs);
    QVERIFY(subscriber.grantedPublishingMs() <= 10.0);
    QCOMPARE(subscriber.grantedSamplingMs(), 0.0);

    const QList<QVariant> written{byte(37), byte(24), byte(109)};
    for (const QVariant &state : written)
        shared->front.setPartState(5, state.value<uchar>());
    QVERIFY(QTest::qWaitFor(
        [&] {
            subscriber.pump(20);
            return states.size() >= written.size() && states.last() == written.last();
        },
        waitMs));
    // The last three notifications must be exactly the states written, in order, so none were
    // merged or dropped.
    QCOMPARE(states.mid(states.size() - written.size()), written);
}

void TestOpcUaFront::samplingFloor_data()
{
    QTest::addColumn<double>("samplingMs");
    QTest::addColumn<double>("grantedSamplingMs");
    QTest::addColumn<uchar>("state");

    QTest::newRow("a thousandth of a millisecond") << 0.001 << 10.0 << uchar(24);
    QTest::newRow("just below the floor") << 9.5 << 10.0 << uchar(109);
    QTest::newRow("above the floor") << 50.0 << 50.0 << uchar(37);
}

// Periodic sampling faster than every 10 ms is granted as every 10 ms, so no
// client makes the server's thread sample thousands of items at a rate of
// its choosing; the state written still reaches the client.
void TestOpcUaFront::samplingFloor()
{
    QFETCH(double, samplingMs);
    QFETCH(double, grantedSamplingMs);
    QFETCH(uchar, state);
    const QString path = QStringLiteral("Parts/Part05/state");
    // Resets the partition to 0 and waits until it shows, so the subscription's first value is
    // known and differs from every row's state.
    shared->front.setPartState(5, 0);
    QTRY_COMPARE_WITH_TIMEOUT(client->read(path), byte(0), waitMs);

    UaTestClient subscriber;
    QCOMPARE(subscriber.connect(shared->port), UA_STATUSCODE_GOOD);
    QList<QVariant> states;
    // Publishing is requested every 20 ms; samplingMs is the rate under test.
    QVERIFY(subscriber.subscribe(path, &states, 20.0, samplingMs, 10));
    QCOMPARE(subscriber.grantedSamplingMs(), grantedSamplingMs);
    const auto lastIs = [&](uchar expected) {
        return QTest::qWaitFor(
            [&] {
                subscriber.pump(20);
                return !states.isEmpty() && states.last() == byte(expected);
            },
            waitMs);
    };
    // The initial value arrives first.
    QVERIFY(lastIs(0));

    shared->front.setPartState(5, state);
    QVERIFY(lastIs(state));
}

void TestOpcUaFront::methods_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("number");
    QTest::addColumn<uint>("status");

    // A taken verdict answers Good and emits the command. Denied gives access denied, out of range
    // gives out of range, and a partition missing from the scope gives resource unavailable.
    const uint good = UA_STATUSCODE_GOOD;
    QTest::newRow("zone arm") << "Sensors/Sensor003"
                              << "arm"
                              << "sensorArm" << 3 << good;
    QTest::newRow("zone disarm") << "Sensors/Sensor003"
                                 << "disarm"
                                 << "sensorDisarm" << 3 << good;
    QTest::newRow("zone input on") << "Sensors/Sensor003"
                                   << "controlOn"
                                   << "sensorControlOn" << 3 << good;
    QTest::newRow("zone input off") << "Sensors/Sensor003"
                                    << "controlOff"
                                    << "sensorControlOff" << 3 << good;
    QTest::newRow("ADC zone arm") << "Sensors/Sensor012"
                                  << "arm"
                                  << "sensorArm" << 12 << good;
    QTest::newRow("counter zone disarm") << "Sensors/Sensor007"
                                         << "disarm"
                                         << "sensorDisarm" << 7 << good;
    QTest::newRow("partition arm") << "Parts/Part05"
                                   << "arm"
                                   << "partArm" << 5 << good;
    QTest::newRow("partition disarm") << "Parts/Part02"
                                      << "disarm"
                                      << "partDisarm" << 2 << good;
    QTest::newRow("partition input on") << "Parts/Part02"
                                        << "controlOn"
                                        << "partControlOn" << 2 << good;
    QTest::newRow("partition input off") << "Parts/Part05"
                                         << "controlOff"
                                         << "partControlOff" << 5 << good;
    QTest::newRow("relay on") << "Relays/Relay200"
                              << "turnOn"
                              << "turnOn" << 200 << good;
    QTest::newRow("relay off") << "Relays/Relay015"
                               << "turnOff"
                               << "turnOff" << 15 << good;
    QTest::newRow("zone without control")
        << "Sensors/Sensor009"
        << "disarm" << QString() << 0 << uint(UA_STATUSCODE_BADUSERACCESSDENIED);
    QTest::newRow("zone past the panel's count")
        << "Sensors/Sensor010"
        << "arm" << QString() << 0 << uint(UA_STATUSCODE_BADOUTOFRANGE);
    QTest::newRow("partition while the link cannot take it")
        << "Parts/Part06"
        << "arm" << QString() << 0 << uint(UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
    QTest::newRow("hidden relay") << "Relays/Relay016"
                                  << "turnOn" << QString() << 0
                                  << uint(UA_STATUSCODE_BADUSERACCESSDENIED);
}

// A call is answered as the command scope says; a refused one emits
// nothing, which a call taken after it shows.
void TestOpcUaFront::methods()
{
    QFETCH(QString, object);
    QFETCH(QString, method);
    QFETCH(QString, command);
    QFETCH(int, number);
    QFETCH(uint, status);

    // Cleared first, so only this row's commands are compared.
    commands.clear();
    QCOMPARE(client->call(object, method), status);
    // A marker call that is always taken. Once its turnOn arrives, a command from the first call
    // would already have arrived, so the absence of one can be checked.
    QCOMPARE(client->call(QStringLiteral("Relays/Relay015"), QStringLiteral("turnOn")),
             UA_STATUSCODE_GOOD);
    QList<QPair<QString, int>> expected;
    if (!command.isEmpty())
        expected.append({command, number});
    expected.append({QStringLiteral("turnOn"), 15});
    QTRY_COMPARE_WITH_TIMEOUT(commands, expected, waitMs);
    // Covers every command recorded so far, since the flag is never reset.
    QVERIFY(commandsInThisThread);
}

void TestOpcUaFront::objectsOnlyFromInit()
{
    // Updates for numbers without an object create nothing, and a second
    // init keeps the object as it is.
    OPCUA &front = shared->front;
    // Zone 5, partition 9 and relay 4 were never initialised, so these updates must create
    // nothing.
    front.setSensorState(5, 24);
    front.setSensorDescription(5, QStringLiteral("Скрытая"));
    front.setPartState(9, 24);
    front.setRelayState(4, 1);
    // A second init of zone 3 with another type, state and description must be ignored.
    front.sensorInit(3, 7, 37, QStringLiteral("Другая"));
    // Zone 3 is a plain zone and 12 an ADC zone, so neither gains an ADC or counter child from
    // these readings.
    front.setSensorADC(3, 1.5);
    front.setSensorCounter(12, 5);
    front.sensorInit(4, 4, 0, QStringLiteral("Последняя"));
    // Zone 4 is new and is created. Once its description shows, every update issued before it has
    // been handled, so the checks below cannot run too early.
    QTRY_COMPARE_WITH_TIMEOUT(client->read(QStringLiteral("Sensors/Sensor004/description")),
                              QVariant(QStringLiteral("Последняя")), waitMs);

    for (const char *path : {"Sensors/Sensor005", "Parts/Part09", "Relays/Relay004",
                             "Sensors/Sensor003/ADC", "Sensors/Sensor012/counter"})
        QVERIFY2(!exists(*client, QString::fromLatin1(path)), path);
    QCOMPARE(client->typeName(QStringLiteral("Sensors/Sensor003")), QStringLiteral("OrvikSensor"));
    // The last state written to zone 3 earlier was 11, from writes(), so 37 here could only have
    // come from the ignored second init.
    QVERIFY(client->read(QStringLiteral("Sensors/Sensor003/state")) != byte(37));
    QVERIFY(client->read(QStringLiteral("Sensors/Sensor003/description")) !=
            QVariant(QStringLiteral("Другая")));
}

void TestOpcUaFront::refusals_data()
{
    QTest::addColumn<ClientAction>("attempt");

    // Each attempt is a write, a node or reference change, or a method call that the server must
    // refuse.
    QTest::newRow("write a value") << ClientAction([](UaTestClient &c) {
        UA_Variant value;
        UA_Byte state = 24;
        UA_Variant_setScalar(&value, &state, &UA_TYPES[UA_TYPES_BYTE]);
        return UA_Client_writeValueAttribute(
            c.handle(), c.resolve(QStringLiteral("Sensors/Sensor003/state")), &value);
    });
    QTest::newRow("write a display name") << ClientAction([](UaTestClient &c) {
        const UA_LocalizedText text =
            UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>("x"));
        return UA_Client_writeDisplayNameAttribute(
            c.handle(), c.resolve(QStringLiteral("Sensors/Sensor003")), &text);
    });
    QTest::newRow("add a node") << ClientAction([](UaTestClient &c) {
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        // A variable node is requested under the Sensors folder, which the checks then look for as
        // Sensors/Intruder.
        return UA_Client_addVariableNode(
            c.handle(), UA_NODEID_NUMERIC(1, 0), c.resolve(QStringLiteral("Sensors")),
            UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
            UA_QUALIFIEDNAME(1, const_cast<char *>("Intruder")),
            UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr);
    });
    QTest::newRow("delete a node") << ClientAction([](UaTestClient &c) {
        return UA_Client_deleteNode(c.handle(), c.resolve(QStringLiteral("Sensors/Sensor007")),
                                    true);
    });
    QTest::newRow("add a reference") << ClientAction([](UaTestClient &c) {
        UA_ExpandedNodeId target = UA_EXPANDEDNODEID_NUMERIC(0, UA_NS0ID_SERVER);
        return UA_Client_addReference(c.handle(), c.resolve(QStringLiteral("Relays")),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), true,
                                      UA_STRING_NULL, target, UA_NODECLASS_OBJECT);
    });
    QTest::newRow("delete a reference") << ClientAction([](UaTestClient &c) {
        UA_ExpandedNodeId target = UA_EXPANDEDNODEID_NULL;
        target.nodeId = c.resolve(QStringLiteral("Relays/Relay200"));
        return UA_Client_deleteReference(c.handle(), c.resolve(QStringLiteral("Relays")),
                                         UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), true, target,
                                         true);
    });
    // GetMonitoredItems of the standard Server object must be refused like any method not the
    // front's own.
    QTest::newRow("call a method of the stack") << ClientAction([](UaTestClient &c) {
        UA_Variant argument;
        UA_UInt32 subscription = 1;
        UA_Variant_setScalar(&argument, &subscription, &UA_TYPES[UA_TYPES_UINT32]);
        size_t outputSize = 0;
        UA_Variant *output = nullptr;
        const UA_StatusCode status =
            UA_Client_call(c.handle(), UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER),
                           UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_GETMONITOREDITEMS), 1, &argument,
                           &outputSize, &output);
        // Output arrays from UA_Client_call are owned by the caller and freed here.
        UA_Array_delete(output, outputSize, &UA_TYPES[UA_TYPES_VARIANT]);
        return status;
    });
    // Relay 200's turnOn method, called with zone 3 as its object, must not be accepted.
    QTest::newRow("a relay's method on a zone") << ClientAction([](UaTestClient &c) {
        size_t outputSize = 0;
        UA_Variant *output = nullptr;
        const UA_StatusCode status = UA_Client_call(
            c.handle(), c.resolve(QStringLiteral("Sensors/Sensor003")),
            c.resolve(QStringLiteral("Relays/Relay200/turnOn")), 0, nullptr, &outputSize, &output);
        UA_Array_delete(output, outputSize, &UA_TYPES[UA_TYPES_VARIANT]);
        return status;
    });
}

void TestOpcUaFront::refusals()
{
    QFETCH(ClientAction, attempt);

    commands.clear();
    // Snapshot of zone 3's state, to show afterwards that the attempt changed nothing.
    const QVariant state = client->read(QStringLiteral("Sensors/Sensor003/state"));
    const UA_StatusCode status = attempt(*client);
    // The status name goes into the failure message.
    QVERIFY2(status != UA_STATUSCODE_GOOD, UA_StatusCode_name(status));

    QCOMPARE(client->read(QStringLiteral("Sensors/Sensor003/state")), state);
    QCOMPARE(client->displayName(QStringLiteral("Sensors/Sensor003")), QStringLiteral("Sensor003"));
    QCOMPARE(client->typeName(QStringLiteral("Sensors/Sensor007")),
             QStringLiteral("OrvikSensorCounter"));
    QCOMPARE(client->typeName(QStringLiteral("Relays/Relay200")), QStringLiteral("OrvikRelay"));
    QVERIFY(!exists(*client, QStringLiteral("Sensors/Intruder")));
    // A call refused now can still not arrive later.
    QCOMPARE(client->call(QStringLiteral("Relays/Relay015"), QStringLiteral("turnOff")),
             UA_STATUSCODE_GOOD);
    const QList<QPair<QString, int>> onlyTheLast{{QStringLiteral("turnOff"), 15}};
    // Exactly one command, so the refused attempt emitted none.
    QTRY_COMPARE_WITH_TIMEOUT(commands, onlyTheLast, waitMs);
}

void TestOpcUaFront::logins_data()
{
    QTest::addColumn<bool>("anonymousAllowed");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("clientUser");
    QTest::addColumn<QString>("clientPassword");
    QTest::addColumn<bool>("accepted");

    const QString none;
    const QString user = QStringLiteral("оператор");
    const QString password = loginPassword;
    // Rows with the same anonymous flag and user share one front. The checks below show that a
    // configured user shuts out anonymous clients even when anonymous login is allowed, and that
    // with neither a user nor anonymous login nobody gets in.
    QTest::newRow("anonymous front, anonymous client") << true << none << none << none << true;
    QTest::newRow("anonymous front, some user") << true << none << user << password << false;
    QTest::newRow("user set, anonymous client") << true << user << none << none << false;
    QTest::newRow("user set, right password") << true << user << user << password << true;
    QTest::newRow("user set, wrong password") << true << user << user << "Пароль-2" << false;
    QTest::newRow("user only, right password") << false << user << user << password << true;
    QTest::newRow("user only, anonymous client") << false << user << none << none << false;
    // The password must match exactly: one character short, one extra, or empty is refused.
    QTest::newRow("user only, password cut short")
        << false << user << user << password.chopped(1) << false;
    QTest::newRow("user only, password too long")
        << false << user << user << password + "1" << false;
    QTest::newRow("user only, empty password") << false << user << user << "" << false;
    QTest::newRow("user only, other user") << false << user << "admin" << password << false;
    QTest::newRow("no login at all, anonymous client") << false << none << none << none << false;
    QTest::newRow("no login at all, some user") << false << none << user << password << false;
}

void TestOpcUaFront::logins()
{
    QFETCH(bool, anonymousAllowed);
    QFETCH(QString, user);
    QFETCH(QString, clientUser);
    QFETCH(QString, clientPassword);
    QFETCH(bool, accepted);

    // Only a login taken reports a client, and each test waits for it: no
    // report of an earlier test is left for the next.
    FrontRig *rig = loginFront(anonymousAllowed, user);
    QVERIFY(rig);
    // Made per row, after the front exists, so only this row's login is counted.
    QSignalSpy connected(&rig->front, &OPCUA::clientConnected);

    UaTestClient login;
    const UA_StatusCode status = clientUser.isEmpty()
                                     ? login.connect(rig->port)
                                     : login.connect(rig->port, clientUser, clientPassword);
    QCOMPARE(status == UA_STATUSCODE_GOOD, accepted);
    if (accepted) {
        // A browse on the new session proves it works, not just that connecting returned Good.
        QCOMPARE(login.typeName(QStringLiteral("Relays/Relay200")), QStringLiteral("OrvikRelay"));
        QVERIFY(connected.wait(waitMs));
    }
}

void TestOpcUaFront::loginPolicies()
{
    // The front allows anonymous logins but has a user, so it answers what loginPolicies expects.
    const FrontRig *rig = loginFront(true, QStringLiteral("оператор"));
    QVERIFY(rig);

    UaTestClient discovery;
    const QByteArray url = "opc.tcp://127.0.0.1:" + QByteArray::number(rig->port);
    size_t count = 0;
    UA_EndpointDescription *endpoints = nullptr;
    QCOMPARE(UA_Client_getEndpoints(discovery.handle(), url.constData(), &count, &endpoints),
             UA_STATUSCODE_GOOD);
    QVERIFY(count > 0);
    QSet<int> offered;
    // Token types are gathered over every endpoint, so no endpoint may offer another login kind.
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < endpoints[i].userIdentityTokensSize; ++j)
            offered.insert(endpoints[i].userIdentityTokens[j].tokenType);
    }
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    // With a user configured only the password login is offered: no
    // anonymous login, and no certificate or issued token that nothing
    // checks.
    QCOMPARE(offered, QSet<int>{UA_USERTOKENTYPE_USERNAME});
}

void TestOpcUaFront::identity()
{
    // Reads the build info variables of the standard Server object by their namespace 0 ids.
    const auto status = [this](UA_UInt32 id) { return client->read(UA_NODEID_NUMERIC(0, id)); };
    QCOMPARE(status(UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_PRODUCTNAME), QVariant("ZELVAN"));
    QCOMPARE(status(UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_MANUFACTURERNAME), QVariant("ZELVAN"));
    QCOMPARE(status(UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_SOFTWAREVERSION), QVariant("3.2.0"));
    QCOMPARE(status(UA_NS0ID_SERVER_SERVERSTATUS_BUILDINFO_PRODUCTURI),
             QVariant("zelvan.example.org"));

    UaTestClient discovery;
    const QByteArray url = "opc.tcp://127.0.0.1:" + QByteArray::number(shared->port);
    size_t count = 0;
    UA_EndpointDescription *endpoints = nullptr;
    QCOMPARE(UA_Client_getEndpoints(discovery.handle(), url.constData(), &count, &endpoints),
             UA_STATUSCODE_GOOD);
    QVERIFY(count > 0);
    const UA_ApplicationDescription &server = endpoints[0].server;
    const auto text = [](const UA_String &value) {
        // A UA_String is not null-terminated, so its length is passed explicitly.
        return QString::fromUtf8(reinterpret_cast<const char *>(value.data), int(value.length));
    };
    QCOMPARE(text(server.applicationName.text), QStringLiteral("ZELVAN"));
    QCOMPARE(text(server.applicationUri), QStringLiteral("http://zelvan.example.org/opcua"));
    QCOMPARE(text(server.productUri), QStringLiteral("zelvan.example.org"));
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
}

void TestOpcUaFront::clientSignals()
{
    FrontRig rig;
    rig.anonymous = false;
    rig.user = QStringLiteral("оператор");
    rig.password = QStringLiteral("Пароль-1");
    QVERIFY(rig.start());
    QSignalSpy connected(&rig.front, &OPCUA::clientConnected);
    QSignalSpy disconnected(&rig.front, &OPCUA::clientDisconnected);

    // The client's own name is what clientConnected reports as its third argument.
    UaTestClient refused(QStringLiteral("Чужой"));
    QVERIFY(refused.connect(rig.port, rig.user, QStringLiteral("неверно")) != UA_STATUSCODE_GOOD);
    refused.disconnect();

    // A name that looks like a placeholder stays as it is.
    UaTestClient operatorClient(QStringLiteral("Пульт %1"));
    QCOMPARE(operatorClient.connect(rig.port, rig.user, rig.password), UA_STATUSCODE_GOOD);
    QVERIFY(connected.wait(waitMs));
    operatorClient.disconnect();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, waitMs);

    // One report in all, so the refused login reported nothing.
    QCOMPARE(connected.size(), 1);
    const QList<QVariant> in = connected.at(0);
    // The signal carries the peer's address, its port (an ephemeral one, not the server's), and
    // the client name.
    QCOMPARE(in.at(0).toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(in.at(1).value<ushort>() != 0);
    QVERIFY(in.at(1).value<ushort>() != rig.port);
    QCOMPARE(in.at(2).toString(), QStringLiteral("Пульт %1"));
    // The disconnect report carries the same arguments as the connect report.
    QCOMPARE(disconnected.at(0), in);
}

void TestOpcUaFront::startTwiceLeavesOneServer()
{
    // The shared front runs all along.
    QTRY_COMPARE_WITH_TIMEOUT(serverThreadCount(), 1, waitMs);
    FrontRig rig;
    QVERIFY(rig.start());
    // A second start on a running front keeps a single server; the count of 2 is the shared server
    // plus this one.
    QVERIFY(rig.start());
    QTRY_COMPARE_WITH_TIMEOUT(serverThreadCount(), 2, waitMs);

    UaTestClient check;
    QCOMPARE(check.connect(rig.port), UA_STATUSCODE_GOOD);
    QCOMPARE(check.typeName(QStringLiteral("Sensors/Sensor012")), QStringLiteral("OrvikSensorADC"));

    // The stop is reported, and so is the client it cut off.
    QSignalSpy running(&rig.front, &OPCUA::isRunningChanged);
    QSignalSpy disconnected(&rig.front, &OPCUA::clientDisconnected);
    // Calling stopThread twice must be harmless. The port is free as soon as the first call
    // returns.
    rig.front.stopThread();
    rig.front.stopThread();
    QVERIFY(FreePort::ipv4Free(rig.port));
    // Only one false report for the two stops.
    QTRY_COMPARE_WITH_TIMEOUT(running.size(), 1, waitMs);
    QCOMPARE(running.at(0).at(0), QVariant(false));
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(serverThreadCount(), 1, waitMs);
}

// A hundred servers start and stop, and leave nothing behind. A few fronts
// take turns, each starting again as soon as it stopped, so that their
// servers build their address spaces while another one stops.
void TestOpcUaFront::stopStartCycles()
{
    // Waits until earlier tests' servers are gone, so the baselines hold only the shared server.
    QTRY_COMPARE_WITH_TIMEOUT(serverThreadCount(), 1, waitMs);
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();

    constexpr int cycles = 100;
    // Four fronts begin at once, so several servers build their address spaces at the same time.
    std::array<FrontRig, 4> rigs;
    for (FrontRig &rig : rigs)
        rig.begin();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Cycle i uses front i mod 4. Each front then waits for its own restart issued four cycles
        // earlier.
        FrontRig &rig = rigs.at(size_t(cycle) % rigs.size());
        QVERIFY2(rig.waitRunning(), qPrintable(QString::number(cycle)));
        // Every tenth server stops with a client still connected, which is
        // what leaves a socket behind if anything does.
        std::unique_ptr<UaTestClient> connectedClient;
        if (cycle % 10 == 0) {
            connectedClient = std::make_unique<UaTestClient>();
            QCOMPARE(connectedClient->connect(rig.port), UA_STATUSCODE_GOOD);
        }
        rig.front.stopThread();
        // The port must be free as soon as stopThread returns, even with a client still attached.
        QVERIFY2(FreePort::ipv4Free(rig.port), qPrintable(QString::number(cycle)));
        connectedClient.reset();
        // A front restarts only if it has another turn. Front 0 runs cycles 0, 4, …, 96, and after
        // 96 the check 100 < 100 fails.
        if (cycle + int(rigs.size()) < cycles)
            rig.begin();
    }

    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(), descriptorsBefore, waitMs);
}

void TestOpcUaFront::socketsCloseOnExec()
{
    // Clients of open62541 make epoll descriptors of their own, which are
    // not the server's business: the check of the servers' ones comes
    // before any client exists.
    client.reset();
    FrontRig rig;
    QVERIFY(rig.start());
    int eventPolls = 0;
    const QStringList fds = entries(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds) {
        if (linkOf(fd) != QLatin1String("anon_inode:[eventpoll]"))
            continue;
        ++eventPolls;
        QVERIFY2(closesOnExec(fd.toInt()), qPrintable(fd));
    }
    // Two servers run here, the shared one and this rig's, one epoll descriptor each.
    QCOMPARE(eventPolls, 2);

    UaTestClient first;
    UaTestClient second;
    QCOMPARE(first.connect(rig.port), UA_STATUSCODE_GOOD);
    QCOMPARE(second.connect(rig.port), UA_STATUSCODE_GOOD);
    const QList<int> sockets = serverDescriptors(rig.port);
    // The listeners and the two accepted connections.
    QVERIFY2(sockets.size() >= 3, qPrintable(QString::number(sockets.size())));
    for (const int fd : sockets)
        QVERIFY2(closesOnExec(fd), qPrintable(QString::number(fd)));

    // Later tests need the shared client back.
    client = std::make_unique<UaTestClient>();
    QCOMPARE(client->connect(shared->port), UA_STATUSCODE_GOOD);
}

void TestOpcUaFront::descriptorsAbove1024()
{
    // The process raises its limit at start and may hold thousands of
    // descriptors; the server must serve sockets numbered past select()'s
    // reach.
    QVERIFY(FileLimits::raiseOpenFileLimit());
    std::vector<int> fillers;
    for (int i = 0; i < 1100; ++i) {
        // New descriptors take the lowest free number, so filling everything below 1100 pushes the
        // server's sockets past 1024.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    // Closes the fillers on every exit, including a skip or a failed check.
    const auto closeFillers = qScopeGuard([&] {
        for (const int fd : fillers)
            ::close(fd);
    });
    if (fillers.size() < 1100)
        QSKIP("The open-file limit is too low here");

    FrontRig rig;
    QVERIFY(rig.start());
    UaTestClient high;
    QCOMPARE(high.connect(rig.port), UA_STATUSCODE_GOOD);
    const QList<int> sockets = serverDescriptors(rig.port);
    QVERIFY(!sockets.isEmpty());
    // The listener is also created after the fillers, so every socket of this server must be
    // numbered above 1024.
    QVERIFY(*std::min_element(sockets.begin(), sockets.end()) > 1024);

    // Both directions are used: a method call in, and a state update out.
    QSignalSpy relayOn(&rig.front, &OPCUA::turnOn);
    QCOMPARE(high.call(QStringLiteral("Relays/Relay200"), QStringLiteral("turnOn")),
             UA_STATUSCODE_GOOD);
    QVERIFY(relayOn.wait(waitMs));
    rig.front.setSensorState(3, 24);
    QTRY_COMPARE_WITH_TIMEOUT(high.read(QStringLiteral("Sensors/Sensor003/state")), byte(24),
                              waitMs);
}

void TestOpcUaFront::portInUse()
{
    FrontRig rig;
    QTcpServer holder;
    // The port is taken on IPv4 before the front starts, so its bind must fail.
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, rig.port));
    QSignalSpy running(&rig.front, &OPCUA::isRunningChanged);
    QSignalSpy log(&rig.front, &OPCUA::logMessage);

    // startThread() is called directly, because start() would wait the full start timeout for a
    // running report that never comes.
    rig.front.startThread();
    const auto failureReported = [&] {
        for (const QList<QVariant> &line : qAsConst(log)) {
            // The failure must be logged as an error that names the port.
            if (line.at(0).value<QUaLogLevel>() == QUaLogLevel::Error &&
                line.at(1).toByteArray().contains(QByteArray::number(rig.port)))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(failureReported(), waitMs);
    for (const QList<QVariant> &arguments : qAsConst(running))
        QVERIFY(!arguments.at(0).toBool());

    // The same front, started again once the port is free, must come up: a failed start does not
    // block later ones.
    holder.close();
    QVERIFY(rig.start());
    UaTestClient late;
    QCOMPARE(late.connect(rig.port), UA_STATUSCODE_GOOD);
}

void TestOpcUaFront::sessionsBounded()
{
    FrontRig rig;
    QVERIFY(rig.start());
    std::vector<std::unique_ptr<UaTestClient>> clients;
    // Fills every session the server allows.
    for (int i = 0; i < UaServer::maxSessions; ++i) {
        clients.push_back(std::make_unique<UaTestClient>());
        QCOMPARE(clients.back()->connect(rig.port), UA_STATUSCODE_GOOD);
    }
    UaTestClient oneTooMany;
    QVERIFY(oneTooMany.connect(rig.port) != UA_STATUSCODE_GOOD);

    // Destroying one client must free its session for the next.
    clients.pop_back();
    UaTestClient next;
    QCOMPARE(next.connect(rig.port), UA_STATUSCODE_GOOD);
    // Ends the remaining clients concurrently to save time.
    endTogether(clients);
}

// The handshake tells every client what the server takes.
void TestOpcUaFront::limitsAnnounced()
{
    UaRawPeer peer;
    QVERIFY(peer.connect(shared->port));
    UaRawPeer::Limits limits;
    // The handshake answer must state the server's own chunk, message and chunk-count limits.
    QVERIFY(peer.hello(limits));
    QCOMPARE(limits.receiveBufferSize, UaServer::maxChunkBytes);
    QCOMPARE(limits.maxMessageSize, UaServer::maxMessageBytes);
    QCOMPARE(limits.maxChunkCount, UaServer::maxChunks);
}

void TestOpcUaFront::hostilePeer_data()
{
    // 0: nothing before the attack, 1: the hello, 2: the hello and a
    // channel.
    QTest::addColumn<int>("stage");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<char>("chunkType");
    QTest::addColumn<int>("bodySize");

    // A chunk as large as the server takes, less its headers.
    const int fullBody = int(UaServer::maxChunkBytes) - 24;
    // A 24-byte header: the 4-byte type, the claimed size little-endian, and 16 zero bytes. This
    // matches the 24 subtracted from fullBody.
    const auto claiming = [](const char *type, quint32 size) {
        QByteArray header(type, 4);
        const quint32 little = qToLittleEndian(size);
        header.append(reinterpret_cast<const char *>(&little), sizeof little);
        return header + QByteArray(16, '\0');
    };
    QTest::newRow("endless intermediate chunks") << 2 << QByteArray() << 'C' << fullBody;
    QTest::newRow("endless tiny chunks") << 2 << QByteArray() << 'C' << 16;
    // The header claims 1 GiB, and the body then follows as raw 64 KiB blocks.
    QTest::newRow("one chunk of 1 GiB") << 2 << claiming("MSGC", 1u << 30) << 'C' << 0;
    // The claimed hello comes before any real handshake.
    QTest::newRow("a hello of 1 GiB") << 0 << claiming("HELF", 1u << 30) << 'C' << 0;
    QTest::newRow("chunks without a channel") << 1 << QByteArray() << 'C' << fullBody;
}

// A peer that never logs in sends far more than any request needs: the
// server drops it having held no more than about a message's worth, and
// serves a client all along.
void TestOpcUaFront::hostilePeer()
{
    QFETCH(int, stage);
    QFETCH(QByteArray, header);
    QFETCH(char, chunkType);
    QFETCH(int, bodySize);

    // The attack stops at 64 MiB sent or 200000 sends, whichever comes first, or as soon as a send
    // fails.
    constexpr qint64 attackBytes = 64 * 1024 * 1024;
    constexpr int attackSteps = 200000;
    constexpr qint64 probeEveryBytes = 512 * 1024;
    // A message and a chunk being received, with room for the copies made
    // while a message is put together; far below what the peer sends.
    constexpr qint64 heapBound = 4 * qint64(UaServer::maxMessageBytes);
    // The sanitizer keeps freed blocks resident a while, so what the server
    // copies around shows in the resident figure too.
    constexpr qint64 residentBoundKiB = attackBytes / 2 / 1024;

    const QString probePath = QStringLiteral("Sensors/Sensor003/description");
    const QVariant probeValue = client->read(probePath);
    QVERIFY(probeValue.isValid());
    // Baselines are taken while the shared client is connected and idle.
    const qint64 residentBefore = residentKiB();
    const qint64 heapBefore = liveHeapBytes();
    qint64 heapPeak = heapBefore;

    UaRawPeer peer;
    QVERIFY(peer.connect(shared->port));
    UaRawPeer::Limits limits;
    if (stage >= 1)
        QVERIFY(peer.hello(limits));
    if (stage >= 2)
        QVERIFY(peer.openChannel());
    // A failed header send counts as already dropped, and the loop does not start.
    bool taken = header.isEmpty() || peer.sendRaw(header);
    qint64 sent = header.size();
    qint64 probedAt = 0;
    // Chunk rows send their body framed as chunks of the given type; header rows send the body raw
    // in 64 KiB blocks.
    const QByteArray body(bodySize > 0 ? bodySize : 65536, 'x');
    for (int step = 0; taken && sent < attackBytes && step < attackSteps; ++step) {
        taken = bodySize > 0 ? peer.sendChunk(chunkType, body) : peer.sendRaw(body);
        sent += body.size();
        // Every 512 KiB sent, the heap is sampled and the probe read, which shows the server still
        // serves its client mid-attack.
        if (sent - probedAt >= probeEveryBytes) {
            probedAt = sent;
            heapPeak = qMax(heapPeak, liveHeapBytes());
            QCOMPARE(client->read(probePath), probeValue);
        }
    }
    heapPeak = qMax(heapPeak, liveHeapBytes());
    qInfo("sent %lld KiB; heap peak %lld KiB above the start", sent / 1024,
          (heapPeak - heapBefore) / 1024);
    QVERIFY2(heapPeak - heapBefore < heapBound, qPrintable(QString::number(heapPeak - heapBefore)));
    // If the peer could still send when the loop ended, the server must close it within the wait.
    QVERIFY2(!taken || peer.closedByServer(waitMs), qPrintable(QString::number(sent)));
    const qint64 residentGrowth = residentKiB() - residentBefore;
    qInfo("resident memory %lld KiB above the start", residentGrowth);
    // Resident growth is checked as well, because a server that keeps copying data shows up there
    // even after freeing it.
    QVERIFY2(residentGrowth < residentBoundKiB, qPrintable(QString::number(residentGrowth)));
    QCOMPARE(client->read(probePath), probeValue);
}

QTEST_GUILESS_MAIN(TestOpcUaFront)
#include "tst_opcuafront.moc"
