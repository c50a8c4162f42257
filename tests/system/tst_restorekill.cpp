// A restore (configuration command 19) cut short by SIGKILL at a random
// moment: every settings file is then either as it was before the restore or
// as the restore makes it, byte for byte, never a mix within one file; the
// server starts again over whatever mix of files the kill left, serves, and
// takes the same restore whole afterwards; and a lock file such a kill
// leaves holds no later settings write up.
//
// The moment is drawn, with a seed that is printed (ZELVAN_RESTOREKILL_SEED
// replays it), from the time a whole restore takes on this machine.
#include "panel/model/ConfigC2000PP.h"
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/HistorySettings.h"
#include "settings/MailSettings.h"
#include "settings/MqttSettings.h"
#include "settings/OpcUaSettings.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fixtures/FixtureImage.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>

namespace {

constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr qint8 restore = 19;
constexpr qint8 backup = 20;
constexpr int rounds = 16;

using Tree = QMap<QString, QByteArray>;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the directory, by its path relative to it.
Tree tree(const QString &dir)
{
    Tree files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path.mid(dir.size()), fileBytes(path));
    }
    return files;
}

template <typename... Pairs> QByteArray settingsBlock(const Pairs &...pairs)
{
    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(LocalCanalClient::streamVersion);
    ((out << pairs.first << pairs.second), ...);
    return block;
}

QByteArray descriptionsFile(const QString &zone)
{
    QTemporaryDir dir;
    ConfigC2000PP config;
    config.setDescriptions({zone}, {}, {}, {});
    config.saveDescriptions(dir.path() + "/descriptions.bin");
    return fileBytes(dir.path() + "/descriptions.bin");
}

// A whole backup of the tool's making: every part present, the link still
// pointing at the simulator, and each part telling which of the two
// settings it belongs to, so that a file of either shows.
QByteArray blob(const ServerRig &rig, int variant)
{
    const QString name = QStringLiteral("вариант %1").arg(variant);
    HistorySettings history;
    history.thresholds = {{1, quint16(variant + 5)}};
    history.periods = {{1, quint16(variant + 10)}};
    MailSettings mail;
    mail.subject = name;
    GsmSettings gsm;
    gsm.port = name;
    TelegramSettings telegram;
    telegram.token = name.toUtf8();
    TelegramChatNames chats;
    chats.names = {{42, name}};
    CameraSettings cameras;
    cameras.names = {{1, name}};
    MqttSettings mqtt;
    mqtt.baseTopic = QStringLiteral("pp%1").arg(variant);
    OpcUaSettings opcua;
    opcua.user = name;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(LocalCanalClient::streamVersion);
    out << settingsBlock(std::pair{QStringLiteral("Connection/Port"), QVariant(int(rig.port))},
                         std::pair{QStringLiteral("Extra/Variant"), QVariant(name)})
        << settingsBlock(std::pair{QStringLiteral("Port/On"), QVariant(true)},
                         std::pair{QStringLiteral("Port/Type"), QVariant(2)},
                         std::pair{QStringLiteral("Port/Host"), QVariant("127.0.0.1")},
                         std::pair{QStringLiteral("Port/IPort"), QVariant(rig.panel.tcpPort())},
                         std::pair{QStringLiteral("Port/AddressPP"), QVariant(1)},
                         std::pair{QStringLiteral("Port/BaudRate"), QVariant(9600 * variant)})
        << FixtureImage().config() << descriptionsFile(name) << history.toBytes() << mail.toBytes()
        << gsm.toBytes() << telegram.toBytes() << chats.toBytes()
        << QStringLiteral("var variant = %1;\n").arg(variant) << cameras.toBytes() << mqtt.toBytes()
        << opcua.toBytes();
    return bytes;
}

} // namespace

class TestRestoreKill : public QObject {
    Q_OBJECT
private slots:
    void killedRestoreLeavesOldOrNew();
    void lockLeftByKillDoesNotStall_data();
    void lockLeftByKillDoesNotStall();

private:
    // Sends the restore and waits for the reload, which drops the client;
    // how long that took, or -1.
    qint64 restoreWhole(ServerRig &rig, const QByteArray &blob, int timeoutMs = bound);
    bool serves(ServerRig &rig);
};

qint64 TestRestoreKill::restoreWhole(ServerRig &rig, const QByteArray &blob, int timeoutMs)
{
    QElapsedTimer took;
    took.start();
    rig.local.sendFrame(configCanal, LocalCanalClient::message(restore, blob));
    if (!rig.local.waitForDisconnected(timeoutMs)) {
        qWarning("the restore did not restart the channel servers");
        return -1;
    }
    if (!rig.connectLocal(rig.local)) {
        qWarning("no connection after the restore");
        return -1;
    }
    return took.elapsed();
}

// Answers a backup.
bool TestRestoreKill::serves(ServerRig &rig)
{
    rig.send(configCanal, LocalCanalClient::message(backup));
    QByteArray reply;
    qint8 code = 0;
    QByteArray answered;
    return rig.take(configCanal, backup, reply) &&
           LocalCanalClient::readMessage(reply, code, answered) && !answered.isEmpty();
}

void TestRestoreKill::killedRestoreLeavesOldOrNew()
{
    bool given = false;
    const int chosen = qEnvironmentVariableIntValue("ZELVAN_RESTOREKILL_SEED", &given);
    const int seed = given ? chosen : int(QRandomGenerator::global()->bounded(1 << 30));
    QRandomGenerator random{quint32(seed)};
    qInfo("seed %d (ZELVAN_RESTOREKILL_SEED=%d to replay)", seed, seed);

    ServerRig rig(false);
    QVERIFY(rig.start());
    const QString base = rig.basePath("/Base");
    const QByteArray blobs[2] = {blob(rig, 1), blob(rig, 2)};
    Tree states[2];
    qint64 longest = 0;
    for (int variant : {0, 1}) {
        const qint64 took = restoreWhole(rig, blobs[variant]);
        QVERIFY(took >= 0);
        longest = qMax(longest, took);
        states[variant] = tree(base);
    }
    QVERIFY(states[0] != states[1]);

    int allOld = 0;
    int allNew = 0;
    int mixed = 0;
    int stalls = 0;
    QStringList leftovers;
    int now = 1;
    for (int round = 0; round < rounds; ++round) {
        const int next = 1 - now;
        // The files are written in the first part of that time, the reload
        // takes the rest: early moments are drawn more often.
        const double share = random.generateDouble();
        const qint64 delayUs = qint64(share * share * share * double(longest) * 1000);
        rig.local.sendFrame(configCanal, LocalCanalClient::message(restore, blobs[next]));
        QThread::usleep(quint64(delayUs));
        rig.app.sendSignal(SIGKILL);
        QVERIFY(rig.app.waitForExit(bound));

        const Tree after = tree(base);
        int changed = 0;
        int kept = 0;
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            const bool old = states[now].contains(it.key()) && states[now][it.key()] == it.value();
            const bool fresh =
                states[next].contains(it.key()) && states[next][it.key()] == it.value();
            if (!states[now].contains(it.key()) && !states[next].contains(it.key())) {
                leftovers << it.key();
                continue;
            }
            QVERIFY2(old || fresh, qPrintable(QStringLiteral("round %1, killed %2 us in: %3 is "
                                                             "neither the old nor the new file")
                                                  .arg(round)
                                                  .arg(delayUs)
                                                  .arg(it.key())));
            changed += fresh && !old;
            kept += old && !fresh;
        }
        for (const QString &file : states[now].keys())
            QVERIFY2(after.contains(file) || !states[next].contains(file), qPrintable(file));
        (changed == 0 ? allOld : kept == 0 ? allNew : mixed) += 1;

        rig.local.disconnectFromServer();
        QVERIFY(rig.app.start());
        QVERIFY2(rig.connectLocal(rig.local), "the server does not serve after the kill");
        QVERIFY(serves(rig));
        // A lock file a kill left can hold the next write up (below); that
        // is not this test's business, only that the restore is taken.
        const qint64 took = restoreWhole(rig, blobs[next], 3 * bound);
        QVERIFY(took >= 0);
        stalls += took > bound;
        QCOMPARE(tree(base), states[next]);
        now = next;
    }
    qInfo("%d rounds within %lld ms of a whole restore: %d killed before any file changed, "
          "%d after every file changed, %d between; files left beside the settings: %s; "
          "restores after the restart that took longer than %d ms: %d",
          rounds, longest, allOld, allNew, mixed,
          leftovers.isEmpty() ? "none" : qPrintable(leftovers.join(", ")), bound, stalls);
    QVERIFY(rig.stop());
}

// A kill that lands while the settings class creates its lock file leaves
// the file empty, with no process named in it. The next write of that
// settings file (a restore, a new port or pass phrase) must not wait for
// the lock to grow old: the worker thread that waits also carries the panel
// link, so events would wait with it.
void TestRestoreKill::lockLeftByKillDoesNotStall_data()
{
    QTest::addColumn<QString>("lock");
    QTest::newRow("server settings") << QStringLiteral("/Base/server.ini.lock");
    QTest::newRow("panel link settings") << QStringLiteral("/Base/port.ini.lock");
}

void TestRestoreKill::lockLeftByKillDoesNotStall()
{
    QFETCH(QString, lock);
    constexpr int restoreBound = 10000;
    ServerRig rig(false);
    QVERIFY(rig.start());
    const QByteArray whole = blob(rig, 1);
    QFile left(rig.basePath(lock));
    QVERIFY(left.open(QIODevice::WriteOnly));
    left.close();

    const qint64 took = restoreWhole(rig, whole, restoreBound);
    QVERIFY2(took >= 0, "the restore waited on the lock a kill left");
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestRestoreKill)
#include "tst_restorekill.moc"
