// Monitoring benchmark: the real server binary beside the simulated panel over
// loopback Modbus TCP (no line delay), watched by monitoring clients.
//
// It measures
// - a panel event to push 12 at a local client, and a zone state change to
//   push 15, beside the round trip of a plain request on the same socket and
//   the gap between the server's successive panel requests;
// - event history download (request 10) in records per second over the local
//   socket and over the sealed TCP channel, beside reading the store directly,
//   and ADC and counter history downloads (requests 27 and 31);
// - 1, 8 and 16 local clients during a burst of 1,000 panel events: whether
//   every client got every event once and in order, and the server's peak
//   memory;
// - the road of an event: from the panel's reply with the record to push 12
//   at a local client and to the acknowledgement reaching the panel, on a
//   quiet disk and while another process writes and syncs a large file on
//   the same disk;
// - a burst of 200 events on a line modelled at 115200 baud: the rate at
//   which the panel sees them acknowledged, beside a reference client that
//   does only what the protocol needs for each event (the record, the
//   acknowledgement, the zone read the event implies) on the same line.
// Timing never fails a run; the figures are printed for comparison.

#include "bench/BenchLoop.h"
#include "core/Paths.h"
#include "core/SimpleFileDB.h"
#include "panel/link/C2000PPRegisters.h"
#include "panel/model/ConfigC2000PP.h"
#include "tests/support/FreePort.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/canal/TcpCanalClient.h"
#include "tests/support/system/AppRunner.h"
#include "tools/panelsim/PanelEvent.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QModbusTcpClient>
#include <QProcess>
#include <QSettings>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {
using BenchLoop::figures;
using BenchLoop::msSince;
using BenchLoop::print;
using BenchLoop::spinUntil;

// Default timeout in milliseconds, 20 s, for starting the server, connecting clients and waiting
// for a reply when no other bound is given.
constexpr int bound = 20000;
// Every monitoring request, reply and push in this benchmark goes over this canal, and each local
// client subscribes to it alone.
constexpr quint8 monitoringCanal = 2;
// Request 8 and its reply 9 carry no records: they serve as the plain round trip and as proof that
// a fresh subscription is live.
constexpr qint8 getEventCount = 8;
constexpr qint8 eventCount = 9;
constexpr qint8 getEvents = 10;
constexpr qint8 eventsReply = 11;
constexpr qint8 eventPush = 12;
constexpr qint8 zoneStatePush = 15;
// Size of each event record in the prefilled store and in every reply 11 and push 12; recordsIn
// and pushedIndex reject records of any other size.
constexpr int recordBytes = 16;
// With 255 records per request, a full download of this store takes 393 requests: 392 × 255 =
// 99,960, plus one for the last 40.
constexpr int storedRecords = 100000;
constexpr int latencySamples = 200;
constexpr int burstEvents = 1000;
constexpr quint8 recordsPerRequest = 255;
// Events timed per eventRoad run; the run ends early at the first event that is not pushed or
// acknowledged.
constexpr int roadSamples = 200;
constexpr int ackBurstEvents = 200;
// Line speed that the simulator models in ackBurst and referenceBurst; both runs get the same
// timing so their rates can be compared.
constexpr quint32 burstBaud = 115200;

// A per-zone history file and its count and range requests.
struct HistoryKind {
    // Label used only in the printed line.
    const char *name;
    // Path relative to the server's base directory, with %1 filled by the zone number padded to
    // three digits, so zone 1 gives 001.
    const char *path;
    int recordBytes;
    // Request and reply codes in pairs: getCount is answered by count, and getRecords by records.
    qint8 getCount;
    qint8 count;
    qint8 getRecords;
    qint8 records;
};
// The only zone that gets prefilled ADC and counter histories and whose histories historyOf
// downloads.
constexpr quint16 historyZone = 1;
constexpr HistoryKind adcHistory{"ADC", Paths::adcHistory, 6, 25, 26, 27, 28};
constexpr HistoryKind counterHistory{"counter", Paths::counterHistory, 12, 29, 30, 31, 32};

// Builds a store image: one header byte holding the record size, then storedRecords records of
// that size. Each record begins with 44 and the low 16 bits of its index, low byte first, and is
// zero after that. Record 300 is 44, 0x2C, 0x01, 0, … The size must be at least 3; the sizes used
// here are 16, 6 and 12.
QByteArray prefilledStore(int size)
{
    QByteArray data(1, char(size));
    // Reserving the full size first avoids reallocating as 100,000 records are appended one at a
    // time.
    data.reserve(1 + storedRecords * size);
    for (int i = 0; i < storedRecords; ++i) {
        QByteArray record(size, '\0');
        record[0] = char(44);
        record[1] = char(i & 0xFF);
        record[2] = char((i >> 8) & 0xFF);
        data += record;
    }
    return data;
}

// Runs the event loop until the condition holds or the bound passes; wakes on
// every byte the socket receives, so the figure is not rounded to a poll step.
bool waitOn(QIODevice &socket, const std::function<bool()> &condition, int timeoutMs = bound)
{
    // Checked before entering the loop, because bytes already buffered raise no further readyRead
    // and the loop would otherwise sit until the timeout.
    if (condition())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The condition is checked again only when bytes arrive, so a condition that becomes true
    // without socket traffic is seen only at the timeout.
    QObject::connect(&socket, &QIODevice::readyRead, &loop, [&] {
        if (condition())
            loop.quit();
    });
    timer.start(timeoutMs);
    loop.exec();
    // Evaluated once more so that a condition met just as the timer fired still counts as success.
    return condition();
}

// Only looks at the pending frames; nothing is consumed. A frame matches if it is on the
// monitoring canal and the first byte of its payload is the code.
bool hasMessage(const QList<LocalCanalClient::Frame> &frames, qint8 code)
{
    return std::any_of(frames.begin(), frames.end(), [code](const LocalCanalClient::Frame &f) {
        return f.canal == monitoringCanal && !f.payload.isEmpty() && qint8(f.payload[0]) == code;
    });
}

// Waits until a matching frame is pending, then takes it with a zero wait. Frames with other codes
// stay queued for later callers or for drain.
bool waitMessage(LocalCanalClient &client, qint8 code, QByteArray &payload, int timeoutMs = bound)
{
    if (!waitOn(
            client.socket(), [&] { return hasMessage(client.pendingFrames(), code); }, timeoutMs))
        return false;
    return client.waitForMessage(monitoringCanal, code, payload, 0);
}

// Any frame on the monitoring canal ends the wait, push or reply alike; callers that want a
// particular reply check its first byte and wait again.
bool waitSealed(TcpCanalClient &client, QByteArray &plain)
{
    const auto arrived = [&] {
        const auto frames = client.pendingFrames();
        return std::any_of(frames.begin(), frames.end(), [](const TcpCanalClient::Frame &f) {
            return f.canal == monitoringCanal;
        });
    };
    if (!waitOn(client.socket(), arrived))
        return false;
    return client.waitForSealed(monitoringCanal, plain, 0);
}

// VmHWM is the process's peak resident memory. A negative result from memoryKiB is printed as
// unknown.
QString peakMemory(const AppRunner &app)
{
    const qint64 kib = app.memoryKiB("VmHWM");
    return kib < 0 ? QStringLiteral("unknown") : QStringLiteral("%1 kB").arg(kib);
}

// Index of a push 12, or -1 when it is not one.
qint32 pushedIndex(const QByteArray &payload)
{
    // -1 stands for a payload that does not parse, is not a push 12, or carries a record that is
    // not 16 bytes; burst's order check then fails for that client.
    qint8 code = 0;
    qint32 index = -1;
    QByteArray record;
    if (!LocalCanalClient::readMessage(payload, code, index, record) || code != eventPush ||
        record.size() != recordBytes)
        return -1;
    return index;
}

// Records in a reply 11 (or 0 when it is not one).
int recordsIn(const QByteArray &payload)
{
    // The stream version has to match the one LocalCanalClient uses, or the records misparse.
    // Counting stops at the first malformed or wrong-sized record, so only the leading run of good
    // records is counted.
    QDataStream in(payload);
    in.setVersion(LocalCanalClient::streamVersion);
    qint8 code = 0;
    in >> code;
    if (code != eventsReply)
        return 0;
    int records = 0;
    while (!in.atEnd()) {
        qint32 index = 0;
        QByteArray record;
        in >> index >> record;
        if (in.status() != QDataStream::Ok || record.size() != recordBytes)
            break;
        ++records;
    }
    return records;
}

namespace Reg = C2000PPRegisters;

// Takes the samples by value, so sorting leaves the caller's vector untouched; each figure has
// three decimals.
QString percentiles(std::vector<double> samples)
{
    if (samples.empty())
        return QStringLiteral("no samples");
    std::sort(samples.begin(), samples.end());
    return QStringLiteral("p50 %1 ms, p99 %2 ms, max %3 ms (n=%4)")
        .arg(BenchLoop::quantile(samples, 0.5), 0, 'f', 3)
        .arg(BenchLoop::quantile(samples, 0.99), 0, 'f', 3)
        .arg(samples.back(), 0, 'f', 3)
        .arg(samples.size());
}

// Another process writing and syncing a large file on the server's disk:
// dd with every block synced, 64 MiB a run over the same file, started again
// until the load ends; the file goes with it.
class DiskLoad {
public:
    // Restarts dd every time it finishes while running is set, throws away its stderr, and starts
    // the first run from the constructor.
    explicit DiskLoad(const QString &dir) : path(dir + "/disk-load.bin")
    {
        QObject::connect(&dd, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &dd,
                         [this] {
                             if (running)
                                 run();
                         });
        dd.setStandardErrorFile(QProcess::nullDevice());
        run();
    }
    // running is cleared before the kill, so the finished handler that the kill triggers does not
    // start another run; the file is removed only after dd has exited or 5 s have passed.
    ~DiskLoad()
    {
        running = false;
        dd.kill();
        dd.waitForFinished(5000);
        QFile::remove(path);
    }
    // Copying is deleted because the finished handler captures this.
    DiskLoad(const DiskLoad &) = delete;
    DiskLoad &operator=(const DiskLoad &) = delete;

private:
    // 256 blocks of 256 KiB is 64 MiB per run. oflag=dsync syncs every block, and conv=notrunc
    // rewrites the same file each time instead of truncating it first.
    void run()
    {
        dd.start(QStringLiteral("dd"),
                 {QStringLiteral("if=/dev/zero"), "of=" + path, QStringLiteral("bs=256k"),
                  QStringLiteral("count=256"), QStringLiteral("oflag=dsync"),
                  QStringLiteral("conv=notrunc")});
    }

    const QString path;
    QProcess dd;
    bool running = true;
};

// With zone set, zones cycle from 1 to 8 (i = 9 gives zone 2); without it the event has no zone,
// so neither client reads a zone after acknowledging it.
PanelEvent burstEvent(int i, bool zone)
{
    PanelEvent event;
    event.code = 44;
    if (zone)
        event.zone = 1 + i % 8;
    event.part = 1;
    return event;
}

// Does for each event what the panel protocol needs and nothing else: the
// record, its acknowledgement, and the zone state read the event implies;
// the unread count only when the panel's log looks empty.
class ReferenceClient {
public:
    // Points a Modbus TCP client at the simulator's loopback port. Each request fails after 2 s,
    // which sets failed and ends drain.
    ReferenceClient(PanelSimulator &panel) : panel(panel)
    {
        client.setConnectionParameter(QModbusDevice::NetworkAddressParameter,
                                      QStringLiteral("127.0.0.1"));
        client.setConnectionParameter(QModbusDevice::NetworkPortParameter, panel.tcpPort());
        client.setTimeout(2000);
    }

    bool connectToPanel()
    {
        client.connectDevice();
        return spinUntil([this] { return client.state() == QModbusDevice::ConnectedState; }, bound);
    }
    // Events acknowledged until `events` were, or the time is up.
    int drain(int events, int timeoutMs)
    {
        readCount();
        spinUntil([&] { return acknowledged >= events || failed; }, timeoutMs);
        return acknowledged;
    }

private:
    using Then = std::function<void(const QModbusDataUnit &)>;

    // Keeps exactly one request outstanding. A request that could not be sent (null reply) or a
    // reply with an error sets failed and breaks the chain; otherwise the continuation gets the
    // result.
    void send(QModbusReply *reply, const Then &then)
    {
        if (!reply) {
            failed = true;
            return;
        }
        QObject::connect(reply, &QModbusReply::finished, reply, [this, reply, then] {
            reply->deleteLater();
            if (reply->error() != QModbusDevice::NoError) {
                failed = true;
                return;
            }
            then(reply->result());
        });
    }
    void readCount()
    {
        send(client.sendReadRequest(
                 QModbusDataUnit(QModbusDataUnit::HoldingRegisters, Reg::unreadCount, 1),
                 panel.unit()),
             [this](const QModbusDataUnit &unit) {
                 // An empty result counts as zero unread. next then reads the count again, so the
                 // client keeps polling until events appear.
                 unread = unit.valueCount() > 0 ? unit.value(0) : 0;
                 next();
             });
    }
    // The count is read again only when the local tally reaches zero, not after every record.
    void next()
    {
        if (unread > 0)
            readRecord();
        else
            readCount();
    }
    void readRecord()
    {
        // Reads the whole record in one request; its length in registers comes from the
        // simulator's model.
        send(client.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters,
                                                    Reg::eventRecord,
                                                    quint16(panel.model().eventRegisters())),
                                    panel.unit()),
             [this](const QModbusDataUnit &unit) { acknowledge(unit); });
    }
    void acknowledge(const QModbusDataUnit &record)
    {
        // Walks the tagged fields from register 2. Each tag register has the tag in its high byte
        // and the data length in bytes in its low byte, so with length 2 the step is 2/2 + 1 = 2:
        // the tag register plus one data register. The register after a zone tag holds the zone;
        // if there are several zone tags, the last one wins.
        int zone = 0;
        for (int at = 2; at + 1 < int(record.valueCount());
             at += (record.value(at) & 0xFF) / 2 + 1) {
            if (record.value(at) >> 8 == PanelEvent::tagZone)
                zone = record.value(at + 1);
        }
        // Acknowledges by writing the record's first register back to the acknowledge register.
        const QModbusDataUnit ack(QModbusDataUnit::HoldingRegisters, Reg::acknowledge,
                                  QVector<quint16>{record.value(0)});
        send(client.sendWriteRequest(ack, panel.unit()), [this, zone](const QModbusDataUnit &) {
            // Counted as soon as the write is answered, before the zone read, so drain can return
            // with one zone read still outstanding.
            ++acknowledged;
            --unread;
            if (zone == 0) {
                next();
                return;
            }
            // The zone state read that the event implies comes before the next record or count
            // request.
            send(client.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters,
                                                        quint16(Reg::zoneBase + zone), 1),
                                        panel.unit()),
                 [this](const QModbusDataUnit &) { next(); });
        });
    }

    PanelSimulator &panel;
    QModbusTcpClient client;
    // The local tally from the last count read, lowered by each acknowledgement.
    int unread = 0;
    int acknowledged = 0;
    bool failed = false;
};

// start must succeed before any measurement. watcher is the single local client that most
// measurements read, and burst discards it, so every method that uses watcher has to run before
// burst; stop does not need it.
class MonitoringBench {
public:
    bool start();
    void stop();
    void linkRoundTrip();
    void panelRoundTrip();
    void eventLatency();
    void historyOf(const HistoryKind &kind);
    void zoneStateLatency();
    void localHistory();
    void tcpHistory();
    void directHistory();
    void burst(int clients);
    void eventRoad(bool diskLoaded);
    double ackBurst(bool zones);
    double referenceBurst(bool zones);
    void printMix(qint64 since, int events);
    void printMemory(const QString &when)
    {
        print("server VmHWM " + when + ": " + peakMemory(app));
    }

private:
    std::unique_ptr<LocalCanalClient> connectLocal();
    QList<quint16> configuredZones();
    void drain(LocalCanalClient &client);

    // The simulator answers inside this process, so its log timestamps and the benchmark share one
    // monotonic clock.
    PanelSimulator panel;
    AppRunner app;
    // Free port chosen here for the server's TCP canal; tcpHistory connects to it later.
    quint16 tcpPort = 0;
    std::unique_ptr<LocalCanalClient> watcher;
};

bool MonitoringBench::start()
{
    if (!panel.listenTcp()) {
        print("simulator: " + panel.errorString());
        return false;
    }
    // Written into the server's link settings next to the simulator's port.
    tcpPort = FreePort::tcp();
    const QString base = app.baseDir();
    // Failing to write settings is only printed; start goes on and fails later if the server
    // cannot reach the panel.
    if (!app.writeLinkSettings(panel.tcpPort(), tcpPort) ||
        !app.writeFile("/Events/C2000PP.bin", prefilledStore(recordBytes)))
        print("settings could not be written for the server");
    // Fills the ADC and counter history files of zone 1 with 100,000 records of their own sizes.
    for (const HistoryKind &kind : {adcHistory, counterHistory})
        app.writeFile(QString::fromLatin1(kind.path).arg(historyZone, 3, 10, QLatin1Char('0')),
                      prefilledStore(kind.recordBytes));
    // The server polls the zone states of the zones its stored configuration
    // names: give it the panel's own.
    ConfigC2000PP configuration = panel.model().configuration();
    if (!configuration.save(base + Paths::configPP))
        print("panel configuration could not be stored for the server");
    // Another build of the server, to compare with.
    const QString server = qEnvironmentVariable("ZELVAN_BENCH_SERVER");
    // The executable is replaced only if removing it and copying the other build both succeed;
    // otherwise only a message is printed.
    if (!server.isEmpty() &&
        !(QFile::remove(app.executable()) && QFile::copy(server, app.executable())))
        print("server " + server + " could not be copied");
    if (!app.start()) {
        print("server did not start");
        return false;
    }
    watcher = connectLocal();
    if (!watcher) {
        print("no local connection to the server");
        return false;
    }
    // The link is up once the panel's event register is being polled.
    const bool polled = app.waitFor(
        [&] {
            const auto entries = panel.log().entries();
            return std::any_of(entries.begin(), entries.end(), [](const RequestLog::Entry &e) {
                return e.address == PanelEvent::recordAddress || e.address == 46144;
            });
        },
        bound);
    print(
        QStringLiteral("server pid %1, panel link %2").arg(app.pid()).arg(polled ? "up" : "DOWN"));
    return polled;
}

// Retries the connection, 200 ms per attempt, until bound. Returns null if it never connects or
// reply 9 never arrives.
std::unique_ptr<LocalCanalClient> MonitoringBench::connectLocal()
{
    auto client = std::make_unique<LocalCanalClient>();
    if (!app.waitFor([&] { return client->connectToServer(app.localServerName(), 200); }, bound))
        return nullptr;
    client->subscribe({monitoringCanal});
    // A reply proves the subscription is in place before anything is measured.
    client->sendMessage(monitoringCanal, getEventCount);
    QByteArray reply;
    if (!waitMessage(*client, eventCount, reply))
        return nullptr;
    // Pushes queued before the reply are discarded, so measurements start with an empty queue.
    drain(*client);
    return client;
}

// Takes every pending frame on the monitoring canal with a zero wait, so it never blocks.
void MonitoringBench::drain(LocalCanalClient &client)
{
    QByteArray payload;
    while (client.waitForFrame(monitoringCanal, payload, 0)) {
    }
}

// Sends SIGTERM and waits up to bound for the exit; the exit status and whether a fault report
// exists are only printed.
void MonitoringBench::stop()
{
    printMemory("at the end");
    app.sendSignal(SIGTERM);
    const bool exited = app.waitForExit(bound);
    print(QStringLiteral("server stopped: %1, exit status %2, fault report %3")
              .arg(exited ? "yes" : "no")
              .arg(app.exitStatus())
              .arg(app.hasFaultReport() ? "YES" : "none"));
}

// Timed on this process's clock from the send until reply 9 is taken. The loop stops at the first
// missing reply, so n may be less than 200.
void MonitoringBench::linkRoundTrip()
{
    std::vector<double> samples;
    QByteArray reply;
    for (int i = 0; i < latencySamples; ++i) {
        QElapsedTimer timer;
        timer.start();
        watcher->sendMessage(monitoringCanal, getEventCount);
        if (!waitMessage(*watcher, eventCount, reply))
            break;
        samples.push_back(msSince(timer));
    }
    print("local socket round trip (request 8 -> reply 9): " + figures(samples));
}

// The gap between successive requests at the panel while the server only
// polls: one whole Modbus transaction on this link, host side included.
void MonitoringBench::panelRoundTrip()
{
    panel.log().clear();
    spinUntil([] { return false; }, 500);
    const auto entries = panel.log().entries();
    std::vector<double> samples;
    for (int i = 1; i < entries.size(); ++i)
        samples.push_back(double(entries.at(i).receivedNs - entries.at(i - 1).receivedNs) / 1e6);
    print("panel link (Modbus TCP) request to next request while polling: " + figures(samples));
}

// Timed from pushEvent, so each sample also includes the wait until the server's next poll finds
// the event.
void MonitoringBench::eventLatency()
{
    drain(*watcher);
    std::vector<double> samples;
    QByteArray payload;
    for (int i = 0; i < latencySamples; ++i) {
        PanelEvent event;
        event.code = 44;
        event.zone = 1 + i % 8;
        event.part = 1;
        QElapsedTimer timer;
        timer.start();
        panel.model().pushEvent(event);
        if (!waitMessage(*watcher, eventPush, payload))
            break;
        samples.push_back(msSince(timer));
    }
    print("panel event -> push 12 at a local client: " + figures(samples));
}

// The first zones the panel's configuration names, at most eight.
QList<quint16> MonitoringBench::configuredZones()
{
    // Bit z-1 set means zone z is configured; zones are taken in ascending order.
    const QBitArray &bits = panel.model().configuration().shBits;
    QList<quint16> zones;
    for (int z = 1; z <= bits.size() && zones.size() < 8; ++z) {
        if (bits.testBit(z - 1))
            zones << quint16(z);
    }
    return zones;
}

void MonitoringBench::zoneStateLatency()
{
    drain(*watcher);
    const QList<quint16> zones = configuredZones();
    std::vector<double> samples;
    QByteArray payload;
    int missed = 0;
    // At most 100 samples. The loop gives up after three changes that are not pushed, and does not
    // run at all when no zone is configured.
    for (int i = 0; !zones.isEmpty() && i < latencySamples / 2 && missed < 3; ++i) {
        const quint16 zone = zones.at(i % zones.size());
        // The high byte of the zone register is the state here: 24 becomes 109 and anything else
        // becomes 24, so every sample is a real change.
        const quint8 state = panel.model().zoneRegister(zone) >> 8 == 24 ? 109 : 24;
        QElapsedTimer timer;
        timer.start();
        panel.model().setZoneState(zone, state);
        // The panel tells of a state change by an event on the zone; the
        // host then reads the zone's state.
        PanelEvent event;
        event.code = 44;
        event.zone = zone;
        panel.model().pushEvent(event);
        // A missed change records no sample, but it still uses up one of the 100 iterations.
        if (!waitMessage(*watcher, zoneStatePush, payload, 5000)) {
            ++missed;
            continue;
        }
        samples.push_back(msSince(timer));
    }
    print(QStringLiteral("zone state change (with its event) -> push 15 at a local client, "
                         "%1 configured zones: ")
              .arg(zones.size()) +
          figures(samples) +
          (missed ? QStringLiteral(", %1 changes not pushed within 5 s").arg(missed) : QString()));
}

void MonitoringBench::localHistory()
{
    QElapsedTimer timer;
    timer.start();
    int records = 0;
    QByteArray reply;
    // Downloads ranges 0–254, 255–509 and so on up to storedRecords, and stops at the first range
    // that gets no reply.
    for (qint32 first = 0; first < storedRecords; first += recordsPerRequest) {
        watcher->sendMessage(monitoringCanal, getEvents, first, qint8(recordsPerRequest));
        if (!waitMessage(*watcher, eventsReply, reply))
            break;
        records += recordsIn(reply);
    }
    const double seconds = msSince(timer) / 1000;
    print(QStringLiteral("event history over the local socket: %1 records in %2 s, %3 records/s")
              .arg(records)
              .arg(seconds, 0, 'f', 3)
              .arg(records / seconds, 0, 'f', 0));
}

void MonitoringBench::tcpHistory()
{
    TcpCanalClient client;
    if (!app.waitFor(
            [&] { return client.connectToServer(QHostAddress::LocalHost, tcpPort, {}, 200); },
            bound)) {
        print("no TCP connection to the server");
        return;
    }
    // The pass phrases come from the installation.ini in the server's base directory.
    QSettings installation(app.baseDir() + "/installation.ini", QSettings::IniFormat);
    installation.setIniCodec("UTF-8");
    client.setPassPhrases(installation.value("Login/DefaultPassPhrase1").toString(),
                          installation.value("Login/DefaultPassPhrase2").toString());
    if (!client.logIn()) {
        print("TCP login refused");
        return;
    }
    client.keepSending(1000);
    client.subscribe({monitoringCanal});
    QByteArray reply;
    // A request 8 answered over the channel shows it is live before the clock starts.
    client.sendSealed(monitoringCanal, TcpCanalClient::message(getEventCount));
    if (!waitSealed(client, reply)) {
        print("no reply over TCP");
        return;
    }
    QElapsedTimer timer;
    timer.start();
    int records = 0;
    for (qint32 first = 0; first < storedRecords; first += recordsPerRequest) {
        client.sendSealed(monitoringCanal,
                          TcpCanalClient::message(getEvents, first, qint8(recordsPerRequest)));
        // Pushes may come in between; only the reply counts.
        do {
            // If the wait fails, only the inner loop ends; the outer loop goes on to the next
            // range.
            if (!waitSealed(client, reply))
                break;
        } while (reply.isEmpty() || qint8(reply[0]) != eventsReply);
        records += recordsIn(reply);
    }
    const double seconds = msSince(timer) / 1000;
    print(QStringLiteral(
              "event history over the sealed TCP channel: %1 records in %2 s, %3 records/s")
              .arg(records)
              .arg(seconds, 0, 'f', 3)
              .arg(records / seconds, 0, 'f', 0));
    // Switched off before disconnecting.
    client.keepSending(0);
    client.disconnectFromServer();
}

void MonitoringBench::directHistory()
{
    SimpleFileDB store;
    // Opens the same event file the server is using, while the server runs, and refuses a file
    // whose header does not match 16-byte records; this gives the baseline without any socket.
    if (!store.openFile(app.baseDir() + "/Events/C2000PP.bin", recordBytes,
                        SimpleFileDB::OnHeaderMismatch::Refuse)) {
        print("event store could not be opened directly");
        return;
    }
    QElapsedTimer timer;
    timer.start();
    int records = 0;
    for (int i = 0; i < storedRecords; ++i)
        records += store.record(i).size() == recordBytes ? 1 : 0;
    const double seconds = msSince(timer) / 1000;
    print(QStringLiteral("event store read directly (SimpleFileDB::record): %1 records in %2 s, "
                         "%3 records/s")
              .arg(records)
              .arg(seconds, 0, 'f', 3)
              .arg(records / seconds, 0, 'f', 0));
}

void MonitoringBench::historyOf(const HistoryKind &kind)
{
    const QString label = QStringLiteral("%1 history of zone %2 over the local socket: ")
                              .arg(QLatin1String(kind.name))
                              .arg(historyZone);
    // The count reply carries code, zone and stored record count; only stored is used, as the
    // upper limit of the ranges.
    watcher->sendMessage(monitoringCanal, kind.getCount, qint16(historyZone));
    QByteArray reply;
    qint8 code = 0;
    qint16 zone = 0;
    qint32 stored = 0;
    if (!waitMessage(*watcher, kind.count, reply) ||
        !LocalCanalClient::readMessage(reply, code, zone, stored)) {
        print(label + "no count reply");
        return;
    }
    QElapsedTimer timer;
    timer.start();
    int records = 0;
    // Ranges of 255 from 0 to stored; for 100,000 stored that is 393 requests, each answered by a
    // reply with code and zone, then index/record pairs.
    for (qint32 first = 0; first < stored; first += recordsPerRequest) {
        watcher->sendMessage(monitoringCanal, kind.getRecords, qint16(historyZone), first,
                             qint8(recordsPerRequest));
        if (!waitMessage(*watcher, kind.records, reply))
            break;
        QDataStream in(reply);
        in.setVersion(LocalCanalClient::streamVersion);
        in >> code >> zone;
        while (!in.atEnd()) {
            qint32 index = 0;
            QByteArray record;
            in >> index >> record;
            if (in.status() != QDataStream::Ok || record.size() != kind.recordBytes)
                break;
            ++records;
        }
    }
    const double seconds = msSince(timer) / 1000;
    print(label + QStringLiteral("%1 of %2 records in %3 s, %4 records/s")
                      .arg(records)
                      .arg(stored)
                      .arg(seconds, 0, 'f', 3)
                      .arg(records / qMax(seconds, 1e-9), 0, 'f', 0));
}

void MonitoringBench::burst(int clients)
{
    // The server takes at most 16 local clients: the watcher makes room.
    if (watcher) {
        // The old watcher is dropped and the server gets 500 ms to notice, so all 16 burst clients
        // fit.
        watcher.reset();
        spinUntil([] { return false; }, 500);
    }
    std::vector<std::unique_ptr<LocalCanalClient>> watchers;
    for (int i = 0; i < clients; ++i) {
        auto client = connectLocal();
        if (!client) {
            print("a burst client could not connect");
            return;
        }
        watchers.push_back(std::move(client));
    }
    QElapsedTimer timer;
    timer.start();
    // All 1,000 events go into the simulator's log at once; the server reads them at its own pace.
    for (int i = 0; i < burstEvents; ++i) {
        PanelEvent event;
        event.code = 44;
        event.zone = 1 + i % 8;
        event.part = 1;
        panel.model().pushEvent(event);
    }
    std::vector<std::vector<qint32>> seen(clients);
    const auto everyoneDone = [&] {
        for (int c = 0; c < clients; ++c) {
            QByteArray payload;
            // Takes every queued push 12 from each client with a zero wait, appending its index or
            // -1.
            while (watchers[c]->waitForMessage(monitoringCanal, eventPush, payload, 0))
                seen[c].push_back(pushedIndex(payload));
        }
        return std::all_of(seen.begin(), seen.end(), [](const std::vector<qint32> &s) {
            return int(s.size()) >= burstEvents;
        });
    };
    // The time is read once every client has 1,000 pushes, or after 60 s.
    spinUntil(everyoneDone, 60000);
    const double seconds = msSince(timer) / 1000;
    // Stragglers or duplicates would show up in a short quiet time after.
    spinUntil([] { return false; }, 300);
    everyoneDone();

    bool allInOrder = true;
    QStringList counts;
    for (const auto &indices : seen) {
        // A client passes only with exactly 1,000 indices, a valid first one and each index one
        // more than the previous; 7, 8, 8, 9 fails because of the duplicate.
        bool inOrder = int(indices.size()) == burstEvents && indices.front() >= 0;
        for (size_t k = 1; inOrder && k < indices.size(); ++k)
            inOrder = indices[k] == indices[k - 1] + 1;
        allInOrder = allInOrder && inOrder;
        counts << QString::number(indices.size());
    }
    print(QStringLiteral("burst of %1 events, %2 local client(s): every client got every event "
                         "once, in order: %3; counts: %4; %5 s, %6 events/s; server VmHWM %7")
              .arg(burstEvents)
              .arg(clients)
              .arg(allInOrder ? "yes" : "NO")
              .arg(counts.join(' '))
              .arg(seconds, 0, 'f', 3)
              .arg(burstEvents / seconds, 0, 'f', 0)
              .arg(peakMemory(app)));
}
// From the panel's reply with the event record to push 12 at a local client
// and to the acknowledgement reaching the panel, on the panel's clock.
void MonitoringBench::eventRoad(bool diskLoaded)
{
    drain(*watcher);
    std::unique_ptr<DiskLoad> load;
    if (diskLoaded) {
        // The disk load gets 500 ms to start writing before the first event.
        load = std::make_unique<DiskLoad>(app.baseDir());
        spinUntil([] { return false; }, 500);
    }
    qint64 replied = -1;
    qint64 acked = -1;
    // Takes the reply time of the first event-record read, then the receive time of the first
    // acknowledge write after it; both are on the simulator's clock.
    const auto finished = QObject::connect(
        &panel.log(), &RequestLog::requestFinished, [&replied](const RequestLog::Entry &e) {
            if (e.function == 3 && e.address == Reg::eventRecord && replied < 0)
                replied = e.repliedNs;
        });
    const auto received = QObject::connect(
        &panel.log(), &RequestLog::requestReceived, [&](const RequestLog::Entry &e) {
            if (e.function == 6 && e.address == Reg::acknowledge && replied >= 0 && acked < 0)
                acked = e.receivedNs;
        });
    std::vector<double> toPush;
    std::vector<double> toAck;
    QByteArray payload;
    for (int i = 0; i < roadSamples; ++i) {
        // Both handlers record only the first match after this reset, so each sample belongs to
        // this event.
        replied = acked = -1;
        panel.model().pushEvent(burstEvent(i, true));
        if (!waitMessage(*watcher, eventPush, payload))
            break;
        // Read just after the push is taken, on the same clock as the log entries.
        const qint64 pushed = panel.log().nowNs();
        if (!spinUntil([&acked] { return acked >= 0; }, bound) || replied < 0)
            break;
        toPush.push_back(double(pushed - replied) / 1e6);
        toAck.push_back(double(acked - replied) / 1e6);
    }
    // Both handlers capture locals by reference, so they must be disconnected before the function
    // returns.
    QObject::disconnect(finished);
    QObject::disconnect(received);
    const QString disk = diskLoaded ? QStringLiteral("another process writing with dd oflag=dsync")
                                    : QStringLiteral("quiet disk");
    print("record reply -> push 12 at a local client, " + disk + ": " + percentiles(toPush));
    print("record reply -> acknowledgement at the panel, " + disk + ": " + percentiles(toAck));
}

// The panel's log filled with 200 events at once on a line modelled at
// burstBaud: acknowledged events per second, from the push to the last
// acknowledgement's reply.
double MonitoringBench::ackBurst(bool zones)
{
    panel.setWireTiming(WireTiming(burstBaud));
    // 500 ms with the new wire timing before the burst, so requests already in flight have
    // finished.
    spinUntil([] { return false; }, 500);
    int acks = 0;
    qint64 last = 0;
    const auto finished = QObject::connect(
        &panel.log(), &RequestLog::requestFinished, [&](const RequestLog::Entry &e) {
            if (e.function == 6 && e.address == Reg::acknowledge &&
                e.outcome == RequestLog::Outcome::Answered) {
                ++acks;
                last = e.repliedNs;
            }
        });
    // Start is taken before the events are pushed, so the rate covers the whole burst: 200
    // acknowledgements with the last reply 0.8 s after start give 250 events/s.
    const qint64 start = panel.log().nowNs();
    for (int i = 0; i < ackBurstEvents; ++i)
        panel.model().pushEvent(burstEvent(i, zones));
    spinUntil([&acks] { return acks >= ackBurstEvents; }, 120000);
    QObject::disconnect(finished);
    // The line timing is restored and the pushes the burst produced are drained, so the following
    // measurements start quiet.
    panel.setWireTiming(WireTiming());
    drain(*watcher);
    printMix(start, acks);
    return acks / qMax(1e-9, double(last - start) / 1e9);
}

// What the server asked of the panel during the burst, per event.
void MonitoringBench::printMix(qint64 since, int events)
{
    QMap<QString, int> kinds;
    for (const RequestLog::Entry &e : panel.log().entries()) {
        if (e.receivedNs < since)
            continue;
        // Zone reads are addresses zoneBase + 1 through zoneBase + 512; anything not matched
        // counts as other.
        const QString kind = e.address == Reg::eventRecord   ? QStringLiteral("record")
                             : e.address == Reg::acknowledge ? QStringLiteral("acknowledgement")
                             : e.address == Reg::unreadCount ? QStringLiteral("count")
                             : e.address > Reg::zoneBase && e.address <= Reg::zoneBase + 512
                                 ? QStringLiteral("zone read")
                                 : QStringLiteral("other");
        ++kinds[kind];
    }
    QStringList parts;
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.key()).arg(double(it.value()) / qMax(1, events), 0,
                                                           'f', 2);
    print("  requests per event: " + parts.join(QStringLiteral(", ")));
}

// The same burst for the reference client, with the server stopped.
double MonitoringBench::referenceBurst(bool zones)
{
    // Events left over from the server's runs are cleared so the reference client starts with an
    // empty log.
    panel.model().clearEvents();
    panel.setWireTiming(WireTiming(burstBaud));
    ReferenceClient client(panel);
    if (!client.connectToPanel())
        return 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < ackBurstEvents; ++i)
        panel.model().pushEvent(burstEvent(i, zones));
    const int acks = client.drain(ackBurstEvents, 120000);
    // Timed from before the push until drain returns, on this process's clock; 0 if the client
    // could not connect.
    const double rate = acks / qMax(1e-9, msSince(timer) / 1000);
    panel.setWireTiming(WireTiming());
    return rate;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    MonitoringBench bench;
    if (!bench.start()) {
        // stop still runs after a failed start, so the server is terminated and its memory and
        // exit status are printed.
        bench.stop();
        return 1;
    }
    bench.printMemory("after start");
    bench.linkRoundTrip();
    bench.panelRoundTrip();
    bench.eventLatency();
    bench.eventRoad(false);
    bench.eventRoad(true);
    // Both acknowledgement bursts come before burst, which discards the watcher that ackBurst
    // drains.
    const double zoneBurst = bench.ackBurst(true);
    const double plainBurst = bench.ackBurst(false);
    bench.zoneStateLatency();
    bench.localHistory();
    bench.tcpHistory();
    bench.directHistory();
    bench.historyOf(adcHistory);
    bench.historyOf(counterHistory);
    for (int clients : {1, 8, 16})
        bench.burst(clients);
    // The server is stopped before the reference bursts, so the reference client has the simulated
    // panel to itself.
    bench.stop();
    for (const bool zones : {true, false}) {
        const double server = zones ? zoneBurst : plainBurst;
        const double reference = bench.referenceBurst(zones);
        print(QStringLiteral("burst of %1 %2 events at %3 baud: acknowledged %4 events/s, "
                             "reference client %5 events/s, ratio %6")
                  .arg(ackBurstEvents)
                  .arg(zones ? "zone" : "zoneless")
                  .arg(burstBaud)
                  .arg(server, 0, 'f', 1)
                  .arg(reference, 0, 'f', 1)
                  .arg(reference > 0 ? server / reference : 0, 0, 'f', 2));
    }
    return 0;
}
