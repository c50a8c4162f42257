// The real server's OPC UA front against node-opcua-client, a client of
// another make than the server's stack, pinned by its lock file and
// installed with npm ci into the build directory: it browses, reads a
// zone's state, follows it, arms the zone and sees the state the panel
// simulator takes. Without node and npm, or without the package registry,
// the test is skipped with the reason.
#include "core/Paths.h"
#include "settings/OpcUaSettings.h"
#include "tests/support/FreePort.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/system/PanelCommands.h"
#include "tests/support/system/ServerRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int bound = ServerRig::bound;
constexpr int installMs = 180000;
constexpr int clientMs = 90000;
const QStringList clientFiles{"package.json", "package-lock.json", "client.js"};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The major version of the node found, 0 when it does not answer.
int nodeMajor(const QString &node)
{
    QProcess process;
    process.start(node, {"--version"});
    if (!process.waitForFinished(30000))
        return 0;
    return QString::fromLatin1(process.readAllStandardOutput()).mid(1).section('.', 0, 0).toInt();
}

QStringList names(const QJsonValue &list)
{
    QStringList result;
    for (const QJsonValue &entry : list.toArray())
        result << entry.toString();
    return result;
}

QList<int> numbers(const QJsonValue &list)
{
    QList<int> result;
    for (const QJsonValue &entry : list.toArray())
        result << entry.toInt();
    return result;
}

} // namespace

class TestOpcUaInterop : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void nodeOpcuaClient();

private:
    // Where the client's package is installed: beside the test, in the build
    // directory, never in the sources.
    QString clientDir;
};

// The package is installed again only when the lock file changed since the
// last install.
void TestOpcUaInterop::initTestCase()
{
    const QString node = QStandardPaths::findExecutable("node");
    const QString npm = QStandardPaths::findExecutable("npm");
    if (node.isEmpty() || npm.isEmpty())
        QSKIP("node and npm are not installed: the interoperability test needs Node 20 or later");
    if (nodeMajor(node) < 20)
        QSKIP("node-opcua-client 2.180.0 needs Node 20 or later");

    const QString sources = QStringLiteral(ZELVAN_SOURCE_DIR "/tests/interop/opcua/");
    clientDir = QCoreApplication::applicationDirPath() + "/interop-opcua/";
    QVERIFY(QDir().mkpath(clientDir));
    for (const QString &name : clientFiles)
        QVERIFY2(writeFile(clientDir + name, readFile(sources + name)), qPrintable(name));
    const QString stamp = clientDir + "installed-lock.json";
    const QByteArray lock = readFile(sources + "package-lock.json");
    if (readFile(stamp) == lock && QFile::exists(clientDir + "node_modules/node-opcua-client"))
        return;

    QProcess install;
    install.setWorkingDirectory(clientDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("npm_config_cache", clientDir + "npm-cache");
    environment.insert("npm_config_update_notifier", "false");
    install.setProcessEnvironment(environment);
    install.start(npm, {"ci", "--ignore-scripts", "--no-audit", "--no-fund"});
    const bool finished = install.waitForFinished(installMs);
    if (!finished || install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0) {
        install.kill();
        install.waitForFinished(5000);
        // npm names the failure in its first lines, the stack trace follows.
        const QStringList reason =
            QString::fromUtf8(install.readAllStandardError()).split('\n').mid(0, 4);
        QSKIP(qPrintable("npm ci could not install node-opcua-client 2.180.0 (is the package "
                         "registry reachable?): " +
                         reason.join(QStringLiteral(" | "))));
    }
    QVERIFY(writeFile(stamp, lock));
}

void TestOpcUaInterop::nodeOpcuaClient()
{
    ServerRig rig(false);
    OpcUaSettings settings;
    settings.on = true;
    settings.port = qint16(FreePort::tcp());
    settings.hiddenZones = {2};
    QVERIFY(QDir().mkpath(rig.basePath("/Base")));
    QVERIFY(writeFile(rig.basePath(Paths::opcua), settings.toBytes()));
    rig.panel.model().setZoneState(1, 109);
    QVERIFY(rig.start());
    // The front listens a moment after the configuration canal, and the
    // state read at start follows.
    UaTestClient check;
    bool connected = false;
    QVERIFY(rig.app.waitFor(
        [&] {
            connected = connected || check.connect(quint16(settings.port)) == UA_STATUSCODE_GOOD;
            return connected && check.read(QStringLiteral("Sensors/Sensor001/state")) ==
                                    QVariant::fromValue<uchar>(109);
        },
        bound));
    check.disconnect();

    QTemporaryDir home;
    QProcess client;
    client.setWorkingDirectory(clientDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The client keeps its certificates below the home directory.
    environment.insert("HOME", home.path());
    client.setProcessEnvironment(environment);
    client.start(QStandardPaths::findExecutable("node"),
                 {clientDir + "client.js", QString::number(settings.port), "Sensor001", "24"});
    QVERIFY(rig.app.waitFor([&] { return client.state() == QProcess::NotRunning; }, clientMs));
    const QByteArray errors = client.readAllStandardError();
    QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0,
             errors.constData());

    const QJsonObject seen =
        QJsonDocument::fromJson(client.readAllStandardOutput().trimmed().split('\n').last())
            .object();
    QCOMPARE(names(seen.value("folders")), (QStringList{"Parts", "Sensors", "Relays"}));
    const QStringList zones = names(seen.value("zones"));
    QVERIFY2(zones.contains("Sensor001") && zones.contains("Sensor512") &&
                 !zones.contains("Sensor002"),
             qPrintable(zones.join(' ')));
    QCOMPARE(seen.value("state").toInt(), 109);
    QCOMPARE(seen.value("stateType").toString(), QStringLiteral("Byte"));
    QCOMPARE(seen.value("call").toString(), QStringLiteral("Good"));
    QVERIFY(numbers(seen.value("followed")).contains(24));
    QCOMPARE(PanelCommands::taken(rig.panel), QStringList{PanelCommands::zone(1, 24)});
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestOpcUaInterop)
#include "tst_opcuainterop.moc"
