#pragma once

#include <QByteArray>
#include <QDateTime>

// One sample of a zone's counter history. The file keeps only the low 32
// bits of the counter, so a value read back has its high half 0.
struct CounterC2000PP {
    static constexpr int recordSize = 12;

    void clear();
    void setDateTime(const QDateTime &dateTime);
    QDateTime dateTime() const;
    void fromByteArray(const QByteArray &bytes);
    QByteArray toByteArray() const;

    quint32 time = 0;
    quint64 counter = 0;
};
