#pragma once

#include <QDateTime>
#include <QVector>

// One event as the panel keeps it in its log, before it is encoded into the
// register record that the host reads at 46264. Every field is optional: a
// field left at -1 gets no tag in the record. A record can also be given
// as raw registers, which are then served as they are (malformed records,
// unknown tags, odd lengths).
class PanelEvent {
public:
    // Record tags.
    static constexpr quint8 tagUser = 1;
    static constexpr quint8 tagPart = 2;
    static constexpr quint8 tagZone = 3;
    static constexpr quint8 tagRelay = 5;
    static constexpr quint8 tagRelayState = 7;
    static constexpr quint8 tagTime = 11;
    // Where the host reads the record of the oldest unread event.
    static constexpr int recordAddress = 46264;

    quint8 code = 0;
    int zone = -1;
    int part = -1;
    int user = -1;
    int relay = -1;
    int relayState = -1;
    // Invalid: the panel's clock at the moment the event is pushed.
    QDateTime time;
    // The two top bits of the time word (bit 0 → w0 bit 15, bit 1 → w0 bit 14).
    quint8 timeFlags = 0;
    // Non-empty: the record exactly as given; register 0 is replaced by the
    // event number only when replaceNumber is set.
    QVector<quint16> raw;
    bool replaceNumber = false;

    // The record for event `number`, `length` registers long (cut or padded
    // with zeros). Firmware 132 and older put a relay event's time one byte
    // to the right and leave the hour out; `oldRelayTime` asks for that form.
    QVector<quint16> encode(quint16 number, int length, bool oldRelayTime) const;

    bool isRelayEvent() const { return relay >= 0 && zone < 0; }

    // The three clock registers of 46165 and of the time tag.
    static QVector<quint16> clockRegisters(const QDateTime &time);
    // Invalid when the registers hold no real date and time.
    static QDateTime clockFromRegisters(const QVector<quint16> &registers);

private:
    QVector<quint16> timeRegisters(bool oldRelayTime) const;
};
