/*
 * Encodes a logged event into its register record, and converts the clock to and from its three
 * registers. encode() either copies a raw record or builds one from the event number, the code, a
 * tagged pair for each field that is set, and the time tag with three time registers. The record
 * is then cut or zero-padded to the requested length.
 */
#include "tools/panelsim/PanelEvent.h"

namespace {

quint16 header(quint8 tag, quint8 lengthBytes)
{
    // Tag in the high byte, length in bytes in the low byte: header(3, 2) is 0x0302.
    return quint16(tag) << 8 | lengthBytes;
}

void appendField(QVector<quint16> &record, quint8 tag, int value)
{
    if (value < 0)
        return;
    record << header(tag, 2) << quint16(value);
}

} // namespace

QVector<quint16> PanelEvent::encode(quint16 number, int length, bool oldRelayTime) const
{
    QVector<quint16> record;
    if (!raw.isEmpty()) {
        record = raw;
        if (replaceNumber)
            record[0] = number;
    } else {
        record << number << code;
        appendField(record, tagUser, user);
        appendField(record, tagPart, part);
        appendField(record, tagZone, zone);
        appendField(record, tagRelay, relay);
        appendField(record, tagRelayState, relayState);
        record << header(tagTime, 6) << timeRegisters(oldRelayTime && isRelayEvent());
    }
    // qMax turns a negative length into an empty record.
    record.resize(qMax(0, length));
    return record;
}

QVector<quint16> PanelEvent::timeRegisters(bool oldRelayTime) const
{
    const QDate date = time.date();
    const QTime clock = time.time();
    const quint16 year = quint16(date.year() - 2000) & 0xFF;
    const quint16 flag0 = (timeFlags & 0x01) ? 0x8000 : 0;
    if (oldRelayTime) {
        // Old firmware shifts a relay event's time one byte to the right
        // and has no room left for the hour.
        return {quint16(flag0 | clock.minute() << 8 | clock.second()),
                quint16(date.day() << 8 | date.month()), quint16(year << 8)};
    }
    const quint16 flag1 = (timeFlags & 0x02) ? 0x4000 : 0;
    // The hour is masked to six bits so it never reaches the flag bits: 14:05:09 on 3 March 2024
    // without flags gives 0x0E05, 0x0903, 0x0318.
    return {quint16(flag0 | flag1 | (clock.hour() & 0x3F) << 8 | clock.minute()),
            quint16(clock.second() << 8 | date.day()), quint16(date.month() << 8 | year)};
}

QVector<quint16> PanelEvent::clockRegisters(const QDateTime &time)
{
    const QDate date = time.date();
    const QTime clock = time.time();
    // (year + 48) & 0xFF equals year - 2000 modulo 256, so 2024 gives 24, the same byte as in the
    // time tag; no flags or hour mask here.
    return {quint16(clock.hour() << 8 | clock.minute()), quint16(clock.second() << 8 | date.day()),
            quint16(date.month() << 8 | ((date.year() + 48) & 0xFF))};
}

QDateTime PanelEvent::clockFromRegisters(const QVector<quint16> &registers)
{
    if (registers.size() != 3)
        return QDateTime();
    const QDate date(2000 + (registers[2] & 0xFF), registers[2] >> 8, registers[1] & 0xFF);
    const QTime clock(registers[0] >> 8, registers[0] & 0xFF, registers[1] >> 8);
    // Out-of-range fields such as month 0 or hour 25 make the date or time invalid, and the result
    // is then an invalid QDateTime.
    if (!date.isValid() || !clock.isValid())
        return QDateTime();
    return QDateTime(date, clock);
}
