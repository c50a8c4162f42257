#pragma once

#include <QByteArray>
#include <QDateTime>

// One sample of a zone's ADC history: raw 8.8 fixed point, signed.
struct AdcC2000PP {
    static constexpr int recordSize = 6;

    void clear();
    void setDateTime(const QDateTime &dateTime);
    QDateTime dateTime() const;
    void fromByteArray(const QByteArray &bytes);
    QByteArray toByteArray() const;

    quint32 time = 0;
    qint16 adc = 0;
};
