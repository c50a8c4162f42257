#pragma once

#include "panel/model/ConfigC2000PP.h"
#include "tools/panelsim/PanelEvent.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QModbusDataUnit>
#include <QObject>
#include <QVector>

#include <optional>

// What the panel interface holds and does, register by register: identity
// and counts, the clock and its write flag (discrete input 8), zone state
// registers, relay coils, direct ADC registers, the one-zone ADC and
// counter readings, the event log with its acknowledgement, zone, partition
// and relay commands (which change states and log events), and the
// configuration image as input registers 0 to 2623.
//
// It starts as a panel of type 36, firmware 201, 255 relays, 512 zones, 64
// partitions, 32-byte event records, clock writable, with the fixture image
// (FixtureImage), every zone and relay at 0 and an empty event log.
//
// Commands behave as the panel's: a zone command (24, 109, 111, 112) puts
// its code into the high byte of the zone register and logs that event
// with the zone and its partition; a partition command does the same for
// every zone whose partition byte names the partition; a coil write sets
// the relay and logs event 128 with the relay and its state. Other codes
// are refused with exception 3. Writing the number of the event in front
// to 46163 removes it; any other number is accepted and changes nothing.
//
// read() and write() are the whole register map; everything else is for
// tests and the control channel. Addresses are Modbus PDU addresses; an
// address outside the map gets exception 2.
class PanelModel : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 deviceTypeC2000PP = 36;
    static constexpr int maxEvents = 65535;
    // Relay event code: "the state of an output changed".
    static constexpr quint8 relayEventCode = 128;

    // exception 0: success, with the values read (bits as 0 or 1).
    struct Result {
        quint8 exception = 0;
        QVector<quint16> values;
    };

    explicit PanelModel(QObject *parent = nullptr);

    // --- identity, counts, configuration
    // An image shorter than 4224 bytes is refused (false).
    bool setImage(const QByteArray &image);
    const QByteArray &image() const { return config.image; }
    const ConfigC2000PP &configuration() const { return config; }
    // Input registers 0..2623: the image as the panel answers it.
    const QVector<quint16> &inputRegisters() const { return input; }
    void setDeviceType(quint16 type) { deviceType = type; }
    void setFirmware(quint16 version) { firmwareVersion = version; }
    quint16 firmware() const { return firmwareVersion; }
    // Counts reported at 46144, whatever they are; zones, relays and
    // partitions beyond them (or beyond 512, 255, 64) do not exist.
    void setCounts(quint16 relays, quint16 zones, quint16 parts);
    quint16 relayCount() const { return relays; }
    quint16 zoneCount() const { return zones; }
    quint16 partCount() const { return parts; }
    // 46150: event record length in bytes; the record has half as many registers.
    void setEventRecordBytes(quint16 bytes) { recordBytes = bytes; }
    int eventRegisters() const { return recordBytes >> 1; }
    // Discrete input 8. While clear, a clock write is refused with exception 1.
    void setClockWritable(bool writable) { clockFlag = writable; }
    bool clockWritable() const { return clockFlag; }

    // --- zones, relays, readings
    // The zone register: high byte and low byte, one state code each.
    void setZoneRegister(quint16 nSh, quint16 value);
    void setZoneState(quint16 nSh, quint8 state) { setZoneRegister(nSh, quint16(state) << 8); }
    quint16 zoneRegister(quint16 nSh) const { return zoneRegs.value(nSh); }
    void setRelay(quint8 nRl, bool on);
    bool relay(quint8 nRl) const { return relayOn.value(nRl); }
    // Raw ADC value (8.8 fixed point), served at 29999 + nSh and by 46328.
    void setAdc(quint16 nSh, qint16 raw) { adcValues[nSh] = raw; }
    qint16 adc(quint16 nSh) const { return adcValues.value(nSh); }
    // 48-bit counter, served by 46332..46334.
    void setCounter(quint16 nSh, quint64 value) { counters[nSh] = value & 0xFFFFFFFFFFFFull; }
    quint64 counter(quint16 nSh) const { return counters.value(nSh); }
    // Time from the start write (46179, 46180, 46181) to the result; until
    // then the result register answers exception 6 (busy).
    void setOneZoneDelay(int ms) { oneZoneDelayMs = qMax(0, ms); }

    // --- event log
    // Appends an event and returns its number. A raw record without
    // replaceNumber keeps its own register 0 as number. Refused (returns -1)
    // when the log already holds maxEvents.
    int pushEvent(PanelEvent event);
    int unread() const { return events.size(); }
    // The record that 46264 serves now (zeros when the log is empty).
    QVector<quint16> headRecord(int length) const;
    // Number the next pushed event gets; numbers wrap at 65536.
    void setNextEventNumber(quint16 number) { nextNumber = number; }
    quint16 nextEventNumber() const { return nextNumber; }
    int acknowledgedCount() const { return acknowledged; }
    void clearEvents() { events.clear(); }

    // --- clock
    QDateTime clock() const { return QDateTime::currentDateTime().addSecs(clockOffset); }
    void setClock(const QDateTime &time);
    // Every clock write the panel accepted, newest last (at most 1000 kept).
    const QList<QVector<quint16>> &clockWrites() const { return clockLog; }

    // --- the register map
    Result read(QModbusDataUnit::RegisterType table, int address, int count);
    // Returns the exception code, 0 for success.
    quint8 write(QModbusDataUnit::RegisterType table, int address, const QVector<quint16> &values);

signals:
    void zoneCommanded(quint16 nSh, quint16 code);
    void partCommanded(quint8 nPart, quint16 code);
    void relayCommanded(quint8 nRl, bool on);
    void eventPushed(quint16 number);
    void eventAcknowledged(quint16 number);
    void clockWritten(const QDateTime &time);
    void oneZoneStarted(quint16 address, quint16 nSh);

private:
    struct LoggedEvent {
        quint16 number;
        PanelEvent event;
    };
    enum class OneZone { None, Adc, Counter };

    Result readHolding(int address, int count);
    Result readZoneBlock(int first, int count, bool adcValues) const;
    bool oneZoneBusy(int address, int count) const;
    void finishOneZone();
    std::optional<quint16> systemRegister(int address) const;
    std::optional<quint16> oneZoneRegister(int address) const;
    Result readCoils(int address, int count) const;
    Result readInput(int address, int count) const;
    Result readDiscrete(int address, int count) const;
    quint8 writeHolding(int address, quint16 value);
    quint8 writeCoil(int address, quint16 value);
    quint8 writeClock(const QVector<quint16> &values);
    quint8 commandZone(quint16 nSh, quint16 code);
    quint8 commandPart(quint8 nPart, quint16 code);
    quint8 startOneZone(int address, quint16 nSh);
    void acknowledge(quint16 number);
    void applyZoneCommand(quint16 nSh, quint16 code);
    bool oneZoneReady() const;
    int zoneLimit() const;
    int relayLimit() const;
    int partLimit() const;
    bool isZone(int nSh) const { return nSh >= 1 && nSh <= zoneLimit(); }

    ConfigC2000PP config;
    QVector<quint16> input;
    quint16 deviceType = deviceTypeC2000PP;
    quint16 firmwareVersion = 201;
    quint16 relays = 255;
    quint16 zones = 512;
    quint16 parts = 64;
    quint16 recordBytes = 32;
    bool clockFlag = true;
    QMap<quint16, quint16> zoneRegs;
    QMap<quint8, bool> relayOn;
    QMap<quint16, qint16> adcValues;
    QMap<quint16, quint64> counters;
    QList<LoggedEvent> events;
    quint16 nextNumber = 1;
    int acknowledged = 0;
    qint64 clockOffset = 0;
    QList<QVector<quint16>> clockLog;
    int oneZoneDelayMs = 300;
    OneZone oneZoneKind = OneZone::None;
    quint16 oneZoneZone = 0;
    QElapsedTimer oneZoneTimer;
    qint16 adcResult = 0;
    quint64 counterResult = 0;
};
