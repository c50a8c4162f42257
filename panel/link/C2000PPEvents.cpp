#include "panel/link/C2000PP.h"

namespace {

constexpr quint16 lastOldTimeFirmware = 132;
constexpr quint8 malformedRecordLimit = 15;
constexpr quint16 maxUnread = 32767;

constexpr quint8 tagUser = 1;
constexpr quint8 tagPart = 2;
constexpr quint8 tagZone = 3;
constexpr quint8 tagRelay = 5;
constexpr quint8 tagRelayState = 7;
constexpr quint8 tagTime = 11;

constexpr quint8 codeZoneLinkLost = 187;
constexpr quint8 codeZoneLinkRestored = 188;
constexpr quint8 codeDeviceRestart = 203;
constexpr quint8 codeDeviceLinkLost = 250;
constexpr quint8 codeDeviceLinkRestored = 251;
constexpr quint8 codeDeviceReplaced = 252;
constexpr int noDevice = 255;

struct CalendarTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

} // namespace

void C2000PP::onUnreadCount(const QModbusDataUnit &unit)
{
    unread = qint16(unit.valueCount() > 0 ? qMin(unit.value(0), maxUnread) : 0);
    if (storedAtLink == -1)
        storedAtLink = unread;
    if (unread > 0)
        codeQueue.removeAll(regUnread);
}

void C2000PP::onEventRecord(const QModbusDataUnit &unit)
{
    if (unit.valueCount() < 2 || (unit.value(1) & 0xFF) == 0) {
        onEventRecordMalformed(unit);
        return;
    }
    malformedRecords = 0;
    const quint16 number = unit.value(0);
    ackNumber = number;
    oneShot = 1;
    // Already reported: its acknowledgement did not get through, so only the
    // acknowledgement is repeated.
    if (number == lastEventNumber)
        return;
    lastEventNumber = number;

    DecodedEvent decoded = decodeEvent(unit);
    if (storedAtLink > 0)
        decoded.event.flags |= EventC2000PP::flagStoredBeforeLink;
    else
        queueImpliedReads(decoded);
    emit eventReceived(decoded.event);
}

// A record that never reads properly must not hold back every later alarm:
// after a bounded number of tries it is acknowledged without being reported.
void C2000PP::onEventRecordMalformed(const QModbusDataUnit &unit)
{
    if (++malformedRecords < malformedRecordLimit) {
        queueFillers(3);
        return;
    }
    malformedRecords = 0;
    ackNumber = unit.valueCount() > 0 ? unit.value(0) : 0;
    oneShot = 1;
    qCritical("[C2000PP] запись события %u не прочитана после %d попыток (%u регистров), "
              "подтверждена без обработки",
              unsigned(ackNumber), int(malformedRecordLimit), unit.valueCount());
}

void C2000PP::onAcknowledged()
{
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
    event.setReceivedTime(currentDateTime());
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
    if (code == codeDeviceLinkLost) {
        if (device != noDevice)
            queueDeviceZoneReads(device);
        if (busLost) {
            queueAllRelaysRead();
            updateZoneState(0, 0);
            deviceZeroLost = true;
        }
    } else if (code == codeDeviceLinkRestored || code == codeDeviceReplaced) {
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
    } else if (code == codeDeviceRestart && device == 0) {
        if (clockWritable)
            codeQueue.append(regClock);
        queueStateReads(0);
        queueAllRelaysRead();
    } else {
        queueZoneRead(z);
        if (code == codeZoneLinkLost)
            emit shOneADC(z, -1);
        if (code == codeZoneLinkRestored && config.getShType(z) == 6)
            queueAdcRead(z);
        zoneCountdown.remove(z);
    }
}
