/*
 * Holds one ADC sample as a time in seconds since the Unix epoch and a raw reading. It converts
 * the sample to and from its 6-byte record through RecordBytes: the time at offset 0 and the
 * reading at offset 4.
 */
#include "panel/model/AdcC2000PP.h"

#include "panel/model/RecordBytes.h"

void AdcC2000PP::clear()
{
    *this = AdcC2000PP();
}

void AdcC2000PP::setDateTime(const QDateTime &dateTime)
{
    time = quint32(dateTime.toSecsSinceEpoch());
}

QDateTime AdcC2000PP::dateTime() const
{
    return QDateTime::fromSecsSinceEpoch(time);
}

void AdcC2000PP::fromByteArray(const QByteArray &bytes)
{
    const RecordBytes in(bytes, recordSize);
    time = in.get<quint32>(0);
    adc = in.get<qint16>(4);
}

QByteArray AdcC2000PP::toByteArray() const
{
    RecordBytes out(recordSize);
    out.put<quint32>(0, time);
    out.put<qint16>(4, adc);
    return out.bytes();
}
