#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>

class ConfigC2000PP;

// The panel as last read: zone, partition and relay states, the last ADC value
// and counter of each zone with the time it arrived, and the firmware
// version. The setters decide what counts as a change, so the fronts see a
// state only when it changed; the reading signals carry every ADC and counter
// reading. A zone, partition or relay without an entry reads as 0 (false).
// Worker thread only.
class Clock;

class StateC2000PP : public QObject {
    Q_OBJECT
public:
    // Readings are stamped with clock's time.
    explicit StateC2000PP(const Clock &clock, QObject *parent = nullptr);

    // Version 0 means the link to the panel was lost: everything is emptied.
    bool setVersion(quint16 version);
    // nSh 0 clears every zone and partition. The zone's partition is derived
    // again when a configuration is given.
    bool setShState(quint16 nSh, quint8 state, const ConfigC2000PP *config);
    bool setRlState(quint8 nRl, bool state);
    void setMultiADC(const QMap<quint16, qint16> &values);
    // lostAdcValue marks a zone whose value was lost.
    void setOneADC(quint16 nSh, qint16 value);
    void setOneCounter(quint16 nSh, quint64 value);

    quint8 shState(quint16 nSh) const { return shStates.value(nSh); }
    quint8 partState(quint8 nPart) const { return partStates.value(nPart); }
    bool rlState(quint8 nRl) const { return rlStates.value(nRl); }
    // Every zone and relay that has an entry, in ascending order.
    const QMap<quint16, quint8> &zoneStates() const { return shStates; }
    const QMap<quint8, bool> &relayStates() const { return rlStates; }
    qint16 shAdc(quint16 nSh) const { return adcValues.value(nSh); }
    quint64 shCounter(quint16 nSh) const { return counters.value(nSh); }
    // Whether a value arrived at all: 0 is a value of its own.
    bool hasShAdc(quint16 nSh) const { return adcValues.contains(nSh); }
    bool hasShCounter(quint16 nSh) const { return counters.contains(nSh); }
    QDateTime shLastUpdate(quint16 nSh) const { return lastUpdates.value(nSh); }

    static constexpr qint16 lostAdcValue = -1;

    // 0 while the panel is not identified.
    quint16 version = 0;

signals:
    void versionChanged(ushort ver);
    void shStateChanged(ushort nSh, uchar val);
    void partStateChanged(uchar nPart, uchar val);
    void rlStateChanged(uchar nRl, bool state);
    void shCounterChanged(ushort nSh, qulonglong counter);
    void shAdcChanged(ushort nSh, short adc);
    void shOneCounter(ushort nSh, qulonglong counter);
    void shOneADC(ushort nSh, short adc);
    void shMultiADC(QMap<quint16, qint16> adc);

private:
    bool clearShStates();
    void updatePartState(quint8 nPart, const ConfigC2000PP &config);
    // Stores the value and signals it when it is new for the zone.
    void storeAdc(quint16 nSh, qint16 value);

    const Clock &clock;
    QMap<quint16, quint8> shStates;
    QMap<quint8, quint8> partStates;
    QMap<quint8, bool> rlStates;
    QMap<quint16, qint16> adcValues;
    QMap<quint16, quint64> counters;
    QMap<quint16, QDateTime> lastUpdates;
};
