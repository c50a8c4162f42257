/*
 * Converts one panel event between its fields and the 16-byte little-endian record built through
 * RecordBytes, and stores its times as whole seconds since the epoch. setDateTime also ORs the two
 * time flag bits into flags alongside the time.
 */
#include "panel/model/EventC2000PP.h"

#include "panel/model/RecordBytes.h"

// Assigning a default-constructed value resets every field, flags included, to 0.
void EventC2000PP::clear()
{
    *this = EventC2000PP();
}

void EventC2000PP::setDateTime(const QDateTime &dateTime, bool bit0, bool bit1)
{
    time = quint32(dateTime.toSecsSinceEpoch());
    if (bit0)
        flags |= flagTimeBit0;
    if (bit1)
        flags |= flagTimeBit1;
}

void EventC2000PP::setReceivedTime(const QDateTime &dateTime)
{
    receivedTime = quint32(dateTime.toSecsSinceEpoch());
}

QDateTime EventC2000PP::dateTime() const
{
    return QDateTime::fromSecsSinceEpoch(time);
}

void EventC2000PP::fromByteArray(const QByteArray &bytes)
{
    const RecordBytes in(bytes, recordSize);
    time = in.get<quint32>(0);
    receivedTime = in.get<quint32>(4);
    user = in.get<quint16>(8);
    number = in.get<quint16>(10);
    part = in.get<quint8>(12);
    code = in.get<quint8>(13);
    flags = in.get<quint8>(14);
}

QByteArray EventC2000PP::toByteArray() const
{
    RecordBytes out(recordSize);
    out.put<quint32>(0, time);
    out.put<quint32>(4, receivedTime);
    out.put<quint16>(8, user);
    out.put<quint16>(10, number);
    out.put<quint8>(12, part);
    out.put<quint8>(13, code);
    // Byte 15 is never written, so it stays zero in every record.
    out.put<quint8>(14, flags);
    return out.bytes();
}
