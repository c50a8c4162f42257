// MQTT benchmark: the real server binary beside the simulated panel over
// loopback Modbus TCP, publishing to a mosquitto broker on loopback, watched
// by mosquitto's own subscriber.
//
// It measures
// - a zone state change at the panel (with the event that announces it) to
//   the retained publication's arrival at the subscriber, beside the panel
//   link's own round trip (request to reply, and request to next request
//   while the server polls);
// - the server's resident memory over many broker restarts (1,000 unless a
//   number is given as the first argument): each time the server must notice
//   the loss, connect again and publish its whole picture again.
// Timing never fails a run; the figures are printed for comparison.

#include "bench/BenchLoop.h"
#include "core/Paths.h"
#include "panel/model/ConfigC2000PP.h"
#include "settings/MqttSettings.h"
#include "tests/support/FreePort.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MosquittoSubscriber.h"
#include "tests/support/system/AppRunner.h"
#include "tools/panelsim/PanelEvent.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <vector>

namespace {

using BenchLoop::figures;
using BenchLoop::print;
using BenchLoop::spinUntil;

// Every wait in the bench gives up after this many milliseconds, so a server or broker that never
// answers stalls a step for at most twenty seconds.
constexpr int bound = 20000;
// Upper limit on the state changes timed; the run takes fewer if five in a row or in total go
// unseen.
constexpr int latencySamples = 200;
constexpr int defaultRestarts = 1000;
// Written into the server's MQTT settings and matched in the broker's log, so the publication
// count covers only this server's publishes.
const QString clientId = QStringLiteral("zelvan");

// Calls must go start, then the measurements, then stop; all of them share the one broker, panel,
// server and subscriber, and each later step relies on what start set up.
class MqttBench {
public:
    bool start();
    void linkRoundTrip();
    void stateLatency();
    void brokerRestarts(int restarts);
    void stop();

private:
    // Writes the link settings, MQTT settings pointing at the broker's port, and the panel's own
    // configuration into the server's base directory; the broker must already exist, and the first
    // failing write stops the rest.
    bool writeSettings(quint16 tcpPort);
    // The server's publications the broker took since it started.
    int publications() const { return broker->log().count("Received PUBLISH from " + clientId); }
    // Relies on the broker's log starting over with each broker start, so the count after a
    // restart is compared against one whole picture.
    bool republished(int whole);
    int settledPublications();
    QList<quint16> shownZones();

    // Members are destroyed in reverse order, so this directory outlives the broker that keeps its
    // files in it.
    QTemporaryDir brokerDir;
    std::unique_ptr<MosquittoBroker> broker;
    PanelSimulator panel;
    AppRunner app;
    std::unique_ptr<MosquittoSubscriber> subscriber;
};

bool MqttBench::writeSettings(quint16 tcpPort)
{
    MqttSettings settings;
    settings.on = true;
    settings.port = qint16(broker->port());
    settings.clientId = clientId;
    ConfigC2000PP configuration = panel.model().configuration();
    return app.writeLinkSettings(panel.tcpPort(), tcpPort) &&
           app.writeFile(Paths::mqtt, settings.toBytes()) &&
           configuration.save(app.baseDir() + Paths::configPP);
}

bool MqttBench::start()
{
    broker = std::make_unique<MosquittoBroker>(brokerDir.path());
    if (!panel.listenTcp() || !broker->start()) {
        print("simulator or broker did not start");
        return false;
    }
    if (!writeSettings(FreePort::tcp()) || !app.start()) {
        print("server did not start");
        return false;
    }
    // Subscribed only after the server runs; retained publications still reach it because the
    // broker hands them to each new subscription.
    subscriber = std::make_unique<MosquittoSubscriber>(broker->port(), "pp/zone/state/#");
    if (!subscriber->start()) {
        print("mosquitto_sub did not subscribe");
        return false;
    }
    // Up once the panel's zones are read and the picture published.
    const bool up = spinUntil(
        [&] {
            // Ready needs all three within the bound: more than 100 requests seen at the panel, at
            // least one publication taken by the broker, and one message at the subscriber.
            return panel.log().total() > 100 && publications() > 0 &&
                   !subscriber->messages().isEmpty();
        },
        bound);
    print(QStringLiteral("server pid %1, broker on port %2, %3")
              .arg(app.pid())
              .arg(broker->port())
              .arg(up ? "publishing" : "NOT PUBLISHING"));
    return up;
}

void MqttBench::linkRoundTrip()
{
    panel.log().clear();
    // The predicate never holds, so this just runs the event loop for one full second while the
    // server polls, and the figures cover only that window.
    spinUntil([] { return false; }, 1000);
    const auto entries = panel.log().entries();
    std::vector<double> replies;
    std::vector<double> gaps;
    for (int i = 0; i < entries.size(); ++i) {
        // A negative reply time means no reply was recorded; such a request gives no reply figure
        // but still counts for the gaps, e.g. requests received at 0 and 3,000,000 ns give a 3 ms
        // gap.
        if (entries.at(i).repliedNs >= 0)
            replies.push_back(double(entries.at(i).repliedNs - entries.at(i).receivedNs) / 1e6);
        if (i > 0)
            gaps.push_back(double(entries.at(i).receivedNs - entries.at(i - 1).receivedNs) / 1e6);
    }
    print("panel link (Modbus TCP) request -> reply at the panel: " + figures(replies));
    print("panel link request -> next request while polling: " + figures(gaps));
}

QList<quint16> MqttBench::shownZones()
{
    // At most the first eight zones; mid returns fewer if the list is shorter.
    return panel.model().configuration().shList.mid(0, 8);
}

void MqttBench::stateLatency()
{
    const QList<quint16> zones = shownZones();
    std::vector<double> samples;
    int missed = 0;
    for (int i = 0; !zones.isEmpty() && i < latencySamples && missed < 5; ++i) {
        // Cycles through the zones: with eight zones, sample 8 returns to the first.
        const quint16 zone = zones.at(i % zones.size());
        // Picks whichever of the two values differs from the register's high byte, so every sample
        // is a real change.
        const quint8 state = panel.model().zoneRegister(zone) >> 8 == 24 ? 109 : 24;
        const QString topic = QStringLiteral("pp/zone/state/%1").arg(zone);
        // Both are taken before the change so only later messages count, and the start is read on
        // the subscriber's clock, the same one that stamps arrivals.
        const int from = subscriber->messages().size();
        const qint64 startNs = subscriber->elapsedNs();
        panel.model().setZoneState(zone, state);
        PanelEvent event;
        event.code = 44;
        event.zone = zone;
        panel.model().pushEvent(event);
        MosquittoSubscriber::Message arrived;
        const bool got = spinUntil(
            [&] {
                const QList<MosquittoSubscriber::Message> all = subscriber->messages();
                for (int m = from; m < all.size(); ++m) {
                    // Matching the payload as well keeps an older message for the same zone with
                    // the other state from being taken.
                    if (all.at(m).topic == topic && all.at(m).payload == QString::number(state)) {
                        arrived = all.at(m);
                        return true;
                    }
                }
                return false;
            },
            5000);
        if (!got) {
            ++missed;
            continue;
        }
        samples.push_back(double(arrived.receivedNs - startNs) / 1e6);
    }
    print(QStringLiteral("zone state change at the panel (with its event) -> publication at "
                         "mosquitto_sub, %1 zones: %2%3")
              .arg(zones.size())
              .arg(figures(samples))
              .arg(missed ? QStringLiteral(", %1 missed").arg(missed) : QString()));
}

bool MqttBench::republished(int whole)
{
    return spinUntil([&] { return publications() >= whole; }, bound);
}

// The count once it has not moved for half a second.
int MqttBench::settledPublications()
{
    // Any change of the count restarts the timer; after half a second without change, or once the
    // bound runs out, the last count is returned either way.
    int count = publications();
    QElapsedTimer still;
    still.start();
    spinUntil(
        [&] {
            const int now = publications();
            if (now != count) {
                count = now;
                still.restart();
            }
            return still.elapsed() >= 500;
        },
        bound);
    return count;
}

void MqttBench::brokerRestarts(int restarts)
{
    // The whole picture, as a connection to a fresh broker publishes it.
    broker->stop();
    if (!broker->start())
        return;
    spinUntil([&] { return publications() > 0; }, bound);
    const int whole = settledPublications();
    print(QStringLiteral("a whole picture is %1 publications").arg(whole));
    const qint64 first = app.memoryKiB("VmRSS");
    print(QStringLiteral("server VmRSS before the restarts: %1 kB").arg(first));
    std::vector<double> reconnects;
    qint64 afterTen = -1;
    int failed = 0;
    for (int i = 1; i <= restarts && failed < 5; ++i) {
        broker->stop();
        QElapsedTimer back;
        back.start();
        // The timer starts before the broker does, so each figure includes broker startup, the
        // server noticing the loss, reconnecting and publishing again.
        if (!broker->start() || !republished(whole)) {
            ++failed;
            print(QStringLiteral("restart %1: no whole picture within %2 ms").arg(i).arg(bound));
            continue;
        }
        reconnects.push_back(BenchLoop::msSince(back));
        // The tenth restart is the baseline for growth; if that restart fails the baseline stays
        // -1 and the final difference prints as 0.
        if (i == 10)
            afterTen = app.memoryKiB("VmRSS");
        if (i % 100 == 0 || i == restarts)
            print(QStringLiteral("after %1 restarts: VmRSS %2 kB")
                      .arg(i)
                      .arg(app.memoryKiB("VmRSS")));
    }
    const qint64 last = app.memoryKiB("VmRSS");
    print(QStringLiteral("broker back -> whole picture published again: ") + figures(reconnects));
    print(QStringLiteral("server VmRSS: %1 kB before, %2 kB after 10 restarts, %3 kB at the end "
                         "(%4 kB since the tenth)")
              .arg(first)
              .arg(afterTen)
              .arg(last)
              .arg(afterTen >= 0 ? last - afterTen : 0));
}

void MqttBench::stop()
{
    // SIGTERM, then up to the bound for the exit, with the exit status and any fault report
    // printed.
    app.sendSignal(SIGTERM);
    const bool exited = app.waitForExit(bound);
    print(QStringLiteral("server stopped: %1, exit status %2, fault report %3")
              .arg(exited ? "yes" : "no")
              .arg(app.exitStatus())
              .arg(app.hasFaultReport() ? "YES" : "none"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // A non-numeric argument gives 0 and qMax turns a negative one into 0; with zero restarts only
    // the first whole picture and the memory before are measured.
    const int restarts = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : defaultRestarts;
    MqttBench bench;
    if (!bench.start())
        return 1;
    bench.linkRoundTrip();
    bench.stateLatency();
    bench.brokerRestarts(qMax(0, restarts));
    bench.stop();
    return 0;
}
