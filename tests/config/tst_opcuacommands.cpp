// Configuration command 22 through the configuration canal of both channel
// servers, with the OPC UA front behind it and a real OPC UA client: the
// record read and stored, the server moved and switched by it, the running
// state, the server's log to every client or to the subscribers only, and
// requests of a wrong shape that must change nothing.
#include "config/OpcUaCommands.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "fronts/opcua/OPCUA.h"
#include "fronts/opcua/OpcUaGlue.h"
#include "panel/model/StateC2000PP.h"
#include "settings/OpcUaSettings.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/support/FreePort.h"
#include "tests/support/UaTestClient.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int waitMs = 10000;
// A server builds its whole standard address space first, which takes a
// while on a busy machine.
constexpr int startWaitMs = 30000;
constexpr quint8 opcuaCode = 22;

using Sub = OpcUaCommands::OpcUaCommand;
using Sent = ConfigCanalRig::Sent;
using SentList = ConfigCanalRig::SentList;

SentList toAll(const QByteArray &data)
{
    return ConfigCanalRig::toAll(data);
}

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return ConfigCanalRig::message(opcuaCode, quint8(sub), fields...);
}

QByteArray fileBytes()
{
    QFile file(baseDir() + QLatin1String(Paths::opcua));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

OpcUaSettings frontOn(quint16 port)
{
    OpcUaSettings settings;
    settings.on = true;
    settings.port = qint16(port);
    settings.hiddenZones = {5};
    settings.noControlZones = {7};
    settings.hiddenRelays = {3};
    return settings;
}

// What the Qt message handler was given while a test ran; the server's
// thread writes there too.
QMutex processLogLock;
QStringList processLog;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    const QMutexLocker lock(&processLogLock);
    processLog << text;
}

// The canal with the front behind it, wired as the server wires them.
struct Rig {
    Rig()
        : front(serverClock), glue(front, settings, canal.panel, state),
          commands(canal.protocol, glue, settings)
    {
        canal.protocol.addChannelCommand(ConfigProtocol::ConfigCommand::OpcUa, commands);
    }

    void send(bool local, const QByteArray &request) { canal.send(local, request); }
    SentList of(Sub sub) const { return canal.of(opcuaCode, quint8(sub)); }
    // The last running state every client was told.
    bool running(bool value) const
    {
        const SentList states = of(Sub::State);
        const SentList last = toAll(message(Sub::State, true, value));
        return states.size() >= last.size() && states.mid(states.size() - last.size()) == last;
    }

    ConfigCanalRig canal;
    StateC2000PP state{canal.clock};
    // The server's turns come from its own thread's event loop.
    SystemClock serverClock;
    OPCUA front;
    OpcUaSettings settings;
    OpcUaGlue glue;
    OpcUaCommands commands;
};

} // namespace

class TestOpcUaCommands : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void getAnswersTheRequesterAlone_data();
    void getAnswersTheRequesterAlone();
    void setMovesAndSwitchesTheServer();
    void logToEveryClientOrSubscribers();
    void passwordNeverShown();
    void malformedChangesNothing_data();
    void malformedChangesNothing();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void TestOpcUaCommands::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("Base")));
}

void TestOpcUaCommands::cleanup()
{
    dir.reset();
}

void TestOpcUaCommands::getAnswersTheRequesterAlone_data()
{
    QTest::addColumn<bool>("local");
    QTest::newRow("local") << true;
    QTest::newRow("tcp") << false;
}

// Before the server has said that it runs, it does not.
void TestOpcUaCommands::getAnswersTheRequesterAlone()
{
    QFETCH(bool, local);
    Rig rig;
    rig.settings = frontOn(4841);
    rig.settings.user = QStringLiteral("оператор");
    rig.send(local, message(Sub::Get));
    rig.send(local, message(Sub::GetState));
    const SentList expected =
        ConfigCanalRig::toRequester(local, message(Sub::Settings) + rig.settings.toBytes()) +
        ConfigCanalRig::toRequester(local, message(Sub::State, true, false));
    QCOMPARE(rig.canal.sent, expected);
}

// A new record is stored, sent to everybody and applied: the server goes to
// the new port, and every client hears it stop and start again.
void TestOpcUaCommands::setMovesAndSwitchesTheServer()
{
    Rig rig;
    const quint16 firstPort = FreePort::tcp();
    const OpcUaSettings first = frontOn(firstPort);
    rig.send(false, message(Sub::Set) + first.toBytes());
    QCOMPARE(rig.settings, first);
    QCOMPARE(fileBytes(), first.toBytes());
    QCOMPARE(QFile::permissions(baseDir() + QLatin1String(Paths::opcua)),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                 QFileDevice::WriteUser);
    QCOMPARE(rig.of(Sub::Settings), toAll(message(Sub::Settings) + first.toBytes()));
    QTRY_VERIFY_WITH_TIMEOUT(rig.running(true), startWaitMs);
    UaTestClient client;
    QCOMPARE(client.connect(firstPort), UA_STATUSCODE_GOOD);
    QCOMPARE(client.typeName(QStringLiteral("Sensors")), QStringLiteral("FolderType"));
    client.disconnect();

    rig.canal.sent.clear();
    OpcUaSettings moved = first;
    moved.port = qint16(FreePort::tcp());
    rig.send(true, message(Sub::Set) + moved.toBytes());
    QCOMPARE(fileBytes(), moved.toBytes());
    QTRY_COMPARE_WITH_TIMEOUT(rig.of(Sub::State),
                              toAll(message(Sub::State, true, false)) +
                                  toAll(message(Sub::State, true, true)),
                              startWaitMs);
    UaTestClient old;
    QVERIFY(old.connect(firstPort) != UA_STATUSCODE_GOOD);
    UaTestClient moving;
    QCOMPARE(moving.connect(quint16(moved.port)), UA_STATUSCODE_GOOD);
    moving.disconnect();
    rig.canal.sent.clear();
    rig.send(true, message(Sub::GetState));
    QCOMPARE(rig.canal.sent, ConfigCanalRig::toRequester(true, message(Sub::State, true, true)));

    rig.canal.sent.clear();
    OpcUaSettings off = moved;
    off.on = false;
    rig.send(true, message(Sub::Set) + off.toBytes());
    QTRY_VERIFY_WITH_TIMEOUT(rig.running(false), waitMs);
    UaTestClient refused;
    QVERIFY(refused.connect(quint16(off.port)) != UA_STATUSCODE_GOOD);
    QCOMPARE(fileBytes(), off.toBytes());
}

// Warnings and errors reach every client; the other lines, clients coming
// and going among them, only those who asked, local ones first.
void TestOpcUaCommands::logToEveryClientOrSubscribers()
{
    Rig rig;
    emit rig.canal.protocol.local.link.readyRead(ConfigCanalRig::localB,
                                                 message(Sub::Monitor, true));
    rig.send(false, message(Sub::Monitor, true));
    rig.send(true, message(Sub::Monitor, true));
    rig.send(true, message(Sub::Monitor, false));
    QVERIFY(rig.canal.sent.isEmpty());

    const quint16 port = FreePort::tcp();
    rig.send(true, message(Sub::Set) + frontOn(port).toBytes());
    QTRY_VERIFY_WITH_TIMEOUT(rig.running(true), startWaitMs);
    rig.canal.sent.clear();
    UaTestClient client(QStringLiteral("Пульт"));
    QCOMPARE(client.connect(port), UA_STATUSCODE_GOOD);
    const auto connectedLine = [&rig]() -> const Sent * {
        for (const Sent &entry : rig.canal.sent) {
            QDataStream in(entry.data);
            in.setVersion(QDataStream::Qt_5_13);
            qint8 code = 0;
            qint8 sub = 0;
            QString line;
            in >> code >> sub >> line;
            if (sub == qint8(Sub::LogLine) && line.contains(QLatin1String(" Connected 127.0.0.1:")))
                return &entry;
        }
        return nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(connectedLine() != nullptr, waitMs);
    const QByteArray line = connectedLine()->data;
    QCOMPARE(rig.of(Sub::LogLine).count(Sent{true, ConfigCanalRig::localB, line}), 1);
    QCOMPARE(rig.of(Sub::LogLine).count(Sent{false, ConfigCanalRig::tcpA, line}), 1);
    for (const Sent &entry : rig.of(Sub::LogLine))
        QVERIFY(entry.client != ConfigCanalRig::localA);

    rig.canal.sent.clear();
    emit rig.front.logMessage(QUaLogLevel::Warning, QByteArrayLiteral("Порт занят"));
    QCOMPARE(rig.of(Sub::Log).size(), 3);
    QCOMPARE(rig.of(Sub::Log).at(0).client, ConfigCanalRig::localA);

    // A client that leaves takes its subscription along; one that says so
    // too.
    rig.canal.sent.clear();
    emit rig.canal.protocol.tcp.link.delConnection(ConfigCanalRig::tcpA);
    emit rig.front.logMessage(QUaLogLevel::Info, QByteArrayLiteral("a"));
    emit rig.canal.protocol.local.link.readyRead(ConfigCanalRig::localB,
                                                 message(Sub::Monitor, false));
    emit rig.front.logMessage(QUaLogLevel::Info, QByteArrayLiteral("b"));
    QCOMPARE(rig.canal.sent.size(), 1);
    QCOMPARE(rig.canal.sent.at(0).client, ConfigCanalRig::localB);
}

// The password of the front's one login appears in the record that carries
// it and nowhere else: not in the server's log lines, not in the process
// log, not even when a client tries it or a wrong one.
void TestOpcUaCommands::passwordNeverShown()
{
    Rig rig;
    OpcUaSettings settings = frontOn(FreePort::tcp());
    settings.anonymousAllowed = false;
    settings.user = QStringLiteral("оператор");
    settings.password = QStringLiteral("секрет-42");
    rig.send(true, message(Sub::Monitor, true));
    processLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    rig.send(true, message(Sub::Set) + settings.toBytes());
    QTRY_VERIFY_WITH_TIMEOUT(rig.running(true), startWaitMs);

    UaTestClient wrong;
    QVERIFY(wrong.connect(quint16(settings.port), settings.user, QStringLiteral("угадал-7")) !=
            UA_STATUSCODE_GOOD);
    UaTestClient right;
    QCOMPARE(right.connect(quint16(settings.port), settings.user, settings.password),
             UA_STATUSCODE_GOOD);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.of(Sub::LogLine).isEmpty(), waitMs);
    right.disconnect();
    rig.send(true, message(Sub::Get));
    qInstallMessageHandler(previous);

    for (const QString &secret : {settings.password, QStringLiteral("угадал-7")}) {
        for (const Sent &entry : rig.canal.sent) {
            if (quint8(entry.data.at(1)) != quint8(Sub::Settings))
                QVERIFY2(!entry.data.contains(secret.toUtf8()), entry.data.toHex().constData());
        }
        for (const QString &text : qAsConst(processLog))
            QVERIFY2(!text.contains(secret), qPrintable(text));
    }
    QVERIFY(!rig.of(Sub::Settings).isEmpty());
}

void TestOpcUaCommands::malformedChangesNothing_data()
{
    QTest::addColumn<QByteArray>("request");

    const QByteArray record = frontOn(4841).toBytes();
    QTest::newRow("get state, trailing") << message(Sub::GetState, qint8(0));
    QTest::newRow("set, nothing") << message(Sub::Set);
    QTest::newRow("set, cut short") << message(Sub::Set) + record.left(record.size() - 1);
    QTest::newRow("set, trailing") << message(Sub::Set) + record + QByteArray(1, '\0');
    QTest::newRow("set, string too long")
        << message(Sub::Set, true, true, qint16(4841), 0x7FFFFFF0);
    QTest::newRow("set, port 0") << message(Sub::Set) + frontOn(0).toBytes();
    QTest::newRow("get, trailing") << message(Sub::Get, qint8(0));
    QTest::newRow("monitor, nothing") << message(Sub::Monitor);
    QTest::newRow("monitor, trailing") << message(Sub::Monitor, true, true);
    // Codes the server sends, and codes nobody knows, are ignored.
    QTest::newRow("a push from a client") << message(Sub::State, true, true);
    QTest::newRow("a log line from a client") << message(Sub::LogLine, QStringLiteral("x"));
    QTest::newRow("an unknown sub-command") << message(Sub(200));
}

void TestOpcUaCommands::malformedChangesNothing()
{
    QFETCH(QByteArray, request);
    Rig rig;
    const OpcUaSettings before = rig.settings;
    rig.send(true, request);
    QVERIFY(rig.canal.sent.isEmpty());
    QCOMPARE(rig.settings, before);
    QVERIFY(!QFile::exists(baseDir() + QLatin1String(Paths::opcua)));
    // Had the monitor request been taken, this line would reach the client.
    emit rig.front.logMessage(QUaLogLevel::Info, QByteArrayLiteral("x"));
    QVERIFY(rig.canal.sent.isEmpty());
}

QTEST_GUILESS_MAIN(TestOpcUaCommands)
#include "tst_opcuacommands.moc"
