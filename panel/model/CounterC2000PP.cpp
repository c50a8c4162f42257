/*
 * Converts one counter sample between its fields and a 12-byte little-endian record built through
 * RecordBytes, with the time kept as whole seconds since the epoch.
 */
#include "panel/model/CounterC2000PP.h"

#include "panel/model/RecordBytes.h"

void CounterC2000PP::clear()
{
    *this = CounterC2000PP();
}

void CounterC2000PP::setDateTime(const QDateTime &dateTime)
{
    time = quint32(dateTime.toSecsSinceEpoch());
}

QDateTime CounterC2000PP::dateTime() const
{
    return QDateTime::fromSecsSinceEpoch(time);
}

void CounterC2000PP::fromByteArray(const QByteArray &bytes)
{
    const RecordBytes in(bytes, recordSize);
    time = in.get<quint32>(0);
    counter = in.get<quint32>(8);
}

QByteArray CounterC2000PP::toByteArray() const
{
    RecordBytes out(recordSize);
    out.put<quint32>(0, time);
    // The counter goes at offset 8, so bytes 4 to 7 of the record are left zero.
    out.put<quint32>(8, quint32(counter));
    return out.bytes();
}
