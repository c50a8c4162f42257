// OPC UA benchmark: the real server binary beside the simulated panel over
// loopback Modbus TCP (no line delay), with a panel of 512 zones, 64
// partitions and 255 relays, all of them published over OPC UA.
//
// It measures
// - the server's memory with the front off, and with it on and filled;
// - the start of the front by configuration command 22: from the request to
//   the running state pushed, the whole address space filled;
// - a zone state change at the panel (with the event that announces it) to
//   the data-change notification at an OPC UA client subscribed to the
//   zone's state as fast as the server grants (0 ms asked for publishing
//   and sampling), beside push 15 of the same change at a monitoring
//   client, and what the OPC UA way adds to it;
// - the server's processor time while such subscriptions are idle;
// - what a SCADA client that takes the whole address space in single
//   requests sends: a browse of the zones' folder, the node ids of every
//   variable, a read of them all and a monitored item on each; the encoded
//   size of each request against the server's message limit.
// Timing never fails a run; the figures are printed for comparison.

#include "bench/BenchLoop.h"
#include "bench/FullPanel.h"
#include "core/Paths.h"
#include "panel/model/ConfigC2000PP.h"
#include "settings/OpcUaSettings.h"
#include "tests/support/FreePort.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/AppRunner.h"
#include "tools/panelsim/PanelEvent.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QVector>

#include <open62541/client.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>

#include <csignal>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {
using BenchLoop::figures;
using BenchLoop::msSince;
using BenchLoop::print;

// Default limit in milliseconds for spin and for the waits on the server; at 60 s it is also
// spin's default timeout.
constexpr int bound = 60000;
constexpr quint8 configCanal = 1;
constexpr quint8 monitoringCanal = 2;
constexpr qint8 opcuaCode = 22;
constexpr qint8 opcuaState = 2;
constexpr qint8 opcuaSet = 4;
constexpr qint8 zoneStatePush = 15;
constexpr qint8 versionCode = 10;
// Added to a zone number to give that zone's register, so zoneRegister + zones is the last zone's
// register, which start watches for in the simulator's log.
constexpr int zoneRegister = 39999;
constexpr int latencySamples = 100;
constexpr int followedZones = 8;
// Upper bound, exclusive, of the random pause before each zone change in stateLatency, so each
// pause is 0 to 149 ms.
constexpr int publishingSpreadMs = 150;
using FullPanel::partitions;
using FullPanel::relays;
using FullPanel::zones;

// The processor time of a process so far, user and system, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    // Reads the kernel's stat line for the process; -1 comes back when the file cannot be opened
    // or has too few fields.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

// Takes the samples by value so it can sort them without touching the caller's vector.
QString percentile99(std::vector<double> samples)
{
    if (samples.empty())
        return QStringLiteral("-");
    std::sort(samples.begin(), samples.end());
    // The index is n*99/100, held below n. With 100 samples it is 99, the largest value; with 30
    // samples 30*99/100 = 29, also the largest; with 200 samples it is 198.
    return QString::number(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)], 'f',
                           3);
}

// Every variable of the full panel, as paths of browse names below the
// Objects folder.
QList<QStringList> everyVariable()
{
    // The five children every zone and every partition has; partitions get exactly these.
    const QStringList sensorChildren{"description", "state", "stateDescription", "isAlarm",
                                     "isGuard"};
    QList<QStringList> paths;
    for (int nSh = 1; nSh <= zones; ++nSh) {
        // Object names are zero padded to the width used on the server: Sensor001, Part01,
        // Relay001.
        const QString object = QStringLiteral("Sensor%1").arg(nSh, 3, 10, QChar('0'));
        QStringList children = sensorChildren;
        // Every 32nd zone gets an ADC child, and the 16th of each 32 gets a counter. With 512
        // zones that is 16 of each, so 512*5 + 32 = 2592 zone variables; with 64 partitions and
        // 255 relays the total is 2592 + 320 + 510 = 3422 paths.
        if (nSh % 32 == 0)
            children << "ADC";
        else if (nSh % 32 == 16)
            children << "counter";
        for (const QString &child : children)
            paths.append({"Sensors", object, child});
    }
    for (int nPart = 1; nPart <= partitions; ++nPart)
        for (const QString &child : sensorChildren)
            paths.append({"Parts", QStringLiteral("Part%1").arg(nPart, 2, 10, QChar('0')), child});
    for (int nRl = 1; nRl <= relays; ++nRl)
        for (const char *child : {"description", "state"})
            paths.append({"Relays", QStringLiteral("Relay%1").arg(nRl, 3, 10, QChar('0')),
                          QString::fromLatin1(child)});
    return paths;
}

// Encoded binary size of an OPC UA message, in KiB with one decimal; type is the index into
// UA_TYPES that matches Request.
template <typename Request> QString sizeOf(const Request &request, int type)
{
    return QStringLiteral("%1 KiB").arg(
        double(UA_calcSizeBinary(&request, &UA_TYPES[type])) / 1024.0, 0, 'f', 1);
}

// Data-change callback that does nothing: the monitored items of wholeAddressSpace are created
// only to be counted, so their notifications are dropped.
void ignoreDataChange(UA_Client *, UA_UInt32, void *, UA_UInt32, void *, UA_DataValue *) {}

QString memory(const AppRunner &app, const char *field)
{
    const qint64 kib = app.memoryKiB(field);
    // A negative figure from memoryKiB means the field could not be read, and it is printed as
    // unknown.
    return kib < 0 ? QStringLiteral("unknown") : QStringLiteral("%1 kB").arg(kib);
}

class OpcUaBench {
public:
    bool start();
    void startFront();
    void stateLatency();
    void wholeAddressSpace();
    void stop();

private:
    bool spin(const std::function<bool()> &condition, int timeoutMs = bound);
    bool pushed(qint8 code, const std::function<bool(const QByteArray &)> &accept,
                bool take = true);
    void printMemory(const QString &when);
    void printIdleProcessorTime(const QString &when);

    PanelSimulator panel;
    AppRunner app;
    LocalCanalClient tool;
    OpcUaSettings settings;
    UaTestClient client{QStringLiteral("bench")};
    // One list per followed zone. Zone i+1's state subscription writes into followed[i], and
    // stateLatency reads only the values added after each change.
    QVector<QList<QVariant>> followed = QVector<QList<QVariant>>(followedZones);
};

// Runs the event loop (the simulator lives in it) and the OPC UA client in
// turn, a millisecond at most each, until the condition holds.
bool OpcUaBench::spin(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the timeout, so a condition that already holds returns true
    // even with a timeout of zero. A condition that is always false turns this into a pause that
    // keeps the simulator and the OPC UA client served.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // Both steps are needed: the simulator and the local client need the Qt event loop, and
        // the OPC UA client only makes progress inside UA_Client_run_iterate.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        UA_Client_run_iterate(client.handle(), 1);
    }
    return true;
}

// Whether a message with the code that `accept` takes has arrived; taken
// from the client with every message before it.
bool OpcUaBench::pushed(qint8 code, const std::function<bool(const QByteArray &)> &accept,
                        bool take)
{
    // Works on a snapshot of the pending frames; with take false nothing is removed, so the same
    // frame can match again on the next call.
    const QList<LocalCanalClient::Frame> frames = tool.pendingFrames();
    for (int i = 0; i < frames.size(); ++i) {
        const QByteArray &payload = frames.at(i).payload;
        if (payload.isEmpty() || qint8(payload.at(0)) != code || !accept(payload))
            continue;
        QByteArray skipped;
        // Takes frames 0 to i from the front, each on its own canal and without waiting. Any
        // non-matching frames queued before the match are discarded with it, so later calls do not
        // see stale pushes.
        for (int n = 0; take && n <= i; ++n)
            tool.waitForFrame(frames.at(n).canal, skipped, 0);
        return true;
    }
    return false;
}

void OpcUaBench::printMemory(const QString &when)
{
    print(QStringLiteral("server memory %1: VmRSS %2, VmHWM %3")
              .arg(when, memory(app, "VmRSS"), memory(app, "VmHWM")));
}

bool OpcUaBench::start()
{
    // The image has to be set before the simulator listens, so the server's first reads already
    // see the full panel.
    panel.model().setImage(FullPanel::image());
    if (!panel.listenTcp()) {
        print("simulator: " + panel.errorString());
        return false;
    }
    const QString base = app.baseDir();
    // The link settings and the panel configuration go into the base directory before app.start. A
    // failed write is only printed, and the run goes on.
    if (!app.writeLinkSettings(panel.tcpPort(), FreePort::tcp()))
        print("settings could not be written for the server");
    ConfigC2000PP configuration = panel.model().configuration();
    if (!configuration.save(base + Paths::configPP))
        print("panel configuration could not be stored for the server");
    // The port is chosen here but only sent to the server later, in startFront; the client
    // connects to it there and in wholeAddressSpace.
    settings.port = qint16(FreePort::tcp());
    if (!app.start()) {
        print("server did not start");
        return false;
    }
    // Keeps retrying the local connection, 200 ms per attempt, until the server accepts it or
    // bound runs out.
    if (!app.waitFor([&] { return tool.connectToServer(app.localServerName(), 200); }, bound)) {
        print("no local connection to the server");
        return false;
    }
    tool.subscribe({configCanal, monitoringCanal});
    // The version request on the configuration canal is a round trip. A reply shows the server
    // handles local commands before polling is awaited.
    tool.sendMessage(configCanal, versionCode, qint8(1));
    QByteArray reply;
    if (!tool.waitForMessage(configCanal, versionCode, reply, bound))
        return false;
    // Settled once the last zone's state has been read.
    const bool polled = spin([&] { return panel.log().count(3, zoneRegister + zones) > 0; });
    print(QStringLiteral("server pid %1, %2 zones, %3 partitions, %4 relays configured; panel "
                         "link %5")
              .arg(app.pid())
              .arg(configuration.shList.size())
              .arg(configuration.partList.size())
              .arg(configuration.rlList.size())
              .arg(polled ? "up, every zone read" : "NOT READING ZONES"));
    return polled;
}

void OpcUaBench::startFront()
{
    // A one-second pause, with both loops running, so the memory figures are not taken in the
    // middle of start-up work.
    spin([] { return false; }, 1000);
    printMemory("with the OPC UA front off");
    settings.on = true;
    QElapsedTimer timer;
    timer.start();
    // The timer starts before the Set command goes out, so the figure covers building the address
    // space and pushing its state.
    tool.sendFrame(configCanal,
                   LocalCanalClient::message(opcuaCode, opcuaSet) + settings.toBytes());
    const QByteArray running = LocalCanalClient::message(opcuaCode, opcuaState, true, true);
    // Only a state push that equals running exactly counts; other code-22 pushes are skipped and,
    // when a match comes, dropped with it.
    if (!spin(
            [&] { return pushed(opcuaCode, [&](const QByteArray &p) { return p == running; }); })) {
        print("the OPC UA front did not start");
        return;
    }
    print(QStringLiteral("command 22 Set -> running pushed, %1 objects filled: %2 ms")
              .arg(zones + partitions + relays)
              .arg(msSince(timer), 0, 'f', 1));
    if (client.connect(quint16(settings.port)) != UA_STATUSCODE_GOOD) {
        print("no OPC UA session");
        return;
    }
    spin([] { return false; }, 1000);
    printMemory("with the OPC UA front on, 512 zones published, one client");
}

// The zone's state toggles between armed and disarmed; the panel announces
// each change by an event on the zone, as it does.
void OpcUaBench::printIdleProcessorTime(const QString &when)
{
    // The process's ticks are turned into milliseconds with the system tick rate, then divided by
    // the elapsed seconds. For example, 30 ticks at 100 ticks per second over 3 s gives 300 ms / 3
    // = 100 ms per second.
    const qint64 ticksBefore = cpuTicks(app.pid());
    QElapsedTimer idle;
    idle.start();
    // The pause still runs the OPC UA client, so the session and any subscriptions keep being
    // served while the server is measured.
    spin([] { return false; }, 3000);
    const double ms = double(cpuTicks(app.pid()) - ticksBefore) * 1000.0 / sysconf(_SC_CLK_TCK);
    print(QStringLiteral("server processor time, %1: %2 ms per second")
              .arg(when)
              .arg(ms / (double(idle.elapsed()) / 1000.0), 0, 'f', 1));
}

void OpcUaBench::stateLatency()
{
    printIdleProcessorTime(QStringLiteral("one client, no subscription"));
    for (int i = 0; i < followedZones; ++i) {
        const QString path = QStringLiteral("Sensors/Sensor%1/state").arg(i + 1, 3, 10, QChar('0'));
        // Zero is asked for both the publishing and the sampling interval; the intervals the
        // server actually grants are printed next.
        if (!client.subscribe(path, &followed[i], 0.0, 0.0)) {
            print("subscription refused: " + path);
            return;
        }
    }
    print(QStringLiteral("asked 0 ms: granted publishing %1 ms, sampling %2 ms")
              .arg(client.grantedPublishingMs())
              .arg(client.grantedSamplingMs()));
    printIdleProcessorTime(QStringLiteral("%1 zones subscribed, no change").arg(followedZones));
    std::vector<double> opcua;
    std::vector<double> monitoring;
    std::vector<double> added;
    int missed = 0;
    // The loop gives up after five changes that were not seen by both clients, so a broken path
    // cannot stretch the run to 100 timeouts of 5 s.
    for (int i = 0; i < latencySamples && missed < 5; ++i) {
        // Changes at random moments: right after a notification, the next
        // change would always wait a whole publishing interval.
        spin([] { return false; }, QRandomGenerator::global()->bounded(publishingSpreadMs));
        // Zones 1 to followedZones take turns, so each zone changes once in every eight samples.
        const quint16 zone = quint16(1 + i % followedZones);
        // The zone's state is in the high byte of its register. It is set to 109 when that byte is
        // 24, and to 24 otherwise, so every sample is a real change.
        const quint8 state = panel.model().zoneRegister(zone) >> 8 == 24 ? 109 : 24;
        QList<QVariant> &values = followed[zone - 1];
        // Only notifications after this index count, so an older one with the same value cannot
        // end the wait early.
        const int before = values.size();
        const auto push = [&](const QByteArray &payload) {
            qint8 code = 0;
            qint16 nSh = 0;
            qint8 value = 0;
            // A push 15 counts only for this zone and the new state; pushes for other zones stay
            // queued.
            return LocalCanalClient::readMessage(payload, code, nSh, value) && nSh == zone &&
                   quint8(value) == state;
        };
        double seenOpcua = -1;
        double seenMonitoring = -1;
        QElapsedTimer timer;
        // The timer starts before both the state change and the event, so both figures include the
        // server's poll of the panel.
        timer.start();
        panel.model().setZoneState(zone, state);
        PanelEvent event;
        event.code = 44;
        event.zone = zone;
        panel.model().pushEvent(event);
        spin(
            [&] {
                if (seenOpcua < 0 && values.mid(before).contains(QVariant::fromValue<uchar>(state)))
                    seenOpcua = msSince(timer);
                if (seenMonitoring < 0 && pushed(zoneStatePush, push))
                    seenMonitoring = msSince(timer);
                return seenOpcua >= 0 && seenMonitoring >= 0;
            },
            5000);
        // A missed sample is left out of all three lists, which keeps opcua, monitoring and added
        // paired one to one.
        if (seenOpcua < 0 || seenMonitoring < 0) {
            ++missed;
            continue;
        }
        opcua.push_back(seenOpcua);
        monitoring.push_back(seenMonitoring);
        // Negative when the OPC UA notification arrived before the monitoring push.
        added.push_back(seenOpcua - seenMonitoring);
    }
    print("zone state change (with its event) -> push 15 at a monitoring client: " +
          figures(monitoring) + ", p99 " + percentile99(monitoring) + " ms");
    print("zone state change (with its event) -> OPC UA data-change notification: " +
          figures(opcua) + ", p99 " + percentile99(opcua) + " ms");
    print("OPC UA notification after the monitoring push: " + figures(added) + ", p99 " +
          percentile99(added) + " ms");
    if (missed > 0)
        print(QStringLiteral("%1 changes not seen by both within 5 s").arg(missed));
}

void OpcUaBench::wholeAddressSpace()
{
    UaTestClient scada(QStringLiteral("scada"));
    if (scada.connect(quint16(settings.port)) != UA_STATUSCODE_GOOD) {
        print("no OPC UA session for the whole address space");
        return;
    }

    UA_BrowseDescription folder;
    UA_BrowseDescription_init(&folder);
    folder.nodeId = scada.resolve(QStringLiteral("Sensors"));
    folder.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    folder.resultMask = UA_BROWSERESULTMASK_ALL;
    UA_BrowseRequest browse;
    UA_BrowseRequest_init(&browse);
    browse.nodesToBrowse = &folder;
    browse.nodesToBrowseSize = 1;
    // A single browse of the zones' folder with every result field. A continuation point means the
    // server did not return all references in one response.
    UA_BrowseResponse browsed = UA_Client_Service_browse(scada.handle(), browse);
    print(QStringLiteral("browse of the zones' folder: %1, %2 references, continuation %3")
              .arg(QLatin1String(UA_StatusCode_name(browsed.responseHeader.serviceResult)))
              .arg(browsed.resultsSize == 1 ? browsed.results[0].referencesSize : 0)
              .arg(browsed.resultsSize == 1 && browsed.results[0].continuationPoint.length > 0
                       ? "yes"
                       : "no"));
    UA_BrowseResponse_clear(&browsed);

    const QList<QStringList> paths = everyVariable();
    // The element names point into these byte arrays without copying, so names must outlive the
    // translate request.
    QList<QByteArray> names;
    // Sized once up front: each browse path keeps a pointer to the data of its element vector, and
    // that vector must not move afterwards.
    std::vector<std::vector<UA_RelativePathElement>> elements(size_t(paths.size()));
    std::vector<UA_BrowsePath> browsePaths(size_t(paths.size()));
    for (int i = 0; i < paths.size(); ++i) {
        for (const QString &name : paths.at(i)) {
            names.append(name.toUtf8());
            UA_RelativePathElement element;
            UA_RelativePathElement_init(&element);
            element.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
            element.includeSubtypes = true;
            // Browse names below the Objects folder are looked up in namespace 1.
            element.targetName.namespaceIndex = 1;
            element.targetName.name.length = size_t(names.last().size());
            element.targetName.name.data =
                reinterpret_cast<UA_Byte *>(const_cast<char *>(names.last().constData()));
            elements[size_t(i)].push_back(element);
        }
        UA_BrowsePath_init(&browsePaths[size_t(i)]);
        browsePaths[size_t(i)].startingNode = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
        browsePaths[size_t(i)].relativePath.elements = elements[size_t(i)].data();
        browsePaths[size_t(i)].relativePath.elementsSize = elements[size_t(i)].size();
    }
    UA_TranslateBrowsePathsToNodeIdsRequest translate;
    UA_TranslateBrowsePathsToNodeIdsRequest_init(&translate);
    translate.browsePaths = browsePaths.data();
    translate.browsePathsSize = browsePaths.size();
    UA_TranslateBrowsePathsToNodeIdsResponse translated =
        UA_Client_Service_translateBrowsePathsToNodeIds(scada.handle(), translate);
    std::vector<UA_ReadValueId> reads;
    // Only paths that resolved with a good status and exactly one target become reads, so the
    // found count can be lower than the path count.
    for (size_t i = 0; i < translated.resultsSize; ++i) {
        if (translated.results[i].statusCode != UA_STATUSCODE_GOOD ||
            translated.results[i].targetsSize != 1)
            continue;
        UA_ReadValueId read;
        UA_ReadValueId_init(&read);
        // A struct copy that shares memory with translated. This is why translated is cleared only
        // at the end, after the reads and the monitored items have been sent.
        read.nodeId = translated.results[i].targets[0].targetId.nodeId;
        read.attributeId = UA_ATTRIBUTEID_VALUE;
        reads.push_back(read);
    }
    print(QStringLiteral("node ids of %1 variables in one request (%2): %3, %4 found")
              .arg(paths.size())
              .arg(sizeOf(translate, UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSREQUEST))
              .arg(QLatin1String(UA_StatusCode_name(translated.responseHeader.serviceResult)))
              .arg(reads.size()));

    UA_ReadRequest readAll;
    UA_ReadRequest_init(&readAll);
    readAll.nodesToRead = reads.data();
    readAll.nodesToReadSize = reads.size();
    UA_ReadResponse values = UA_Client_Service_read(scada.handle(), readAll);
    print(QStringLiteral("read of them all (%1): %2, %3 values, response %4")
              .arg(sizeOf(readAll, UA_TYPES_READREQUEST))
              .arg(QLatin1String(UA_StatusCode_name(values.responseHeader.serviceResult)))
              .arg(values.resultsSize)
              .arg(sizeOf(values, UA_TYPES_READRESPONSE)));
    UA_ReadResponse_clear(&values);

    // Publishing is asked at 0 ms, like the latency subscriptions. No callbacks are given, since
    // no notification is read here.
    UA_CreateSubscriptionRequest subscription = UA_CreateSubscriptionRequest_default();
    subscription.requestedPublishingInterval = 0.0;
    const UA_CreateSubscriptionResponse created =
        UA_Client_Subscriptions_create(scada.handle(), subscription, nullptr, nullptr, nullptr);
    std::vector<UA_MonitoredItemCreateRequest> items;
    for (const UA_ReadValueId &read : reads) {
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(read.nodeId);
        item.requestedParameters.samplingInterval = 0.0;
        items.push_back(item);
    }
    UA_CreateMonitoredItemsRequest monitor;
    UA_CreateMonitoredItemsRequest_init(&monitor);
    monitor.subscriptionId = created.subscriptionId;
    monitor.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    monitor.itemsToCreate = items.data();
    monitor.itemsToCreateSize = items.size();
    // createDataChanges takes one context, one callback and one delete callback per item, so each
    // array matches the item count.
    std::vector<void *> contexts(items.size(), nullptr);
    std::vector<UA_Client_DataChangeNotificationCallback> callbacks(items.size(),
                                                                    &ignoreDataChange);
    std::vector<UA_Client_DeleteMonitoredItemCallback> deletes(items.size(), nullptr);
    UA_CreateMonitoredItemsResponse monitored = UA_Client_MonitoredItems_createDataChanges(
        scada.handle(), monitor, contexts.data(), callbacks.data(), deletes.data());
    size_t good = 0;
    for (size_t i = 0; i < monitored.resultsSize; ++i)
        good += monitored.results[i].statusCode == UA_STATUSCODE_GOOD ? 1 : 0;
    print(QStringLiteral("a monitored item on each (%1): %2, %3 created")
              .arg(sizeOf(monitor, UA_TYPES_CREATEMONITOREDITEMSREQUEST))
              .arg(QLatin1String(UA_StatusCode_name(monitored.responseHeader.serviceResult)))
              .arg(good));
    // Cleared in this order, after the last request that uses node ids copied out of translated.
    UA_CreateMonitoredItemsResponse_clear(&monitored);
    UA_TranslateBrowsePathsToNodeIdsResponse_clear(&translated);
    printMemory("with a client monitoring the whole address space");
    scada.disconnect();
}

void OpcUaBench::stop()
{
    // Called even when start failed, so the server is always asked to stop with SIGTERM and its
    // exit and fault report are printed.
    client.disconnect();
    printMemory("at the end");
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
    OpcUaBench bench;
    // A failed start skips every measurement but still goes through stop; the exit code stays 0
    // either way.
    if (bench.start()) {
        bench.startFront();
        bench.stateLatency();
        bench.wholeAddressSpace();
    }
    bench.stop();
    return 0;
}
