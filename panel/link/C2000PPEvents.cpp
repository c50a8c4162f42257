#include "panel/link/C2000PP.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "panel/link/C2000PPRegisters.h"

namespace Reg = C2000PPRegisters;

namespace {

constexpr quint16 lastOldTimeFirmware = 132;
constexpr quint16 maxUnread = 32767;

constexpr quint8 tagUser = 1;
constexpr quint8 tagPart = 2;
constexpr quint8 tagZone = 3;
constexpr quint8 tagRelay = 5;
constexpr quint8 tagRelayState = 7;
constexpr quint8 tagTime = 11;

constexpr int noDevice = 255;

struct CalendarTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A record cut short lacks the fields behind the cut (zone, user, time):
// read again, it comes whole.
bool isUsableRecord(const QModbusDataUnit &unit, int recordRegisters)
{
    return int(unit.valueCount()) >= qMax(2, recordRegisters) && (unit.value(1) & 0xFF) != 0;
}

} // namespace

// A count read at its guaranteed place puts the events it announces before
// the commands; one that finds nothing unread starts the next period, and
// whatever read wrong before, or waited for its acknowledgement, is gone
// from the panel.
void C2000PP::onUnreadCount(const QModbusDataUnit &unit)
{
    unread = qint16(unit.valueCount() > 0 ? qMin(unit.value(0), maxUnread) : 0);
    if (storedAtLink == -1)
        storedAtLink = unread;
    if (unread > 0)
        codeQueue.removeAll(Reg::unreadCount);
    else {
        unusableRecordSinceMs = -1;
        unackedNumber = -1;
    }
    const bool due = countReadDue();
    if (due || unread == 0) {
        eventsFirst = due && unread > 0;
        countReadDueMs = clock.monotonicMs() + countReadPeriodMs;
    }
}

void C2000PP::onEventRecord(const QModbusDataUnit &unit)
{
    if (!isUsableRecord(unit, eventRegs) && keepRetrying(unit))
        return;
    unusableRecordSinceMs = -1;
    const quint16 number = unit.valueCount() > 0 ? unit.value(0) : 0;
    ackNumber = number;
    awaitAcknowledgement();
    if (number != lastEventNumber) {
        const bool firstSinceLinkUp = lastEventNumber < 0;
        lastEventNumber = number;
        DecodedEvent decoded = decodeEvent(unit);
        if (!firstSinceLinkUp || !isUnacknowledgedEvent(number, decoded.event)) {
            reportEvent(number, decoded);
            return;
        }
    }
    // Already reported: its acknowledgement did not get through (refused, or
    // lost with the link), or its record was not kept, so only the
    // acknowledgement is repeated.
    if (ackHeld)
        emit eventReadAgain();
}

// The panel presents again the event whose acknowledgement it never took:
// the same number and the same record, apart from what the link adds when
// it reads one.
bool C2000PP::isUnacknowledgedEvent(quint16 number, const EventC2000PP &event) const
{
    if (number != unackedNumber)
        return false;
    const auto asRead = [](EventC2000PP e) {
        e.receivedTime = 0;
        e.flags &= quint8(~EventC2000PP::flagStoredBeforeLink);
        return e.toByteArray();
    };
    return asRead(event) == asRead(unackedEvent);
}

void C2000PP::holdAcknowledgements(bool hold)
{
    ackAfterStore = hold;
}

void C2000PP::awaitAcknowledgement()
{
    if (!ackAfterStore) {
        oneShot = OneShot::Acknowledge;
        return;
    }
    ackHeld = true;
    ackGraceOver = false;
}

void C2000PP::eventStored()
{
    if (!ackHeld)
        return;
    releaseAcknowledgement();
    oneShot = OneShot::Acknowledge;
    schedule();
}

// The panel keeps the event in front, so the record read comes round again,
// paced: a disk that refuses at once must not take the link over.
void C2000PP::eventNotStored()
{
    if (!ackHeld)
        return;
    releaseAcknowledgement();
    eventReadDueMs = clock.monotonicMs() + heldRereadPauseMs;
    schedule();
}

bool C2000PP::eventReadDue() const
{
    return !ackHeld && clock.monotonicMs() >= eventReadDueMs;
}

void C2000PP::releaseAcknowledgement()
{
    ackHeld = false;
    ackGraceOver = false;
    ackGraceTimer->stop();
}

// A record that reads wrong (code 0, or shorter than asked) is read again after the
// fillers, for as long as a glitch of the panel may last. Past that it is
// taken as it reads, so that neither it nor the events behind it are lost;
// meanwhile it gives up its place before the commands.
bool C2000PP::keepRetrying(const QModbusDataUnit &unit)
{
    const qint64 now = clock.monotonicMs();
    if (unusableRecordSinceMs < 0)
        unusableRecordSinceMs = now;
    const qint64 waited = now - unusableRecordSinceMs;
    if (waited < unusableRecordBoundMs) {
        eventsFirst = false;
        queueFillers(3);
        return true;
    }
    qCritical("[C2000PP::onEventRecord] запись события %u читается неверно %lld с (регистров %u, "
              "код %u): передана как прочитанная и подтверждена",
              unsigned(unit.valueCount() > 0 ? unit.value(0) : 0), waited / 1000, unit.valueCount(),
              unsigned(unit.valueCount() > 1 ? unit.value(1) & 0xFF : 0));
    return false;
}

void C2000PP::reportEvent(quint16 number, DecodedEvent &decoded)
{
    unackedNumber = number;
    unackedEvent = decoded.event;
    if (storedAtLink > 0)
        decoded.event.flags |= EventC2000PP::flagStoredBeforeLink;
    else
        queueImpliedReads(decoded);
    emit eventReceived(decoded.event);
}

void C2000PP::onAcknowledged()
{
    unackedNumber = -1;
    if (unread > 0)
        --unread;
    if (storedAtLink > 0)
        --storedAtLink;
}

C2000PP::DecodedEvent C2000PP::decodeEvent(const QModbusDataUnit &unit)
{
    const int n = int(unit.valueCount());
    const auto reg = [&unit, n](int i) { return i < n ? unit.value(i) : quint16(0); };
    DecodedEvent decoded;
    EventC2000PP &event = decoded.event;
    event.setReceivedTime(clock.now());
    event.code = quint8(reg(1) & 0xFF);
    int header = 2;
    while (header < n) {
        const quint8 tag = quint8(reg(header) >> 8);
        const quint8 length = quint8(reg(header) & 0xFF);
        const quint16 field = reg(header + 1);
        switch (tag) {
        case tagUser:
            event.user = field;
            break;
        case tagPart:
            event.part = quint8(field & 0xFF);
            event.flags &= quint8(~EventC2000PP::flagRelay);
            break;
        case tagZone:
            event.number = field;
            event.flags &= quint8(~EventC2000PP::flagRelay);
            decoded.zone = field;
            decoded.hasZone = true;
            break;
        case tagRelay:
            event.number = field & 0xFF;
            event.flags |= EventC2000PP::flagRelay;
            decoded.relay = quint8(field & 0xFF);
            decoded.hasRelay = true;
            break;
        case tagRelayState:
            event.part = quint8(field & 0xFF);
            event.flags |= EventC2000PP::flagRelay;
            break;
        case tagTime:
            if (header + 2 < n)
                decodeEventTime(event, field, reg(header + 2), reg(header + 3));
            break;
        default:
            break;
        }
        const int fieldRegs = length != 0 ? length >> 1 : tag == tagTime ? 3 : 1;
        header += fieldRegs + 1;
    }
    return decoded;
}

// Old firmware writes a relay event's time shifted by one byte and without
// the hour; the hour of the last event decoded normally stands in for it.
void C2000PP::decodeEventTime(EventC2000PP &event, quint16 w0, quint16 w1, quint16 w2)
{
    const bool bit0 = w0 & 0x8000;
    bool bit1 = w0 & 0x4000;
    CalendarTime t;
    const bool oldFirmware = version <= lastOldTimeFirmware;
    if (oldFirmware && (event.flags & EventC2000PP::flagRelay) && event.number != 0) {
        t = {2000 + (w2 >> 8), w1 & 0xFF, w1 >> 8, lastHour, (w0 >> 8) & 0x3F, w0 & 0xFF};
        bit1 = true;
    } else {
        t = {2000 + (w2 & 0xFF), w2 >> 8, w1 & 0xFF, (w0 >> 8) & 0x3F, w0 & 0xFF, w1 >> 8};
        if (oldFirmware && t.hour < 24)
            lastHour = quint8(t.hour);
    }
    const QDate date(t.year, t.month, t.day);
    const QTime time(t.hour, t.minute, t.second);
    // An impossible calendar value keeps time 0, as a record without time.
    if (date.isValid() && time.isValid())
        event.setDateTime(QDateTime(date, time, Qt::LocalTime), bit0, bit1);
    else
        event.setDateTime(QDateTime::fromSecsSinceEpoch(0), bit0, bit1);
}

void C2000PP::queueImpliedReads(const DecodedEvent &decoded)
{
    const quint8 code = decoded.event.code;
    if (!decoded.hasZone) {
        if (decoded.hasRelay) {
            queueRelayRead(decoded.relay);
            relayCountdown.remove(decoded.relay);
        }
        return;
    }
    const quint16 z = decoded.zone;
    const int dev = zoneDevice(z);
    const int device = dev < 0 ? noDevice : dev;
    const bool busLost = device == 0 && !clockWritable;
    if (code == deviceLinkLost) {
        if (device != noDevice)
            queueDeviceZoneReads(device);
        if (busLost) {
            queueAllRelaysRead();
            updateZoneState(0, 0);
            deviceZeroLost = true;
        }
    } else if (code == deviceLinkRestored || code == deviceReplaced) {
        if (device != noDevice)
            queueDeviceRuns(device);
        if (device != 0) {
            dropDeviceAdcReads(device);
            queueDeviceAdcRuns(device);
        }
        if (busLost) {
            queueAllRelaysRead();
            deviceZeroLost = false;
        }
    } else if (code == deviceRestart && device == 0) {
        if (clockWritable)
            codeQueue.append(Reg::clock);
        queueStateReads(0);
        queueAllRelaysRead();
    } else {
        queueZoneRead(z);
        if (code == zoneLinkLost)
            emit shOneADC(z, -1);
        if (code == zoneLinkRestored && config.getShType(z) == 6)
            queueAdcRead(z);
        zoneCountdown.remove(z);
    }
}
