// Panel link benchmark: the real Modbus transport and panel protocol against
// the simulated panel, timed against what the line itself allows.
//
// Each run gives the simulated panel a thread of its own, so that its reply
// timers never wait on the link's event loop, links to it over Modbus TCP or
// over RTU on a pseudo-terminal pair made by socat, and measures on the
// identified link:
// - requests per second against the line's limit for the request mix seen
//   (one request in flight, so the limit is one over the mean line time of a
//   transaction: request and reply frames, the slave's inter-frame gap and,
//   on the serial master, its own quiet time before each request);
// - a panel event to C2000PP::eventReceived;
// - a zone command to its confirmed state (shStateChanged with the new state);
// - the event read while commands of every kind keep arriving, beside the
//   same on a quiet link: the unread count has a place of its own at least
//   every 750 ms of link time, so every event should be read within a second;
// - CPU time per request;
// - once, what making an appended event durable (fdatasync) costs on this
//   machine's disk, as the event store's sync thread does before the
//   acknowledgement.
// The simulator's line model answers each request once its RTU frames would
// have crossed the line, whatever the transport; without it the panel answers
// at once and the figures are the software's own ceiling. Timing never fails
// a run: the figures are printed beside what they are compared with.

#include "core/AppGlobals.h"
#include "core/SimpleFileDB.h"
#include "core/SystemClock.h"
#include "panel/link/C2000PP.h"
#include "panel/link/C2000PPRegisters.h"
#include "panel/link/Modbus.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"
#include "tools/panelsim/PanelEvent.h"
#include "tools/panelsim/PanelSimulator.h"
#include "tools/panelsim/RequestLog.h"
#include "tools/panelsim/WireTiming.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMap>
#include <QModbusDataUnit>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include <time.h>
#include <unistd.h>

namespace Reg = C2000PPRegisters;

namespace {

// The panel as both sides see it, at the interface's full size: 512 zones on
// 64 bus devices of 8, 8 zones to a partition, 64 partitions, 255 relays.
// Zones 505-508 are ADC inputs read directly, 509-510 counters and 511-512
// ADC inputs read one at a time, so the cyclic poll runs beside everything
// else. The size matters under a flood: each command restarts the re-read
// countdown of what it commanded, and only on a panel this large does a
// zone or relay go long enough without a new command for its re-read to
// come due, as on a real site.
constexpr int zoneTotal = 512;
constexpr int zonesPerDevice = 8;
constexpr int zonesPerPart = 8;
constexpr int relayTotal = 255;
constexpr int partTotal = 64;
// Plain loops: the zones that commands and probe events name.
constexpr int plainZones = 504;
constexpr quint16 firmware = 201;
constexpr quint8 unitAddress = 1;

constexpr quint8 probeEventCode = 3;
constexpr quint16 probeUserBase = 1000;
constexpr quint8 arm = 24;
constexpr quint8 disarm = 109;

// The unread count is read at least this often of link time, whatever the
// queues hold; an event should be read within a second.
constexpr double countReadPeriodMs = 750;
constexpr double eventBoundMs = 1000;
// Appends timed for the cost of a durable event.
constexpr int durableAppends = 200;

constexpr int identifyTimeoutMs = 20000;
constexpr int settleTimeoutMs = 20000;
constexpr int settleIdleReads = 3;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 cpuNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wall time, process CPU time and the CPU time of the calling thread (the
// link's), read together.
struct Clocks {
    qint64 wall = nowNs();
    qint64 process = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
    qint64 thread = cpuNs(CLOCK_THREAD_CPUTIME_ID);
};

using Watch = std::function<QList<QMetaObject::Connection>(const std::function<void()> &stop)>;

// Runs the event loop until `stop` is called or the time is up; true when
// stopped. `watch` makes the connections that call `stop`; they are undone
// before returning.
bool runUntil(int timeoutMs, const Watch &watch)
{
    QEventLoop loop;
    bool stopped = false;
    const std::function<void()> stop = [&loop, &stopped] {
        stopped = true;
        loop.quit();
    };
    const QList<QMetaObject::Connection> links = watch(stop);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(qMax(0, timeoutMs));
    if (!stopped)
        loop.exec();
    for (const QMetaObject::Connection &link : links)
        QObject::disconnect(link);
    return stopped;
}

void pause(int ms)
{
    runUntil(ms, [](const std::function<void()> &) { return QList<QMetaObject::Connection>(); });
}

struct Summary {
    int samples = 0;
    int missed = 0;
    // Samples within eventBoundMs.
    int withinBound = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
    double mean = 0;
};

Summary summarize(QVector<double> values, int missed)
{
    Summary s;
    s.samples = values.size();
    s.missed = missed;
    if (values.isEmpty())
        return s;
    std::sort(values.begin(), values.end());
    const auto rank = [&values](double q) {
        const int i = int(std::ceil(q * values.size())) - 1;
        return values.at(qBound(0, i, values.size() - 1));
    };
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    s.max = values.last();
    s.mean = std::accumulate(values.cbegin(), values.cend(), 0.0) / values.size();
    s.withinBound = int(
        std::count_if(values.cbegin(), values.cend(), [](double v) { return v <= eventBoundMs; }));
    return s;
}

// Qt's RTU master keeps the line quiet this long before each request: 3.5
// characters of 11 bits, rounded up to whole milliseconds, below 19200 baud,
// and 2 ms above.
int qtMasterGapMicros(quint32 baud)
{
    return 1000 * (baud < 19200 ? int(std::ceil(3500.0 / (baud / 11.0))) : 2);
}

// What one transaction costs on the modelled line, in microseconds: both RTU
// frames at 10 bits a character, the slave's gap before its reply (the
// simulator's own model), and the master's quiet time before the request.
class LineModel {
public:
    LineModel() = default;
    LineModel(quint32 baud, int masterGapMicros) : wire(baud), masterGap(masterGapMicros) {}

    bool isEnabled() const { return wire.isEnabled(); }
    int gapMicros() const { return wire.gapMicroseconds(); }
    int masterGapMicros() const { return masterGap; }

    qint64 transaction(int requestBytes, int replyBytes) const
    {
        return wire.delayMicroseconds(requestBytes, replyBytes) + masterGap;
    }
    qint64 read(int registers) const { return transaction(8, 5 + 2 * registers); }
    qint64 write() const { return transaction(8, 8); }
    qint64 of(const RequestLog::Entry &entry) const;

private:
    WireTiming wire;
    int masterGap = 0;
};

qint64 LineModel::of(const RequestLog::Entry &entry) const
{
    const int bitBytes = (entry.count + 7) / 8;
    const bool refused = entry.outcome == RequestLog::Outcome::Exception ||
                         entry.outcome == RequestLog::Outcome::Invalid;
    int request = 8;
    int reply = 8; // single writes are echoed
    switch (entry.function) {
    case 1:
    case 2:
        reply = 5 + bitBytes;
        break;
    case 3:
    case 4:
        reply = 5 + 2 * entry.count;
        break;
    case 15:
        request = 9 + bitBytes;
        break;
    case 16:
        request = 9 + 2 * entry.count;
        break;
    default:
        break;
    }
    return transaction(request, refused ? 5 : reply);
}

// Expected latency on an otherwise quiet link, in milliseconds.
struct LatencyModel {
    double min = 0;
    double mean = 0;
    double max = 0;
};

// The event lands while a read is in flight (its answer was taken before the
// event, so it still says nothing is unread): the rest of that read, the next
// count read, then the record read.
LatencyModel eventModel(double read1, double record)
{
    return {read1 + record, 1.5 * read1 + record, 2 * read1 + record};
}

// The command waits for the request in flight, goes out, its event is seen
// as above (the count read, the record), acknowledged, and the zone is read.
LatencyModel commandModel(double read1, double write, double record)
{
    const double chain = write + read1 + record + write + read1;
    return {chain, chain + 0.5 * read1, chain + read1};
}

QString requestKind(const RequestLog::Entry &e)
{
    const int a = e.address;
    switch (e.function) {
    case 1:
        return QStringLiteral("relay read");
    case 2:
        return QStringLiteral("clock flag read");
    case 4:
        return QStringLiteral("configuration read");
    case 5:
        return QStringLiteral("relay command");
    case 16:
        return QStringLiteral("clock write");
    case 6:
        if (a > Reg::zoneBase && a <= Reg::zoneBase + 512)
            return QStringLiteral("zone command");
        if (a > Reg::partBase && a <= Reg::partBase + 64)
            return QStringLiteral("partition command");
        if (a == Reg::acknowledge)
            return QStringLiteral("acknowledgement");
        return QStringLiteral("poll start");
    case 3:
        if (a > Reg::zoneBase && a <= Reg::zoneBase + 512)
            return QStringLiteral("zone read");
        if (a > Reg::adcBase && a <= Reg::adcBase + 512)
            return QStringLiteral("ADC read");
        if (a == Reg::unreadCount)
            return QStringLiteral("count read");
        if (a == Reg::eventRecord)
            return QStringLiteral("event record");
        if (a == Reg::adcResult || a == Reg::counterResult)
            return QStringLiteral("poll result");
        return QStringLiteral("other read");
    default:
        return QStringLiteral("other");
    }
}

bool isCountRead(const RequestLog::Entry &e)
{
    return e.function == 3 && e.address == Reg::unreadCount;
}

bool isCommand(const RequestLog::Entry &e)
{
    const int a = e.address;
    return e.function == 5 ||
           (e.function == 6 && ((a > Reg::zoneBase && a <= Reg::zoneBase + zoneTotal) ||
                                (a > Reg::partBase && a <= Reg::partBase + partTotal)));
}

// How often requests of one kind came: the mean spacing between two of them,
// and the longest stretch without one, the ends of the window included.
struct Spacing {
    int hits = 0;
    double meanRequests = 0;
    int maxRequests = 0;
    double meanMs = 0;
    double maxMs = 0;
};

Spacing spacingOf(const QList<RequestLog::Entry> &entries,
                  const std::function<bool(const RequestLog::Entry &)> &wanted)
{
    Spacing s;
    if (entries.isEmpty())
        return s;
    int previous = -1;
    qint64 previousNs = entries.first().receivedNs;
    const auto stretch = [&s](int requests, qint64 ns) {
        s.maxRequests = qMax(s.maxRequests, requests);
        s.maxMs = qMax(s.maxMs, ns / 1e6);
    };
    for (int i = 0; i < entries.size(); ++i) {
        if (!wanted(entries.at(i)))
            continue;
        const qint64 ns = entries.at(i).receivedNs - previousNs;
        stretch(i - qMax(0, previous), ns);
        if (previous >= 0) {
            s.meanRequests += i - previous;
            s.meanMs += ns / 1e6;
        }
        ++s.hits;
        previous = i;
        previousNs = entries.at(i).receivedNs;
    }
    stretch(entries.size() - qMax(0, previous), entries.last().receivedNs - previousNs);
    if (s.hits > 1) {
        s.meanRequests /= s.hits - 1;
        s.meanMs /= s.hits - 1;
    }
    return s;
}

QString describeMix(const QMap<QString, int> &kinds, int total)
{
    QList<QPair<int, QString>> ranked;
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        ranked.append({it.value(), it.key()});
    std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a > b; });
    QStringList parts;
    for (int i = 0; i < ranked.size() && i < 5; ++i) {
        parts << QStringLiteral("%1 %2%")
                     .arg(ranked[i].second)
                     .arg(100.0 * ranked[i].first / qMax(1, total), 0, 'f', 1);
    }
    return parts.join(QStringLiteral(", "));
}

struct LogSnapshot {
    quint64 total = 0;
    QList<RequestLog::Entry> entries;
    int maxInFlight = 0;
    int overlaps = 0;
};

// One measuring window: what went over the link and what it cost.
struct Window {
    double seconds = 0;
    quint64 requests = 0;
    double rate = 0;
    // Mean line time of a transaction of the mix seen, and its rate limit.
    double modelMicros = 0;
    double limitRate = 0;
    // Mean time from a request reaching the panel to its reply leaving it.
    double servedMicros = 0;
    // Mean time from a reply leaving the panel to the next request reaching it.
    double turnaroundMicros = 0;
    double processCpuMicros = 0;
    double linkCpuMicros = 0;
    double cores = 0;
    QString mix;
    int commands = 0;
    Spacing countReads;
};

void addTraffic(Window &w, const QList<RequestLog::Entry> &entries, const LineModel &model)
{
    qint64 modelSum = 0;
    qint64 servedSum = 0;
    qint64 turnSum = 0;
    int served = 0;
    int turns = 0;
    QMap<QString, int> kinds;
    for (int i = 0; i < entries.size(); ++i) {
        const RequestLog::Entry &e = entries.at(i);
        modelSum += model.of(e);
        ++kinds[requestKind(e)];
        if (e.repliedNs < 0)
            continue;
        servedSum += e.repliedNs - e.receivedNs;
        ++served;
        if (i + 1 < entries.size()) {
            turnSum += entries.at(i + 1).receivedNs - e.repliedNs;
            ++turns;
        }
    }
    const int n = qMax(1, entries.size());
    w.modelMicros = double(modelSum) / n;
    w.limitRate = model.isEnabled() && modelSum > 0 ? 1e6 / w.modelMicros : 0;
    w.servedMicros = servedSum / 1e3 / qMax(1, served);
    w.turnaroundMicros = turnSum / 1e3 / qMax(1, turns);
    w.mix = describeMix(kinds, entries.size());
}

// The configuration image of the benchmark panel, in the interface's input
// register layout: four registers a zone (device, number, partition, type),
// two a relay, one a partition.
quint8 zoneType(int nSh)
{
    if (nSh > plainZones + 6)
        return 8;
    if (nSh > plainZones + 4)
        return 7;
    if (nSh > plainZones)
        return 6;
    return 4;
}

QByteArray benchImage()
{
    ConfigC2000PP config;
    config.image = QByteArray(ConfigC2000PP::imageSize, '\0');
    config.image[44] = 0x02; // ADC values read directly
    QVector<quint16> regs(ConfigC2000PP::registerCount, 0);
    for (int nSh = 1; nSh <= zoneTotal; ++nSh) {
        const int r = 4 * (nSh - 1);
        regs[r] = quint16(1 + (nSh - 1) / zonesPerDevice);
        regs[r + 1] = quint16(1 + (nSh - 1) % zonesPerDevice);
        regs[r + 2] = quint16(1 + (nSh - 1) / zonesPerPart);
        regs[r + 3] = zoneType(nSh);
    }
    for (int nRl = 1; nRl <= relayTotal; ++nRl)
        regs[2048 + 2 * (nRl - 1)] = regs[2049 + 2 * (nRl - 1)] = 1;
    for (int nPart = 1; nPart <= partTotal; ++nPart)
        regs[2559 + nPart] = quint16(nPart);
    config.setRegisters(0, regs);
    return config.image;
}

// The simulated panel in a thread of its own. Everything that touches it
// goes through call() or post(), which run in that thread.
class SimulatorThread {
public:
    explicit SimulatorThread(PanelSimulator *simulator) : sim(simulator)
    {
        sim->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, sim, &QObject::deleteLater);
        thread.start();
    }
    ~SimulatorThread()
    {
        thread.quit();
        thread.wait();
    }
    SimulatorThread(const SimulatorThread &) = delete;
    SimulatorThread &operator=(const SimulatorThread &) = delete;

    // Runs function(simulator) there, waits, and returns its result.
    template <typename F> auto call(F function) const
    {
        using Result = decltype(function(std::declval<PanelSimulator &>()));
        PanelSimulator *target = sim;
        if constexpr (std::is_void_v<Result>) {
            QMetaObject::invokeMethod(
                target, [target, function] { function(*target); }, Qt::BlockingQueuedConnection);
        } else {
            Result result{};
            QMetaObject::invokeMethod(
                target, [target, function] { return function(*target); },
                Qt::BlockingQueuedConnection, &result);
            return result;
        }
    }
    // Runs function(simulator) there without waiting.
    template <typename F> void post(F function) const
    {
        PanelSimulator *target = sim;
        QMetaObject::invokeMethod(
            target, [target, function] { function(*target); }, Qt::QueuedConnection);
    }

private:
    QThread thread;
    PanelSimulator *sim;
};

struct Options {
    QList<quint32> bauds{9600, 115200};
    int windowMs = 5000;
    int probes = 40;
    int floodProbes = 40;
    int floodLimitMs = 60000;
    int drainLimitMs = 30000;
    int floodWarmupMs = 3000;
    int turnaroundMs = 0;
    bool serial = true;
    bool loopback = true;
    bool zeroStates = false;
};

struct Scenario {
    enum class Link { Tcp, Serial };
    Link link = Link::Tcp;
    // 0: no line model, the panel answers at once.
    quint32 baud = 0;

    QString title() const
    {
        if (link == Link::Serial) {
            return QStringLiteral("RTU on a pty pair (Qt RTU master), line model %1 baud 8N1")
                .arg(baud);
        }
        if (baud == 0)
            return QStringLiteral("Modbus TCP on loopback, no line model (software ceiling)");
        return QStringLiteral("Modbus TCP, RTU line model %1 baud 8N1").arg(baud);
    }
    QString shortName() const
    {
        const QString speed = baud == 0 ? QStringLiteral("no delay") : QString::number(baud);
        return (link == Link::Serial ? QStringLiteral("pty ") : QStringLiteral("TCP ")) + speed;
    }
    LineModel model() const
    {
        if (baud == 0)
            return LineModel();
        return LineModel(baud, link == Link::Serial ? qtMasterGapMicros(baud) : 0);
    }
};

struct RunResult {
    Scenario scenario;
    QString error;
    LineModel model;
    int eventRegisters = 0;
    Window steady;
    Summary events;
    LatencyModel eventExpected;
    Summary commands;
    LatencyModel commandExpected;
    Window flood;
    Summary floodEvents;
    // A probe still unread when the flood stopped: how long it had waited,
    // and how long after the stop it was read (-1: not within the limit).
    double unreadAtStopMs = 0;
    double readAfterStopMs = -1;
    int drainLimitMs = 0;
    int maxInFlight = 0;
    int overlaps = 0;
};

// One scenario from link-up to the last figure.
class PanelLinkRun : public QObject {
public:
    PanelLinkRun(const Options &options, const Scenario &scenario);
    ~PanelLinkRun() override;

    RunResult run();

private:
    bool open();
    bool openPtyPair();
    void stopSocat();
    bool identify();
    bool settle();
    Window measure(const std::function<void()> &body);
    void measureSteady();
    void measureEvents();
    void measureCommands();
    void measureFlood();
    quint16 pushProbe(int id, bool alone);
    std::optional<qint64> awaitProbe(quint16 user, int timeoutMs);
    std::optional<double> probeEvent(int id, int timeoutMs);
    std::optional<double> probeCommand(int id, int timeoutMs);
    void offerCommands();
    double periodMs() const;
    int waitBefore(double periods);

    const Options &options;
    const Scenario scenario;
    const LineModel model;
    QTemporaryDir ptyDir;
    QProcess socat;
    std::atomic<qint64> pushedAt{0};
    SystemClock systemClock;
    C2000PP link{systemClock};
    std::unique_ptr<SimulatorThread> simulator;
    std::unique_ptr<Modbus> modbus;
    QRandomGenerator random{20250615};
    QMap<quint16, quint8> commanded;
    int floodStep = 0;
    RunResult result;
};

PanelLinkRun::PanelLinkRun(const Options &options, const Scenario &scenario)
    : options(options), scenario(scenario), model(scenario.model())
{
    link.config.image = benchImage();
    link.config.decode();
    link.applyConfiguration();
    result.scenario = scenario;
    result.model = model;
    result.drainLimitMs = options.drainLimitMs;
}

// The transport goes first, so the panel never sees a half-closed link, then
// the panel, then the line.
PanelLinkRun::~PanelLinkRun()
{
    modbus.reset();
    simulator.reset();
    stopSocat();
}

RunResult PanelLinkRun::run()
{
    if (!open())
        return result;
    if (!identify()) {
        result.error = QStringLiteral("the panel was not identified within %1 s")
                           .arg(identifyTimeoutMs / 1000);
        return result;
    }
    if (!settle()) {
        result.error = QStringLiteral("the link did not settle after identification");
        return result;
    }
    measureSteady();
    measureEvents();
    measureCommands();
    measureFlood();
    return result;
}

bool PanelLinkRun::open()
{
    auto *sim = new PanelSimulator;
    sim->setUnit(unitAddress);
    sim->model().setImage(link.config.image);
    sim->model().setFirmware(firmware);
    // A panel reports a state for each of its zones; without one the direct
    // ADC poll passes over the zone.
    if (!options.zeroStates) {
        for (int nSh = 1; nSh <= zoneTotal; ++nSh)
            sim->model().setZoneState(quint16(nSh), disarm);
    }
    sim->setReplyDelay(options.turnaroundMs);
    if (scenario.baud > 0)
        sim->setWireTiming(WireTiming(scenario.baud));
    result.eventRegisters = sim->model().eventRegisters();
    simulator = std::make_unique<SimulatorThread>(sim);
    modbus = std::make_unique<Modbus>(systemClock);
    if (scenario.link == Scenario::Link::Serial) {
        if (!openPtyPair())
            return false;
        SerialFront::Settings settings;
        settings.baudRate = qint32(scenario.baud);
        const QString simEnd = ptyDir.filePath(QStringLiteral("panel"));
        const QString why = simulator->call([simEnd, settings](PanelSimulator &s) {
            return s.openSerial(simEnd, settings) ? QString() : s.errorString();
        });
        if (!why.isEmpty()) {
            result.error = QStringLiteral("the panel end of the pty pair: ") + why;
            return false;
        }
        modbus->setSerial(ptyDir.filePath(QStringLiteral("host")), scenario.baud, 0, 1);
    } else {
        const quint16 port = simulator->call(
            [](PanelSimulator &s) { return s.listenTcp() ? s.tcpPort() : quint16(0); });
        if (port == 0) {
            result.error = QStringLiteral("the simulator could not listen on loopback");
            return false;
        }
        modbus->setTcp(QStringLiteral("127.0.0.1"), port);
    }
    modbus->setAddressPP(unitAddress);
    modbus->attachC2000PP(&link);
    return true;
}

bool PanelLinkRun::openPtyPair()
{
    if (!ptyDir.isValid()) {
        result.error = QStringLiteral("no temporary directory for the pty pair");
        return false;
    }
    const QString host = ptyDir.filePath(QStringLiteral("host"));
    const QString panel = ptyDir.filePath(QStringLiteral("panel"));
    socat.setStandardOutputFile(QProcess::nullDevice());
    socat.setStandardErrorFile(QProcess::nullDevice());
    socat.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + host,
                                          QStringLiteral("pty,raw,echo=0,link=") + panel});
    if (!socat.waitForStarted(3000)) {
        result.error = QStringLiteral("socat did not start: ") + socat.errorString();
        return false;
    }
    for (int waited = 0; waited < 5000; waited += 20) {
        if (QFileInfo::exists(host) && QFileInfo::exists(panel))
            return true;
        pause(20);
    }
    result.error = QStringLiteral("socat made no pty pair within 5 s");
    return false;
}

void PanelLinkRun::stopSocat()
{
    if (socat.state() == QProcess::NotRunning)
        return;
    socat.terminate();
    if (!socat.waitForFinished(2000)) {
        socat.kill();
        socat.waitForFinished(1000);
    }
}

bool PanelLinkRun::identify()
{
    return runUntil(identifyTimeoutMs, [this](const std::function<void()> &stop) {
        const auto linkUp = connect(&link, &C2000PP::versionChanged, this, [stop](ushort ver) {
            if (ver == firmware)
                stop();
        });
        modbus->setOn(true);
        return QList<QMetaObject::Connection>{linkUp};
    });
}

// The picture read after identification (every zone, the relays, the clock)
// is over once the scheduler finds nothing but the idle read a few times in
// a row.
bool PanelLinkRun::settle()
{
    int idleReads = 0;
    return runUntil(settleTimeoutMs, [this, &idleReads](const std::function<void()> &stop) {
        const auto read = connect(&link, &C2000PP::sendReadRequest, this,
                                  [stop, &idleReads](const QModbusDataUnit &unit) {
                                      const bool idle = unit.startAddress() == Reg::unreadCount;
                                      idleReads = idle ? idleReads + 1 : 0;
                                      if (idleReads >= settleIdleReads)
                                          stop();
                                  });
        const auto write =
            connect(&link, &C2000PP::sendWriteRequest, this, [&idleReads] { idleReads = 0; });
        return QList<QMetaObject::Connection>{read, write};
    });
}

Window PanelLinkRun::measure(const std::function<void()> &body)
{
    const quint64 first = simulator->call([](PanelSimulator &s) {
        s.log().clear();
        return s.log().total();
    });
    const Clocks start;
    body();
    const Clocks end;
    const LogSnapshot log = simulator->call([](PanelSimulator &s) {
        return LogSnapshot{s.log().total(), s.log().entries(), s.log().maxInFlight(),
                           s.log().overlapCount()};
    });
    Window w;
    const qint64 wallNs = qMax<qint64>(1, end.wall - start.wall);
    w.seconds = wallNs / 1e9;
    w.requests = log.total - first;
    w.rate = w.requests / w.seconds;
    const double requests = double(qMax<quint64>(1, w.requests));
    w.processCpuMicros = (end.process - start.process) / 1e3 / requests;
    w.linkCpuMicros = (end.thread - start.thread) / 1e3 / requests;
    w.cores = double(end.process - start.process) / wallNs;
    addTraffic(w, log.entries, model);
    w.countReads = spacingOf(log.entries, isCountRead);
    w.commands = int(std::count_if(log.entries.cbegin(), log.entries.cend(), isCommand));
    result.maxInFlight = qMax(result.maxInFlight, log.maxInFlight);
    result.overlaps += log.overlaps;
    return w;
}

void PanelLinkRun::measureSteady()
{
    result.steady = measure([this] { pause(options.windowMs); });
}

// The mean time one request took on this link in the steady window.
double PanelLinkRun::periodMs() const
{
    return result.steady.rate > 0 ? 1e3 / result.steady.rate : 1;
}

// A random wait of at least `periods` request times, so that probes land at
// every phase of the request in flight.
int PanelLinkRun::waitBefore(double periods)
{
    const int base = qMax(1, int(std::ceil(periods * periodMs())));
    return base + random.bounded(qMax(2, int(std::ceil(2 * periodMs()))));
}

// Alone: the events the flood made so far are dropped first, so the probe
// is the oldest unread event and waits for nothing but its turn.
quint16 PanelLinkRun::pushProbe(int id, bool alone)
{
    PanelEvent probe;
    probe.code = probeEventCode;
    probe.zone = 1 + id % plainZones;
    probe.user = probeUserBase + id;
    std::atomic<qint64> *pushed = &pushedAt;
    pushed->store(0);
    simulator->post([probe, alone, pushed](PanelSimulator &s) {
        if (alone)
            s.model().clearEvents();
        pushed->store(nowNs());
        s.model().pushEvent(probe);
    });
    return quint16(probe.user);
}

// When the probe pushed last was reported, on the clock of nowNs().
std::optional<qint64> PanelLinkRun::awaitProbe(quint16 user, int timeoutMs)
{
    qint64 receivedAt = 0;
    const bool seen = runUntil(timeoutMs, [&](const std::function<void()> &stop) {
        return QList<QMetaObject::Connection>{
            connect(&link, &C2000PP::eventReceived, this,
                    [stop, user, &receivedAt](const EventC2000PP &event) {
                        if (event.user != user)
                            return;
                        receivedAt = nowNs();
                        stop();
                    })};
    });
    if (!seen)
        return std::nullopt;
    return receivedAt;
}

std::optional<double> PanelLinkRun::probeEvent(int id, int timeoutMs)
{
    const std::optional<qint64> receivedAt = awaitProbe(pushProbe(id, false), timeoutMs);
    if (!receivedAt)
        return std::nullopt;
    return (*receivedAt - pushedAt.load()) / 1e6;
}

std::optional<double> PanelLinkRun::probeCommand(int id, int timeoutMs)
{
    const quint16 zone = quint16(1 + id % plainZones);
    const quint8 code = commanded.value(zone) == arm ? disarm : arm;
    commanded[zone] = code;
    qint64 sentAt = 0;
    qint64 confirmedAt = 0;
    const bool seen = runUntil(timeoutMs, [&](const std::function<void()> &stop) {
        const auto changed = connect(&link, &C2000PP::shStateChanged, this,
                                     [stop, zone, code, &confirmedAt](ushort nSh, uchar state) {
                                         if (nSh != zone || state != code)
                                             return;
                                         confirmedAt = nowNs();
                                         stop();
                                     });
        sentAt = nowNs();
        link.controlSh(zone, code);
        return QList<QMetaObject::Connection>{changed};
    });
    if (!seen)
        return std::nullopt;
    return (confirmedAt - sentAt) / 1e6;
}

void PanelLinkRun::measureEvents()
{
    const int timeoutMs = qMax(2000, int(100 * periodMs()));
    QVector<double> values;
    int missed = 0;
    for (int i = 0; i < options.probes; ++i) {
        pause(waitBefore(4));
        const std::optional<double> ms = probeEvent(i, timeoutMs);
        if (ms)
            values.append(*ms);
        else
            ++missed;
    }
    result.events = summarize(values, missed);
    const double read1 = model.isEnabled() ? model.read(1) / 1e3 : periodMs();
    const double record = model.isEnabled() ? model.read(result.eventRegisters) / 1e3 : periodMs();
    result.eventExpected = eventModel(read1, record);
}

void PanelLinkRun::measureCommands()
{
    const int timeoutMs = qMax(3000, int(200 * periodMs()));
    QVector<double> values;
    int missed = 0;
    for (int i = 0; i < options.probes; ++i) {
        pause(waitBefore(8));
        const std::optional<double> ms = probeCommand(i, timeoutMs);
        if (ms)
            values.append(*ms);
        else
            ++missed;
    }
    result.commands = summarize(values, missed);
    const bool on = model.isEnabled();
    const double read1 = on ? model.read(1) / 1e3 : periodMs();
    const double write = on ? model.write() / 1e3 : periodMs();
    const double record = on ? model.read(result.eventRegisters) / 1e3 : periodMs();
    result.commandExpected = commandModel(read1, write, record);
}

// One new command of each kind after every request the link sends, so the
// relay, partition and zone command queues never run dry; their replies
// start the re-read countdowns that keep the zone and relay read queues fed.
// Offered from the event loop, not from inside the scheduler's own emission.
void PanelLinkRun::offerCommands()
{
    const int step = floodStep++;
    link.controlSh(quint16(1 + step % plainZones), (step / plainZones) % 2 ? disarm : arm);
    link.controlPart(quint8(1 + step % partTotal), (step / partTotal) % 2 ? disarm : arm);
    link.controlRelay(quint8(1 + step % relayTotal), (step / relayTotal) % 2 == 0);
}

void PanelLinkRun::measureFlood()
{
    const auto offer = [this] {
        QMetaObject::invokeMethod(
            this, [this] { offerCommands(); }, Qt::QueuedConnection);
    };
    const auto reads = connect(&link, &C2000PP::sendReadRequest, this, offer);
    const auto writes = connect(&link, &C2000PP::sendWriteRequest, this, offer);
    pause(options.floodWarmupMs);
    QVector<double> values;
    std::optional<quint16> unread;
    result.flood = measure([&] {
        QElapsedTimer elapsed;
        elapsed.start();
        for (int i = 0; i < options.floodProbes && !unread; ++i) {
            // Anywhere in the period of the guaranteed count read.
            pause(int(random.bounded(int(countReadPeriodMs))) + 1);
            const qint64 left = options.floodLimitMs - elapsed.elapsed();
            if (left <= 0)
                break;
            const quint16 user = pushProbe(options.probes + i, true);
            const std::optional<qint64> receivedAt = awaitProbe(user, int(left));
            if (receivedAt)
                values.append((*receivedAt - pushedAt.load()) / 1e6);
            else
                unread = user;
        }
        // However quickly the probes came back, the count reads are timed
        // over at least a steady window's length.
        pause(int(qMin<qint64>(options.windowMs, options.floodLimitMs) - elapsed.elapsed()));
    });
    disconnect(reads);
    disconnect(writes);
    result.floodEvents = summarize(values, unread ? 1 : 0);
    if (!unread)
        return;
    // The probe the flood kept from being read: how long it still waits once
    // the commands stop coming and the queues drain.
    const qint64 stoppedAt = nowNs();
    result.unreadAtStopMs = (stoppedAt - pushedAt.load()) / 1e6;
    const std::optional<qint64> receivedAt = awaitProbe(*unread, options.drainLimitMs);
    if (receivedAt)
        result.readAfterStopMs = (*receivedAt - stoppedAt) / 1e6;
}

// --- the report

QString num(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

// Milliseconds with three significant digits or more.
QString ms(double value)
{
    return num(value, value < 1 ? 3 : value < 10 ? 2 : 1);
}

QString latency(const Summary &s)
{
    if (s.samples == 0)
        return QStringLiteral("no sample (%1 missed)").arg(s.missed);
    QString text = QStringLiteral("p50 %1  p99 %2  max %3").arg(ms(s.median), ms(s.p99), ms(s.max));
    if (s.missed > 0)
        text += QStringLiteral("  (%1 missed)").arg(s.missed);
    return text;
}

QString expected(const LatencyModel &m)
{
    return QStringLiteral("model %1 (%2..%3)").arg(ms(m.mean), ms(m.min), ms(m.max));
}

QString ratio(double measured, double reference)
{
    return reference > 0 ? num(measured / reference, 2) : QStringLiteral("-");
}

QString cpu(const Window &w)
{
    return QStringLiteral("%1 us process, %2 us link")
        .arg(num(w.processCpuMicros), num(w.linkCpuMicros));
}

QString cpuShare(const Window &w, const LineModel &model)
{
    if (!model.isEnabled())
        return QStringLiteral("process uses %1 cores").arg(num(w.cores, 2));
    return QStringLiteral("%1% of the line time of a request")
        .arg(num(100.0 * w.processCpuMicros / qMax(1.0, w.modelMicros), 2));
}

struct DurableCost {
    QString where;
    Summary micros;
};

// The printed figures: one table a link, then one line a link.
class Report {
public:
    Report() : stream(stdout) {}

    void header(const Options &o);
    void run(const RunResult &r);
    void summary(const QList<RunResult> &results);
    void durability(const DurableCost &written, const DurableCost &synced);
    void line(const QString &text) { stream << text << '\n' << Qt::flush; }

private:
    void row(const QString &figure, const QString &measured, const QString &compared,
             const QString &r = QString());
    void note(const QString &text) { stream << "      " << text << '\n'; }
    void rateRows(const QString &figure, const Window &w, const LineModel &model);
    void lineModel(const RunResult &r);
    void floodRows(const RunResult &r);
    void cells(const QStringList &texts);

    QTextStream stream;
};

void Report::header(const Options &o)
{
    stream << "Panel link benchmark: Modbus + C2000PP against the simulated panel\n"
           << "  panel: firmware " << firmware << ", " << zoneTotal << " zones on "
           << zoneTotal / zonesPerDevice << " devices, " << partTotal << " partitions, "
           << relayTotal << " relays, direct ADC and one-zone poll on, clock writable, zones "
           << (o.zeroStates ? "without a state" : "disarmed") << "\n"
           << "  panel turnaround on top of the line model: " << o.turnaroundMs << " ms\n"
           << "  steady window " << o.windowMs << " ms; " << o.probes
           << " event and command probes; flood: " << o.floodProbes << " probes, at most "
           << o.floodLimitMs << " ms, after " << o.floodWarmupMs
           << " ms of warm-up; an event left unread awaited up to " << o.drainLimitMs
           << " ms after it\n"
           << "  latencies in ms; the models assume a quiet link and no poll request in "
              "between\n"
           << Qt::flush;
}

void Report::row(const QString &figure, const QString &measured, const QString &compared,
                 const QString &r)
{
    stream << "  " << figure.leftJustified(37) << ' ' << measured.leftJustified(36) << ' '
           << compared.leftJustified(40) << ' ' << r << '\n';
}

void Report::rateRows(const QString &figure, const Window &w, const LineModel &model)
{
    if (model.isEnabled()) {
        row(figure, num(w.rate), QStringLiteral("%1 line limit for this mix").arg(num(w.limitRate)),
            ratio(w.rate, w.limitRate));
    } else {
        row(figure, num(w.rate), QStringLiteral("- (software ceiling)"));
    }
    note(QStringLiteral("%1 requests in %2 s; mix: %3").arg(w.requests).arg(num(w.seconds), w.mix));
    note(QStringLiteral("per request: line model %1 ms, panel answered after %2 ms, "
                        "reply to next request %3 ms")
             .arg(num(w.modelMicros / 1e3, 3), num(w.servedMicros / 1e3, 3),
                  num(w.turnaroundMicros / 1e3, 3)));
    if (!model.isEnabled())
        return;
    // The simulator starts its reply timers in whole milliseconds, which
    // slows it below the line model; what is left between its reply and the
    // next request, less the serial master's own quiet time, is the link's.
    const double own = qMax(0.0, w.turnaroundMicros - model.masterGapMicros());
    const double pace = 1e6 / qMax(1.0, w.servedMicros + model.masterGapMicros());
    note(QStringLiteral("link's own time %1 ms a request; at the simulator's pace "
                        "(whole ms) the limit is %2/s, of which the link reaches %3%")
             .arg(num(own / 1e3, 3), num(pace), num(100.0 * w.rate / pace)));
}

void Report::lineModel(const RunResult &r)
{
    const LineModel &m = r.model;
    if (!m.isEnabled()) {
        stream << "  line: none, the panel answers at once; the latency models use the "
                  "measured request time\n";
        return;
    }
    stream << "  line: count read " << num(m.read(1) / 1e3, 2) << " ms, command "
           << num(m.write() / 1e3, 2) << " ms, event record (" << r.eventRegisters << " registers) "
           << num(m.read(r.eventRegisters) / 1e3, 2) << " ms; slave gap "
           << num(m.gapMicros() / 1e3, 2) << " ms";
    if (m.masterGapMicros() > 0)
        stream << ", master quiet time " << num(m.masterGapMicros() / 1e3, 2) << " ms";
    stream << '\n';
}

QString withinBound(const Summary &s)
{
    return QStringLiteral("%1 of %2").arg(s.withinBound).arg(s.samples + s.missed);
}

void Report::floodRows(const RunResult &r)
{
    const Window &f = r.flood;
    rateRows(QStringLiteral("flood: requests/s"), f, r.model);
    row(QStringLiteral("flood: commands among requests"),
        QStringLiteral("%1 of %2 (%3%)")
            .arg(f.commands)
            .arg(f.requests)
            .arg(num(100.0 * f.commands / qMax<quint64>(1, f.requests))),
        QStringLiteral("zone, partition and relay commands"));
    row(QStringLiteral("flood: time between count reads, ms"),
        QStringLiteral("mean %1  max %2  (%3 reads)")
            .arg(num(f.countReads.meanMs), num(f.countReads.maxMs))
            .arg(f.countReads.hits),
        QStringLiteral("%1 + the events read in between").arg(num(countReadPeriodMs, 0)),
        ratio(f.countReads.maxMs, countReadPeriodMs));
    row(QStringLiteral("flood: event -> eventReceived, ms"),
        r.floodEvents.samples > 0 ? latency(r.floodEvents) : QStringLiteral("none read"),
        QStringLiteral("quiet link: ") + latency(r.events));
    row(QStringLiteral("flood: events read within 1 s"), withinBound(r.floodEvents),
        QStringLiteral("quiet link: ") + withinBound(r.events));
    if (r.unreadAtStopMs > 0) {
        row(QStringLiteral("flood: probe unread at flood's end"),
            QStringLiteral("waited %1 s").arg(num(r.unreadAtStopMs / 1e3)),
            QStringLiteral("flood window %1 s").arg(num(f.seconds)));
        row(QStringLiteral("  read once the commands stopped"),
            r.readAfterStopMs >= 0
                ? QStringLiteral("%1 s later").arg(num(r.readAfterStopMs / 1e3))
                : QStringLiteral("not within %1 s").arg(num(r.drainLimitMs / 1e3)),
            QStringLiteral("the command queues drain first"));
    }
    row(QStringLiteral("flood: CPU per request"), cpu(f), cpuShare(f, r.model));
}

void Report::run(const RunResult &r)
{
    stream << '\n' << r.scenario.title() << '\n';
    if (!r.error.isEmpty()) {
        stream << "  not run: " << r.error << '\n' << Qt::flush;
        return;
    }
    lineModel(r);
    row(QStringLiteral("figure"), QStringLiteral("measured"), QStringLiteral("compared with"),
        QStringLiteral("ratio"));
    rateRows(QStringLiteral("requests/s, steady traffic"), r.steady, r.model);
    row(QStringLiteral("event -> eventReceived, ms"), latency(r.events), expected(r.eventExpected),
        ratio(r.events.median, r.eventExpected.mean));
    row(QStringLiteral("command -> confirmed state, ms"), latency(r.commands),
        expected(r.commandExpected), ratio(r.commands.median, r.commandExpected.mean));
    row(QStringLiteral("CPU per request, steady"), cpu(r.steady), cpuShare(r.steady, r.model));
    floodRows(r);
    row(QStringLiteral("one request in flight"),
        QStringLiteral("max %1, overlaps %2").arg(r.maxInFlight).arg(r.overlaps),
        QStringLiteral("max 1, overlaps 0"));
    stream << Qt::flush;
}

void Report::cells(const QStringList &texts)
{
    static constexpr int widths[] = {14, 17, 24, 24, 12, 17, 20};
    stream << "  ";
    for (int i = 0; i < texts.size() && i < int(std::size(widths)); ++i)
        stream << texts.at(i).leftJustified(widths[i]) << ' ';
    stream << '\n';
}

QString percentiles(const Summary &s)
{
    if (s.samples == 0)
        return QStringLiteral("-");
    return QStringLiteral("%1 / %2 / %3").arg(ms(s.median), ms(s.p99), ms(s.max));
}

void Report::summary(const QList<RunResult> &results)
{
    stream << "\nSummary (event latencies p50 / p99 / max in ms; the line limit in brackets)\n";
    cells({QStringLiteral("link"), QStringLiteral("requests/s"), QStringLiteral("event, quiet"),
           QStringLiteral("event, flood"), QStringLiteral("<= 1 s"), QStringLiteral("command ms"),
           QStringLiteral("CPU us/req proc/link")});
    for (const RunResult &r : results) {
        if (!r.error.isEmpty()) {
            cells({r.scenario.shortName(), QStringLiteral("not run")});
            continue;
        }
        const QString limit =
            r.model.isEnabled() ? QStringLiteral(" (%1)").arg(num(r.steady.limitRate)) : QString();
        cells({r.scenario.shortName(), num(r.steady.rate) + limit, percentiles(r.events),
               percentiles(r.floodEvents), withinBound(r.floodEvents), ms(r.commands.median),
               QStringLiteral("%1 / %2").arg(num(r.steady.processCpuMicros),
                                             num(r.steady.linkCpuMicros))});
    }
    stream << Qt::flush;
}

void Report::durability(const DurableCost &written, const DurableCost &synced)
{
    stream << "\nEvent store append, " << durableAppends << " records of "
           << EventC2000PP::recordSize << " bytes on " << written.where << "\n";
    row(QStringLiteral("append, written (page cache), us"), latency(written.micros),
        QStringLiteral("mean %1").arg(num(written.micros.mean, 2)));
    row(QStringLiteral("append, synced (fdatasync), us"), latency(synced.micros),
        QStringLiteral("mean %1").arg(num(synced.micros.mean, 2)));
    row(QStringLiteral("durability per event, us"),
        num(synced.micros.mean - written.micros.mean, 1),
        QStringLiteral("paid off the worker thread before each acknowledgement"));
    stream << Qt::flush;
}

// What one append costs with and without the sync, in a directory of this
// machine's disk (the current directory, not a RAM-backed temporary one).
DurableCost measureAppends(SimpleFileDB::Durability durability)
{
    DurableCost cost;
    QTemporaryDir dir(QDir::current().filePath(QStringLiteral("bench-store-XXXXXX")));
    cost.where = QDir::current().absolutePath();
    SimpleFileDB store;
    if (!dir.isValid() ||
        !store.openFile(dir.filePath(QStringLiteral("C2000PP.bin")), EventC2000PP::recordSize,
                        SimpleFileDB::OnHeaderMismatch::Refuse, durability))
        return cost;
    const QByteArray record(EventC2000PP::recordSize, '\x5a');
    QVector<double> micros;
    for (int i = 0; i < durableAppends; ++i) {
        const qint64 start = nowNs();
        store.append(record);
        if (durability == SimpleFileDB::Durability::Synced)
            ::fdatasync(store.handle());
        micros << (nowNs() - start) / 1e3;
    }
    cost.micros = summarize(micros, 0);
    return cost;
}

// --- options

std::optional<Options> parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Measures the panel link against the simulated panel."));
    parser.addHelpOption();
    const QCommandLineOption bauds(QStringLiteral("bauds"),
                                   QStringLiteral("Line speeds to model, comma separated."),
                                   QStringLiteral("list"), QStringLiteral("9600,115200"));
    const QCommandLineOption window(QStringLiteral("window"),
                                    QStringLiteral("Steady traffic window in ms."),
                                    QStringLiteral("ms"), QStringLiteral("5000"));
    const QCommandLineOption probes(QStringLiteral("probes"),
                                    QStringLiteral("Event and command probes per link."),
                                    QStringLiteral("n"), QStringLiteral("40"));
    const QCommandLineOption floodProbes(QStringLiteral("flood-probes"),
                                         QStringLiteral("Event probes during the flood."),
                                         QStringLiteral("n"), QStringLiteral("40"));
    const QCommandLineOption floodLimit(QStringLiteral("flood-limit"),
                                        QStringLiteral("Longest flood per link in ms."),
                                        QStringLiteral("ms"), QStringLiteral("60000"));
    const QCommandLineOption drainLimit(
        QStringLiteral("drain-limit"),
        QStringLiteral("Longest wait, after the flood, for an event it kept unread, in ms."),
        QStringLiteral("ms"), QStringLiteral("30000"));
    const QCommandLineOption floodWarmup(QStringLiteral("flood-warmup"),
                                         QStringLiteral("Flood before measuring, in ms."),
                                         QStringLiteral("ms"), QStringLiteral("3000"));
    const QCommandLineOption turnaround(QStringLiteral("turnaround"),
                                        QStringLiteral("Panel turnaround added to each reply, ms."),
                                        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption noSerial(QStringLiteral("no-serial"),
                                      QStringLiteral("Skip RTU on a pty pair."));
    const QCommandLineOption noLoopback(QStringLiteral("no-loopback"),
                                        QStringLiteral("Skip TCP without a line model."));
    const QCommandLineOption zeroStates(
        QStringLiteral("zero-states"),
        QStringLiteral("Zones start without a state (0) instead of disarmed."));
    parser.addOptions({bauds, window, probes, floodProbes, floodLimit, drainLimit, floodWarmup,
                       turnaround, noSerial, noLoopback, zeroStates});
    parser.process(app);

    Options o;
    bool ok = true;
    const auto number = [&parser, &ok](const QCommandLineOption &option, int low, int high) {
        bool good = false;
        const int value = parser.value(option).toInt(&good);
        ok = ok && good && value >= low && value <= high;
        return value;
    };
    o.windowMs = number(window, 100, 600000);
    o.probes = number(probes, 1, 1000);
    o.floodProbes = number(floodProbes, 0, 1000);
    o.floodLimitMs = number(floodLimit, 100, 600000);
    o.drainLimitMs = number(drainLimit, 0, 600000);
    o.floodWarmupMs = number(floodWarmup, 0, 600000);
    o.turnaroundMs = number(turnaround, 0, 1000);
    o.bauds.clear();
    for (const QString &text : parser.value(bauds).split(',', Qt::SkipEmptyParts)) {
        bool good = false;
        const uint baud = text.trimmed().toUInt(&good);
        ok = ok && good && baud >= 300 && baud <= 921600;
        o.bauds.append(baud);
    }
    o.serial = !parser.isSet(noSerial);
    o.loopback = !parser.isSet(noLoopback);
    o.zeroStates = parser.isSet(zeroStates);
    if (!ok)
        return std::nullopt;
    return o;
}

QList<Scenario> scenarios(const Options &o)
{
    QList<Scenario> list;
    for (quint32 baud : o.bauds)
        list.append({Scenario::Link::Tcp, baud});
    if (o.loopback)
        list.append({Scenario::Link::Tcp, 0});
    if (o.serial) {
        for (quint32 baud : o.bauds)
            list.append({Scenario::Link::Serial, baud});
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Report report;
    const std::optional<Options> options = parseOptions(app);
    if (!options) {
        report.line(QStringLiteral("bad option value; see --help"));
        return 2;
    }
    QTemporaryDir base;
    if (!base.isValid()) {
        report.line(QStringLiteral("no temporary directory"));
        return 1;
    }
    AppGlobals::setBaseDir(base.path());
    qRegisterMetaType<EventC2000PP>();

    report.header(*options);
    const bool socatFound = !QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty();
    QList<RunResult> results;
    bool setupFailed = false;
    for (const Scenario &scenario : scenarios(*options)) {
        RunResult result;
        if (scenario.link == Scenario::Link::Serial && !socatFound) {
            result.scenario = scenario;
            result.error = QStringLiteral("socat is not installed");
        } else {
            PanelLinkRun run(*options, scenario);
            result = run.run();
            setupFailed = setupFailed || !result.error.isEmpty();
        }
        report.run(result);
        results.append(result);
    }
    report.summary(results);
    report.durability(measureAppends(SimpleFileDB::Durability::Written),
                      measureAppends(SimpleFileDB::Durability::Synced));
    return setupFailed ? 1 : 0;
}
