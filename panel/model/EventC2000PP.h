#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>

// One panel event; its 16 bytes are the same in the event store, in signals
// and in monitoring messages.
struct EventC2000PP {
    static constexpr int recordSize = 16;

    static constexpr quint8 flagTimeBit0 = 0x01;
    static constexpr quint8 flagTimeBit1 = 0x02;
    static constexpr quint8 flagRelay = 0x04;
    static constexpr quint8 flagStoredBeforeLink = 0x08;

    void clear();
    // Flag bits already set stay set.
    void setDateTime(const QDateTime &dateTime, bool bit0, bool bit1);
    void setReceivedTime(const QDateTime &dateTime);
    QDateTime dateTime() const;
    // Bytes the array lacks count as 0.
    void fromByteArray(const QByteArray &bytes);
    QByteArray toByteArray() const;

    quint32 time = 0;
    quint32 receivedTime = 0;
    quint16 user = 0;
    quint16 number = 0;
    quint8 part = 0;
    quint8 code = 0;
    quint8 flags = 0;
};

Q_DECLARE_METATYPE(EventC2000PP)
