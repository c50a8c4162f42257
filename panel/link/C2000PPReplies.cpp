#include "panel/link/C2000PP.h"

#include "core/Clock.h"
#include "panel/link/C2000PPRegisters.h"
#include "panel/model/EventVocabulary.h"

#include <QModbusReply>
#include <QVariant>

#include <utility>

namespace Reg = C2000PPRegisters;

namespace {

constexpr quint8 maxRetries = 14;
constexpr quint8 maxResultRetries = 20;
constexpr quint8 maxRecheck251 = 14;
constexpr quint8 countdownStart = 5;
constexpr int noExceptionCode = 255;
constexpr quint16 maxZone = 512;
constexpr quint16 maxNumber8 = 255;

bool isBusy(int code)
{
    return code == 6 || code == 15;
}

bool isRetryable(int code)
{
    return code == 6 || code == 11 || code == 15;
}

bool inRange(int address, int base, int count)
{
    return address > base && address <= base + count;
}

} // namespace

// ---- Routing ----

void C2000PP::readyRead()
{
    routeReply(qobject_cast<QModbusReply *>(sender()), false);
}

void C2000PP::readyWrite()
{
    routeReply(qobject_cast<QModbusReply *>(sender()), true);
}

// Only the reply to the request in flight is handled; anything else (a late
// answer to a request the link has already given up) would otherwise start a
// second request.
bool C2000PP::acceptReply(QModbusReply *reply)
{
    const QVariant address = reply->property("startAddress");
    if (!awaitingReply || (address.isValid() && address.toInt() != inFlight.startAddress())) {
        // Replies aborted with a lost link are expected; others are not.
        if (deviceState == QModbusDevice::ConnectedState)
            qWarning("[C2000PP] ответ на регистр %d не ожидался и отброшен", address.toInt());
        return false;
    }
    awaitingReply = false;
    return true;
}

void C2000PP::routeReply(QModbusReply *reply, bool write)
{
    if (reply == nullptr)
        return;
    reply->deleteLater();
    if (!acceptReply(reply))
        return;
    switch (reply->error()) {
    case QModbusDevice::NoError:
        ++rxSecond;
        ++rxMinute;
        routeResult(reply->result(), write);
        break;
    case QModbusDevice::ProtocolError: {
        ++rxSecond;
        ++rxMinute;
        const QModbusResponse raw = reply->rawResult();
        const int code =
            raw.isException() && raw.dataSize() > 0 ? int(raw.exceptionCode()) : noExceptionCode;
        const int address = reply->property("startAddress").toInt();
        if (write) {
            onWriteException(code, address);
        } else {
            onReadException(code, address);
            // An answer, if a refusal: the panel is there, ask again at once.
            if (version == 0)
                identifyNow();
        }
        break;
    }
    default:
        // A failed identification is paced, so that a link that fails at
        // once does not spin.
        if (version != 0 && inFlight.startAddress() != Reg::counts) {
            reidentify();
        } else {
            reset();
            identifyLater();
        }
        break;
    }
}

void C2000PP::routeResult(const QModbusDataUnit &unit, bool write)
{
    switch (unit.registerType()) {
    case QModbusDataUnit::Coils:
        write ? onCoilWritten(unit) : onCoilsRead(unit);
        return;
    case QModbusDataUnit::DiscreteInputs:
        if (!write) {
            onDiscreteRead(unit);
            return;
        }
        break;
    case QModbusDataUnit::HoldingRegisters:
        write ? onHoldingWritten(unit) : onHoldingRead(unit);
        return;
    case QModbusDataUnit::InputRegisters:
        if (!write) {
            onInputRead(unit);
            return;
        }
        break;
    default:
        break;
    }
    schedule();
}

// ---- Reads ----

void C2000PP::onCoilsRead(const QModbusDataUnit &unit)
{
    const int first = unit.startAddress() - Reg::relayBase;
    if (version != 0 && inRange(unit.startAddress(), Reg::relayBase, relayCount)) {
        for (uint j = 0; j < unit.valueCount() && first + int(j) <= maxNumber8; ++j) {
            const quint8 nRl = quint8(first + int(j));
            if (isConfiguredRelay(nRl))
                updateRelayState(nRl, unit.value(int(j)) == 1);
        }
    }
    schedule();
}

void C2000PP::onDiscreteRead(const QModbusDataUnit &unit)
{
    if (version != 0 && unit.startAddress() == Reg::clockAllowed) {
        const bool allowed = unit.valueCount() > 0 && unit.value(0) != 0;
        setClockWritable(allowed);
        if (allowed)
            codeQueue.append(Reg::clock);
    }
    schedule();
}

// Only the page asked for counts: one still on its way from a reading that
// was cancelled and started again would stand in for the new first page.
void C2000PP::onInputRead(const QModbusDataUnit &unit)
{
    if (version != 0 && configPage >= 0 && unit.startAddress() == configPage)
        onConfigPage(unit);
    schedule();
}

void C2000PP::onHoldingRead(const QModbusDataUnit &unit)
{
    // Identification sends its own next request; the scheduler must not add
    // a second one.
    if (version == 0) {
        onIdentity(unit);
        return;
    }
    const int a = unit.startAddress();
    if (inRange(a, Reg::zoneBase, zoneCount))
        onZoneStates(unit);
    else if (inRange(a, Reg::adcBase, zoneCount))
        onAdcValues(unit);
    else if (a == Reg::eventRecord)
        onEventRecord(unit);
    else if (a == Reg::unreadCount)
        onUnreadCount(unit);
    else if (a == Reg::adcResult)
        onAdcResult(unit);
    else if (a == Reg::counterResult)
        onCounterResult(unit);
    else if (a == Reg::counts)
        onCounts(unit);
    schedule();
}

// The states the panel sent; a zone it left out keeps its state and is read
// again on its own, as after a refused run, so that a short answer does not
// make an alarm look cleared.
void C2000PP::onZoneStates(const QModbusDataUnit &unit)
{
    if (unit.valueCount() == 0 && !zoneReads.isEmpty()) {
        onZoneReadFailed(true);
        return;
    }
    const quint16 first = quint16(unit.startAddress() - Reg::zoneBase);
    if (!zoneReads.isEmpty()) {
        const Run run = zoneReads.takeFirst();
        if (run.count == 1)
            zoneReadFails.remove(run.first);
    }
    QSet<int> lost;
    QSet<int> restored;
    for (uint j = 0; j < unit.valueCount(); ++j) {
        const quint16 z = quint16(first + j);
        if (z == 0 || z > config.shBits.size() || !isConfiguredZone(z))
            continue;
        const quint8 state = decodeZoneRegister(unit.value(int(j)));
        const quint8 previous = zoneCache.value(z);
        const int device = zoneDevice(z);
        // While the panel has lost its own bus, the other devices' zones
        // read as nothing useful.
        if (deviceZeroLost && device != 0) {
            if (state == deviceLinkRestored)
                recheckZone251(z);
            continue;
        }
        if (!updateZoneState(z, state)) {
            if (state == deviceLinkRestored)
                recheckZone251(z);
            continue;
        }
        if (state == deviceLinkRestored) {
            recheck251.remove(z);
            queueZoneRead(z);
        }
        if (state == deviceLinkLost) {
            lost.insert(device);
            if (device == 0 && !clockWritable) {
                updateZoneState(0, 0);
                updateZoneState(z, deviceLinkLost);
                deviceZeroLost = true;
            }
        } else if (previous == deviceLinkLost) {
            restored.insert(device);
            if (device == 0 && !clockWritable)
                deviceZeroLost = false;
        }
    }
    if (!lost.isEmpty())
        dropAdcReadsOf(lost);
    if (!restored.isEmpty())
        queueAdcRunsOf(restored);
    for (int z = first + int(unit.valueCount()); z < first + int(inFlight.valueCount()); ++z)
        queueZoneRead(quint16(z));
}

// A zone that keeps reporting "link restored" is read again a bounded
// number of times until it shows its real state.
void C2000PP::recheckZone251(quint16 nSh)
{
    auto found = recheck251.find(nSh);
    if (found == recheck251.end()) {
        recheck251.insert(nSh, 1);
        queueZoneRead(nSh);
    } else if (found.value() <= maxRecheck251) {
        ++found.value();
        queueZoneRead(nSh);
    }
}

quint8 C2000PP::decodeZoneRegister(quint16 value) const
{
    const quint8 hi = quint8(value >> 8);
    const quint8 lo = quint8(value & 0xFF);
    if (hi == 0)
        return lo;
    if (lo == 0)
        return hi;
    return EventVocabulary::convertStateToPriority(lo) < EventVocabulary::convertStateToPriority(hi)
               ? lo
               : hi;
}

void C2000PP::onAdcValues(const QModbusDataUnit &unit)
{
    const quint16 first = quint16(unit.startAddress() - Reg::adcBase);
    if (adcReads.size() > 1)
        adcReads.append(adcReads.takeFirst());
    const bool onlyAdc = pollType7.isEmpty() && pollType8.isEmpty();
    if ((onlyAdc && pollsThisSecond == adcReads.size()) ||
        (!onlyAdc && pollsThisSecond > adcReads.size()))
        pollsThisSecond = 15;
    // Only the values sent: a missing one is no reading, and a made-up 0
    // would reach the histories and the scenarios as one.
    if (unit.valueCount() == 1) {
        adcReadFails.remove(first);
        emit shOneADC(first, qint16(unit.value(0)));
    } else if (unit.valueCount() > 1) {
        QMap<quint16, qint16> values;
        for (uint j = 0; j < unit.valueCount(); ++j)
            values.insert(quint16(first + j), qint16(unit.value(int(j))));
        emit shMultiADC(values);
    }
}

// An answer without the value is no reading, as for the counter.
void C2000PP::onAdcResult(const QModbusDataUnit &unit)
{
    const quint16 zone = std::exchange(pendingAdcZone, 0);
    if (unit.valueCount() == 0 || zone == 0)
        return;
    qint16 value = qint16(unit.value(0));
    // A low byte of 1 is the panel's marker, not part of the reading.
    if ((value & 0xFF) == 1)
        value = qint16(value & 0xFF00);
    emit shOneADC(zone, value);
}

void C2000PP::onCounterResult(const QModbusDataUnit &unit)
{
    if (unit.valueCount() == 3 && pendingCounterZone != 0) {
        const qulonglong counter =
            qulonglong(unit.value(0)) << 32 | qulonglong(unit.value(1)) << 16 | unit.value(2);
        emit shOneCounter(pendingCounterZone, counter);
    }
    pendingCounterZone = 0;
}

// ---- Writes ----

void C2000PP::onHoldingWritten(const QModbusDataUnit &unit)
{
    if (version == 0)
        return;
    const int a = unit.startAddress();
    if (a == Reg::acknowledge) {
        onAcknowledged();
    } else if (a == Reg::startAdc6 || a == Reg::startCounter7 || a == Reg::startAdc8) {
        onOneZoneStarted(quint16(a), unit.valueCount() > 0 ? unit.value(0) : 0);
    } else if (inRange(a, Reg::zoneBase, maxZone)) {
        zoneCountdown.insert(quint16(a - Reg::zoneBase), countdownStart);
        onCommandDone(zoneCmds, zoneCmdFails, a - Reg::zoneBase);
    } else if (inRange(a, Reg::partBase, maxNumber8)) {
        const QSet<quint16> zones = config.partZones(quint8(a - Reg::partBase));
        for (quint16 z : zones)
            zoneCountdown.insert(z, countdownStart);
        onCommandDone(partCmds, partCmdFails, a - Reg::partBase);
    }
    schedule();
}

void C2000PP::onCoilWritten(const QModbusDataUnit &unit)
{
    if (version == 0)
        return;
    const int a = unit.startAddress();
    if (inRange(a, Reg::relayBase, maxNumber8)) {
        relayCountdown.insert(quint16(a - Reg::relayBase), countdownStart);
        onCommandDone(relayCmds, relayCmdFails, a - Reg::relayBase);
    }
    schedule();
}

// The head leaves its queue when the echo names its own register, whatever
// the counts the panel reported: otherwise it would be sent for ever.
void C2000PP::onCommandDone(QList<Command> &queue, QMap<quint16, quint8> &fails, int number)
{
    if (!queue.isEmpty() && queue.first().number == number) {
        fails.remove(queue.takeFirst().number);
        if (!clockWritable)
            queueFillers(3);
    }
}

void C2000PP::onOneZoneStarted(quint16 address, quint16 zone)
{
    oneZoneFails = 0;
    oneZoneStartMs = clock.monotonicMs();
    if (address == Reg::startCounter7)
        pendingCounterZone = zone;
    else
        pendingAdcZone = zone;
}

// ---- Exceptions ----

void C2000PP::onReadException(int code, int address)
{
    if (isBusy(code) && codeQueue.size() <= maxQueuedCodesForFillers)
        queueFillers(3);
    if (configPage >= 0) {
        failConfigReading(-1);
    } else if (address == Reg::counts && version != 0) {
        // Without the counts every command would be refused silently.
        reidentify();
    } else if (inRange(address, Reg::zoneBase, zoneCount) && !zoneReads.isEmpty()) {
        onZoneReadFailed(isRetryable(code));
    } else if (inRange(address, Reg::adcBase, zoneCount) && !adcReads.isEmpty()) {
        onAdcReadFailed();
    } else if (address == Reg::adcResult || address == Reg::counterResult) {
        onOneZoneResultFailed(address == Reg::counterResult);
    }
    schedule();
}

void C2000PP::onZoneReadFailed(bool retryable)
{
    const Run run = zoneReads.takeFirst();
    if (run.count >= 2) {
        for (quint16 z = run.first; z < run.first + run.count; ++z)
            queueZoneRead(z);
        return;
    }
    if (retryable && ++zoneReadFails[run.first] <= maxRetries) {
        queueZoneRead(run.first);
        return;
    }
    zoneReadFails.remove(run.first);
    if (!deviceZeroLost)
        updateZoneState(run.first, 0);
}

void C2000PP::onAdcReadFailed()
{
    const Run run = adcReads.takeFirst();
    if (run.count >= 2) {
        for (quint16 z = run.first; z < run.first + run.count; ++z)
            queueAdcRead(z);
        return;
    }
    if (++adcReadFails[run.first] <= maxRetries)
        queueAdcRead(run.first);
    else
        adcReadFails.remove(run.first);
}

// An acknowledgement released while the result was being read keeps its
// place before the result's next read.
void C2000PP::onOneZoneResultFailed(bool counter)
{
    if (oneZoneFails < maxNumber8)
        ++oneZoneFails;
    if (oneZoneFails > maxResultRetries) {
        if (counter)
            pendingCounterZone = 0;
        else
            pendingAdcZone = 0;
        queueFillers(1);
    } else if (oneShot != OneShot::Acknowledge) {
        oneShot = counter ? OneShot::ReadCounterResult : OneShot::ReadAdcResult;
    }
}

void C2000PP::onWriteException(int code, int address)
{
    if (isBusy(code)) {
        if (codeQueue.size() <= maxQueuedCodesForFillers)
            queueFillers(3);
        if (address == Reg::clock) {
            schedule();
            return;
        }
    }
    if (address == Reg::clock) {
        if (code == 1)
            setClockWritable(false);
    } else if (!zoneCmds.isEmpty() && address == Reg::zoneBase + zoneCmds.first().number) {
        retryCommand(zoneCmds, zoneCmdFails, code,
                     [this](const Command &c) { controlSh(c.number, c.code); });
    } else if (!partCmds.isEmpty() && address == Reg::partBase + partCmds.first().number) {
        retryCommand(partCmds, partCmdFails, code,
                     [this](const Command &c) { queuePartCommand(quint8(c.number), c.code); });
    } else if (!relayCmds.isEmpty() && address == Reg::relayBase + relayCmds.first().number) {
        retryCommand(relayCmds, relayCmdFails, code,
                     [this](const Command &c) { controlRelay(quint8(c.number), c.code != 0); });
    } else if (!isRetryable(code)) {
        dropPolledZone(address);
    }
    schedule();
}

void C2000PP::retryCommand(QList<Command> &queue, QMap<quint16, quint8> &fails, int code,
                           const std::function<void(const Command &)> &requeue)
{
    const Command cmd = queue.takeFirst();
    if (isRetryable(code) && ++fails[cmd.number] <= maxRetries) {
        requeue(cmd);
        return;
    }
    fails.remove(cmd.number);
}

// The zone at the head of its poll list is the one just written.
void C2000PP::dropPolledZone(int address)
{
    QList<quint16> *zones = address == Reg::startAdc6       ? &pollType6
                            : address == Reg::startCounter7 ? &pollType7
                            : address == Reg::startAdc8     ? &pollType8
                                                            : nullptr;
    if (zones != nullptr && !zones->isEmpty())
        zones->removeFirst();
}

// ---- Caches ----

bool C2000PP::updateZoneState(quint16 nSh, quint8 state)
{
    if (nSh == 0) {
        if (zoneCache.isEmpty())
            return false;
        zoneCache.clear();
        emit shStateChanged(0, state);
        return true;
    }
    if (zoneCache.value(nSh) == state)
        return false;
    if (state == 0)
        zoneCache.remove(nSh);
    else
        zoneCache.insert(nSh, state);
    emit shStateChanged(nSh, state);
    return true;
}

void C2000PP::updateRelayState(quint8 nRl, bool on)
{
    const auto found = relayCache.constFind(nRl);
    if (found != relayCache.constEnd() && found.value() == on)
        return;
    relayCache.insert(nRl, on);
    emit rlStateChanged(nRl, on);
}
