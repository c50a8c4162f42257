#include "panel/link/C2000PP.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "panel/link/C2000PPRegisters.h"

#include <algorithm>
#include <utility>

namespace Reg = C2000PPRegisters;

namespace {

constexpr quint16 partZonesFirmware = 200;
constexpr int maxRunLength = 8;
constexpr quint8 maxPollsPerSecond = 2;
constexpr int maxPollSkips = 9;
constexpr quint8 maxRunsInRow = 1;
constexpr qint64 resultWaitMs = 500;
constexpr qint64 slowResultWaitMs = 700;

// Consecutive zones on one device, at most eight a run, as the panel reads
// them in one request.
class RunBuilder {
public:
    explicit RunBuilder(QMap<quint16, quint16> &runs) : runs(runs) {}

    void add(quint16 nSh, int device)
    {
        if (length > 0 && device == runDevice) {
            ++length;
        } else {
            end();
            first = nSh;
            length = 1;
            runDevice = device;
        }
        if (length == maxRunLength)
            end();
    }
    void end()
    {
        if (length > 0)
            runs.insert(first, quint16(length));
        length = 0;
    }

private:
    QMap<quint16, quint16> &runs;
    quint16 first = 0;
    int length = 0;
    int runDevice = -1;
};

template <typename T> void appendUnique(QList<T> &list, const T &entry)
{
    if (!list.contains(entry))
        list.append(entry);
}

} // namespace

// One request per run, chosen in a fixed order: the acknowledgement and the
// one-zone results, the wait for a held acknowledgement, single requests,
// the events of a guaranteed count read, the configuration, commands, state
// reads, events, the poll, the idle read.
void C2000PP::schedule()
{
    if (version == 0 || awaitingReply)
        return;
    int skips = 0;
    for (;;) {
        if (sendOneShot() || awaitHeldAcknowledgement() || sendCode() || sendAnnouncedEvents())
            return;
        if (configPage >= 0) {
            if (configPage == 0)
                emit configReading(0);
            readInput(quint16(configPage), Reg::configPageLength);
            return;
        }
        if (sendCommandOrRead())
            return;
        if (unread != 0 && eventReadDue()) {
            readHolding(Reg::eventRecord, quint16(eventRegs));
            return;
        }
        if (pollKind == PollKind::Off) {
            readUnreadCount();
            return;
        }
        if (pendingAdcZone != 0 || pendingCounterZone != 0) {
            if (!oneZoneResultDue()) {
                readUnreadCount();
                return;
            }
            oneShot = pendingAdcZone != 0 ? OneShot::ReadAdcResult : OneShot::ReadCounterResult;
            continue;
        }
        if (pollsThisSecond > maxPollsPerSecond || skips > maxPollSkips) {
            readUnreadCount();
            return;
        }
        switch (pollStep()) {
        case PollResult::Sent:
            return;
        case PollResult::Idle:
            readUnreadCount();
            return;
        case PollResult::Skipped:
            ++skips;
            break;
        }
    }
}

bool C2000PP::sendOneShot()
{
    const OneShot shot = std::exchange(oneShot, OneShot::None);
    switch (shot) {
    case OneShot::Acknowledge:
        abandonOneZoneReading();
        writeHolding(Reg::acknowledge, ackNumber);
        return true;
    case OneShot::ReadAdcResult:
        readHolding(Reg::adcResult, 1);
        return true;
    case OneShot::ReadCounterResult:
        readHolding(Reg::counterResult, Reg::counterResultLength);
        return true;
    case OneShot::None:
        break;
    }
    return false;
}

bool C2000PP::sendCode()
{
    while (!codeQueue.isEmpty()) {
        switch (codeQueue.takeFirst()) {
        case Reg::clockAllowed:
            if (version < firstClockFirmware)
                break;
            readDiscrete(Reg::clockAllowed, 1);
            return true;
        case Reg::identity:
            readHolding(Reg::identity, Reg::identityLength);
            return true;
        case Reg::unreadCount:
            readUnreadCount();
            return true;
        case Reg::clock:
            if (!clockWritable)
                break;
            writeClock();
            return true;
        case codeReadClock:
            readHolding(Reg::clock, Reg::clockLength);
            return true;
        default:
            break;
        }
    }
    return false;
}

// A stream of commands would otherwise keep the event read waiting for as
// long as it lasts: the unread count has a place of its own at least every
// countReadPeriodMs of link time, and the records it announces are read
// before any further command.
bool C2000PP::sendAnnouncedEvents()
{
    if (eventsFirst && unread > 0 && eventReadDue()) {
        readHolding(Reg::eventRecord, quint16(eventRegs));
        return true;
    }
    if (!countReadDue())
        return false;
    readUnreadCount();
    return true;
}

bool C2000PP::countReadDue() const
{
    return clock.monotonicMs() >= countReadDueMs;
}

// Each class is served at most twice in a row; serving one clears the
// counters of the classes before it.
bool C2000PP::sendCommandOrRead()
{
    if (relayCmdRun <= maxRunsInRow && !relayCmds.isEmpty()) {
        ++relayCmdRun;
        const Command &cmd = relayCmds.first();
        writeCoil(quint16(Reg::relayBase + cmd.number), cmd.code ? 0xFFFF : 0);
        return true;
    }
    if (partCmdRun <= maxRunsInRow && !partCmds.isEmpty()) {
        relayCmdRun = 0;
        ++partCmdRun;
        const Command &cmd = partCmds.first();
        writeHolding(quint16(Reg::partBase + cmd.number), cmd.code);
        return true;
    }
    if (zoneCmdRun <= maxRunsInRow && !zoneCmds.isEmpty()) {
        relayCmdRun = partCmdRun = 0;
        ++zoneCmdRun;
        const Command &cmd = zoneCmds.first();
        writeHolding(quint16(Reg::zoneBase + cmd.number), cmd.code);
        return true;
    }
    if (zoneReadRun <= maxRunsInRow && !zoneReads.isEmpty()) {
        relayCmdRun = partCmdRun = zoneCmdRun = 0;
        ++zoneReadRun;
        const Run &run = zoneReads.first();
        readHolding(quint16(Reg::zoneBase + run.first), run.count);
        return true;
    }
    if (relayReadRun <= maxRunsInRow && !relayReads.isEmpty()) {
        relayCmdRun = partCmdRun = zoneCmdRun = zoneReadRun = 0;
        ++relayReadRun;
        const Run run = relayReads.takeFirst();
        readCoils(quint16(Reg::relayBase + run.first), run.count);
        return true;
    }
    relayCmdRun = partCmdRun = zoneCmdRun = zoneReadRun = relayReadRun = 0;
    return false;
}

void C2000PP::readUnreadCount()
{
    readHolding(Reg::unreadCount, 1);
}

// A held acknowledgement usually comes free within a millisecond or two:
// the link sends nothing else for that long after the record read, so that
// with a quick disk the acknowledgement is the next request, and an outage
// has no request in between to fall on. Past that, a slow disk keeps the
// link going on with commands, the state reads due (those the event
// implies among them) and the poll, overlapping the sync.
bool C2000PP::awaitHeldAcknowledgement()
{
    if (!ackHeld || ackGraceOver)
        return false;
    if (!ackGraceTimer->isActive())
        ackGraceTimer->start();
    return true;
}

bool C2000PP::oneZoneResultDue() const
{
    return oneZoneElapsed() >= (clockWritable ? resultWaitMs : slowResultWaitMs);
}

C2000PP::PollResult C2000PP::pollStep()
{
    const int a = directAdc ? adcReads.size() : pollType6.size();
    const int b = pollType7.size();
    const int c = pollType8.size();
    if (pollPos >= a + b + c) {
        pollPos = 0;
        if (a + b + c == 0) {
            pollKind = PollKind::Off;
            return PollResult::Idle;
        }
    }
    if (pollPos < a) {
        pollKind = PollKind::Adc6;
        return directAdc ? pollDirectAdc() : pollOneZone(pollType6, Reg::startAdc6);
    }
    if (pollPos < a + b) {
        pollKind = PollKind::Counter7;
        return pollOneZone(pollType7, Reg::startCounter7);
    }
    pollKind = PollKind::Adc8;
    return pollOneZone(pollType8, Reg::startAdc8);
}

// The list rotates before the write, so its head is the zone just written.
C2000PP::PollResult C2000PP::pollOneZone(QList<quint16> &zones, quint16 reg)
{
    ++pollPos;
    if (zones.size() > 1)
        zones.append(zones.takeFirst());
    if (zones.isEmpty())
        return PollResult::Skipped;
    ++pollsThisSecond;
    writeHolding(reg, zones.first());
    return PollResult::Sent;
}

// A run is read at once only while every zone of it answers; otherwise its
// zones are read one by one, and a zone whose link is gone is left out.
C2000PP::PollResult C2000PP::pollDirectAdc()
{
    const Run run = adcReads.first();
    bool allLive = true;
    for (quint16 z = run.first; z < run.first + run.count; ++z) {
        const quint8 state = zoneCache.value(z);
        if (state == 0 || state == zoneLinkLost || state == deviceLinkLost)
            allLive = false;
    }
    if (allLive) {
        ++pollPos;
        ++pollsThisSecond;
        readHolding(quint16(Reg::adcBase + run.first), run.count);
        return PollResult::Sent;
    }
    if (run.count > 1) {
        adcReads.removeFirst();
        for (quint16 z = run.first; z < run.first + run.count; ++z) {
            const quint8 state = zoneCache.value(z);
            if (state != zoneLinkLost && state != deviceLinkLost)
                queueAdcRead(z);
        }
        return PollResult::Skipped;
    }
    const quint8 state = zoneCache.value(run.first);
    if (state == zoneLinkLost || state == deviceLinkLost) {
        adcReads.removeFirst();
    } else if (adcReads.size() > 1) {
        ++pollPos;
        adcReads.append(adcReads.takeFirst());
    }
    return PollResult::Skipped;
}

// ---- Public operations ----

void C2000PP::controlSh(ushort nSh, uchar code)
{
    if (takesZoneCommand(nSh))
        appendUnique(zoneCmds, Command{nSh, code});
}

void C2000PP::controlPart(uchar nPart, uchar code)
{
    const QSet<quint16> zones = config.partZones(nPart);
    if (!expandsPart(nPart, zones)) {
        queuePartCommand(nPart, code);
        return;
    }
    QList<quint16> ordered = zones.values();
    std::sort(ordered.begin(), ordered.end());
    for (quint16 z : ordered)
        controlSh(z, code);
}

void C2000PP::controlRelay(uchar nRl, bool on)
{
    if (takesRelayCommand(nRl))
        appendUnique(relayCmds, Command{nRl, quint8(on ? 1 : 0)});
}

void C2000PP::queuePartCommand(quint8 nPart, quint8 code)
{
    if (partInRange(nPart))
        appendUnique(partCmds, Command{nPart, code});
}

bool C2000PP::partInRange(quint8 nPart) const
{
    return nPart != 0 && isConfiguredPart(nPart) && nPart <= partCount;
}

// Whether a partition command goes to the panel as the commands of its
// zones.
bool C2000PP::expandsPart(quint8 nPart, const QSet<quint16> &zones) const
{
    if (!isConfiguredPart(nPart))
        return !zones.isEmpty();
    if (version == partZonesFirmware && nPart == 1)
        return true;
    return version < partZonesFirmware &&
           std::any_of(zones.cbegin(), zones.cend(),
                       [this](quint16 z) { return config.getShType(z) == 6; });
}

// The counts are read right after the identification; the record length
// comes with them, so a known length means known counts.
bool C2000PP::takesCommands() const
{
    return deviceState == QModbusDevice::ConnectedState && version != 0 && eventRegs != 0;
}

bool C2000PP::takesZoneCommand(quint16 nSh) const
{
    return nSh != 0 && isConfiguredZone(nSh) && nSh <= zoneCount;
}

bool C2000PP::takesPartCommand(quint8 nPart) const
{
    const QSet<quint16> zones = config.partZones(nPart);
    if (expandsPart(nPart, zones))
        return std::any_of(zones.cbegin(), zones.cend(),
                           [this](quint16 z) { return takesZoneCommand(z); });
    return partInRange(nPart);
}

bool C2000PP::takesRelayCommand(quint8 nRl) const
{
    return nRl != 0 && isConfiguredRelay(nRl);
}

void C2000PP::applyConfiguration()
{
    deviceZones.clear();
    stateRuns.clear();
    adcRuns.clear();
    type6Zones.clear();
    type7Zones.clear();
    type8Zones.clear();
    RunBuilder states(stateRuns);
    RunBuilder adc(adcRuns);
    for (int z = 1; z <= config.shBits.size(); ++z) {
        const quint16 nSh = quint16(z);
        if (!isConfiguredZone(nSh)) {
            states.end();
            adc.end();
            continue;
        }
        const int device = zoneDevice(nSh);
        const int type = config.getShType(nSh);
        if (type == 6) {
            type6Zones.append(nSh);
            adc.add(nSh, device);
        } else {
            if (type == 7)
                type7Zones.append(nSh);
            else if (type == 8)
                type8Zones.append(nSh);
            adc.end();
        }
        states.add(nSh, device);
    }
    states.end();
    adc.end();
    maxRelay = config.rlList.isEmpty() ? 0 : config.rlList.last();
    recomputeDirectAdc();
    emit commandScopeChanged();
}

// ---- Look-ups ----

bool C2000PP::isConfiguredZone(quint16 nSh) const
{
    return nSh != 0 && nSh <= config.shBits.size() && config.shBits.testBit(nSh - 1);
}

bool C2000PP::isConfiguredPart(quint8 nPart) const
{
    return nPart != 0 && nPart <= config.partBits.size() && config.partBits.testBit(nPart - 1);
}

bool C2000PP::isConfiguredRelay(quint8 nRl) const
{
    return nRl != 0 && nRl <= config.rlBits.size() && config.rlBits.testBit(nRl - 1);
}

int C2000PP::zoneDevice(quint16 nSh) const
{
    return config.getShDev(nSh);
}

bool C2000PP::onDevices(quint16 nSh, const QSet<int> &devices) const
{
    return devices.contains(0) || devices.contains(zoneDevice(nSh));
}

// Device 0 stands for every configured zone.
const QList<quint16> &C2000PP::zonesOfDevice(int device)
{
    auto found = deviceZones.find(device);
    if (found == deviceZones.end()) {
        QList<quint16> zones;
        for (int z = 1; z <= config.shBits.size(); ++z) {
            if (isConfiguredZone(quint16(z)) && (device == 0 || zoneDevice(quint16(z)) == device))
                zones.append(quint16(z));
        }
        found = deviceZones.insert(device, zones);
    }
    return found.value();
}

// ---- Queueing ----

void C2000PP::queueZoneRead(quint16 nSh)
{
    if (nSh != 0 && isConfiguredZone(nSh) && nSh <= zoneCount)
        appendUnique(zoneReads, Run{nSh, 1});
}

void C2000PP::queueZoneRun(quint16 first, quint16 count)
{
    if (first != 0 && count != 0 && first + count - 1 <= zoneCount)
        appendUnique(zoneReads, Run{first, count});
}

void C2000PP::queueAdcRead(quint16 nSh)
{
    if (nSh != 0 && isConfiguredZone(nSh) && nSh <= zoneCount)
        appendUnique(adcReads, Run{nSh, 1});
}

void C2000PP::queueAdcRun(quint16 first, quint16 count)
{
    if (first != 0 && count != 0 && first + count - 1 <= zoneCount)
        appendUnique(adcReads, Run{first, count});
}

void C2000PP::queueRelayRead(quint8 nRl)
{
    if (nRl != 0 && isConfiguredRelay(nRl) && nRl <= relayCount)
        appendUnique(relayReads, Run{nRl, 1});
}

void C2000PP::queueAllRelaysRead()
{
    if (maxRelay != 0)
        appendUnique(relayReads, Run{1, maxRelay});
}

void C2000PP::queueDeviceRuns(int device)
{
    for (auto run = stateRuns.cbegin(); run != stateRuns.cend(); ++run) {
        if (device == 0 || zoneDevice(run.key()) == device)
            queueZoneRun(run.key(), run.value());
    }
}

void C2000PP::queueDeviceAdcRuns(int device)
{
    queueAdcRunsOf({device});
}

void C2000PP::queueAdcRunsOf(const QSet<int> &devices)
{
    for (auto run = adcRuns.cbegin(); run != adcRuns.cend(); ++run) {
        if (onDevices(run.key(), devices))
            queueAdcRun(run.key(), run.value());
    }
    if (pollKind == PollKind::Off)
        pollKind = PollKind::Adc6;
}

void C2000PP::dropDeviceAdcReads(int device)
{
    dropAdcReadsOf({device});
}

void C2000PP::dropAdcReadsOf(const QSet<int> &devices)
{
    adcReads.erase(std::remove_if(adcReads.begin(), adcReads.end(),
                                  [&](const Run &run) { return onDevices(run.first, devices); }),
                   adcReads.end());
}

void C2000PP::queueDeviceZoneReads(int device)
{
    const QList<quint16> zones = zonesOfDevice(device);
    for (quint16 z : zones)
        queueZoneRead(z);
}

// Zones with a known state go in runs; the others one by one, so that a
// zone that does not answer cannot spoil the reading of its neighbours.
void C2000PP::queueStateReads(int device)
{
    QMap<quint16, quint16> runs;
    RunBuilder builder(runs);
    for (int z = 1; z <= config.shBits.size(); ++z) {
        const quint16 nSh = quint16(z);
        if (!isConfiguredZone(nSh) || (device != 0 && zoneDevice(nSh) != device)) {
            builder.end();
            continue;
        }
        if (zoneCache.value(nSh) != 0) {
            builder.add(nSh, zoneDevice(nSh));
            continue;
        }
        builder.end();
        builder.add(nSh, -2);
        builder.end();
    }
    builder.end();
    for (auto run = runs.cbegin(); run != runs.cend(); ++run)
        queueZoneRun(run.key(), run.value());
}

// Reads whose replies are not used: they give the panel time before the
// next command or state read.
void C2000PP::queueFillers(int n)
{
    if (n == 0 || codeQueue.size() > maxQueuedCodesForFillers)
        return;
    codeQueue.append(Reg::identity);
    if (n == 1)
        return;
    codeQueue.append(codeReadClock);
    if (n == 2)
        return;
    if (codeQueue.size() < n) {
        for (int i = 0; i < n - 2; ++i)
            codeQueue.append(Reg::unreadCount);
    }
}

void C2000PP::mergeAdcReads()
{
    for (auto run = adcRuns.cbegin(); run != adcRuns.cend(); ++run) {
        if (run.value() < 2)
            continue;
        bool allSingle = true;
        for (quint16 z = run.key(); z < run.key() + run.value(); ++z)
            allSingle = allSingle && adcReads.contains(Run{z, 1});
        if (!allSingle)
            continue;
        for (quint16 z = run.key(); z < run.key() + run.value(); ++z)
            adcReads.removeAll(Run{z, 1});
        queueAdcRun(run.key(), run.value());
    }
}
