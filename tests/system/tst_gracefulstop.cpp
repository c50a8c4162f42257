// A graceful stop under load, start after start: the real server beside the
// panel simulator while events come, with clients of every kind on both
// channels: readers, one that asks for many replies and reads none, one that
// reads slowly, one that leaves as the signal comes. Every stop ends with
// status 0 within seconds, and the readers hold message 12 of the last event
// the store kept.
#include "tests/support/system/ServerRig.h"

#include <QElapsedTimer>
#include <QMap>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>

namespace {

constexpr int starts = 20;
constexpr int stopBoundMs = 10000;
constexpr quint8 monitoring = ServerRig::monitoringCanal;
constexpr qint8 getDescriptions = 4;
constexpr qint8 eventPush = 12;
// Replies of some 3.6 KB each: far beyond what the system buffers for a
// local connection. The slow reader takes 64 bytes at a turn of its loop.
constexpr int unreadReplies = 300;
constexpr int slowReplies = 50;
constexpr int slowReadBuffer = 64;

// The monitoring canal's event pushes among the frames: index → record.
QMap<qint32, QByteArray> pushedEvents(const QList<LocalCanalClient::Frame> &frames)
{
    QMap<qint32, QByteArray> pushed;
    for (const LocalCanalClient::Frame &frame : frames) {
        qint8 code = 0;
        qint32 index = -1;
        QByteArray record;
        if (frame.canal == monitoring &&
            LocalCanalClient::readMessage(frame.payload, code, index, record) && code == eventPush)
            pushed.insert(index, record);
    }
    return pushed;
}

void ask(LocalCanalClient &client)
{
    client.sendMessage(monitoring, getDescriptions);
}

void ask(TcpCanalClient &client)
{
    client.sendSealed(monitoring, LocalCanalClient::message(getDescriptions));
}

template <typename Client> void askWithoutReading(Client &client)
{
    client.stopReading();
    for (int i = 0; i < unreadReplies; ++i)
        ask(client);
}

template <typename Client> void readSlowly(Client &client)
{
    client.socket().setReadBufferSize(slowReadBuffer);
    for (int i = 0; i < slowReplies; ++i)
        ask(client);
}

bool join(ServerRig &rig, LocalCanalClient &client)
{
    return rig.connectLocal(client);
}

bool join(ServerRig &rig, TcpCanalClient &client)
{
    return rig.connectTcp(client);
}

// The clients that will be behind come first in their server's order, then
// the readers, then the one that will leave.
template <typename Behind, typename Leaving>
bool arrange(ServerRig &rig, Behind &staller, Behind &slow, Leaving &leaving)
{
    if (!join(rig, staller) || !join(rig, slow) || !join(rig, rig.local) || !join(rig, rig.tcp) ||
        !join(rig, leaving))
        return false;
    askWithoutReading(staller);
    askWithoutReading(leaving);
    readSlowly(slow);
    return true;
}

} // namespace

class TestGracefulStop : public QObject {
    Q_OBJECT
private slots:
    void stopsUnderLoad();
};

void TestGracefulStop::stopsUnderLoad()
{
    ServerRig rig(false);
    int placed = 0;
    QTimer events;
    connect(&events, &QTimer::timeout, this, [&] {
        PanelEvent alarm;
        alarm.code = 3;
        alarm.zone = 1 + placed++ % 8;
        alarm.part = 1;
        rig.panel.model().pushEvent(alarm);
    });
    // The settings and the panel for every start after.
    QVERIFY(rig.start());
    QVERIFY(rig.stop());
    QList<qint64> stopMs;
    for (int run = 0; run < starts; ++run) {
        QVERIFY(rig.app.start());
        // The client that reads nothing and the one that reads slowly on one
        // channel; on the other the one that leaves as the signal comes, with
        // replies still waiting for it; by turns.
        const bool localBehind = run % 2 == 0;
        LocalCanalClient localStaller;
        TcpCanalClient tcpStaller;
        LocalCanalClient localSlow;
        TcpCanalClient tcpSlow;
        LocalCanalClient localLeaving;
        TcpCanalClient tcpLeaving;
        QVERIFY(localBehind ? arrange(rig, localStaller, localSlow, tcpLeaving)
                            : arrange(rig, tcpStaller, tcpSlow, localLeaving));

        const int storedBefore = rig.storedRecords().size();
        events.start(25);
        QVERIFY(rig.app.waitFor([&] { return pushedEvents(rig.local.pendingFrames()).size() >= 3; },
                                rig.bound));
        QElapsedTimer stopping;
        stopping.start();
        rig.app.sendSignal(SIGTERM);
        for (TcpCanalClient *client : {&rig.tcp, &tcpStaller, &tcpSlow})
            client->keepSending(0);
        localLeaving.disconnectFromServer();
        tcpLeaving.disconnectFromServer();
        // The readers read on while the server stops; a server that hangs
        // leaves its threads' stacks in the output.
        QVERIFY(rig.app.waitFor([&] { return !rig.app.isRunning(); }, stopBoundMs) ||
                rig.app.waitForExit(0));
        stopMs.append(stopping.elapsed());
        // What the panel still holds would be read at the next start, before
        // the readers are there.
        events.stop();
        rig.panel.model().clearEvents();
        QCOMPARE(rig.app.exitStatus(), 0);
        QVERIFY2(!rig.app.hasFaultReport(), qPrintable(rig.app.standardError()));

        const QList<EventC2000PP> stored = rig.storedRecords();
        QVERIFY(stored.size() > storedBefore);
        const qint32 last = stored.size() - 1;
        const QByteArray record = stored.last().toByteArray();
        QVERIFY(rig.local.waitForDisconnected());
        QVERIFY(rig.tcp.waitForDisconnected());
        QCOMPARE(pushedEvents(rig.local.pendingFrames()).value(last), record);
        QCOMPARE(pushedEvents(rig.tcp.pendingPlain()).value(last), record);
    }
    qint64 total = 0;
    for (const qint64 ms : qAsConst(stopMs))
        total += ms;
    qInfo("%d stops, %lld ms per stop on average, %lld ms the longest", int(stopMs.size()),
          total / stopMs.size(), *std::max_element(stopMs.cbegin(), stopMs.cend()));
}

QTEST_GUILESS_MAIN(TestGracefulStop)
#include "tst_gracefulstop.moc"
