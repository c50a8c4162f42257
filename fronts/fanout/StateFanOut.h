#pragma once

#include <QObject>
#include <QVector>

class ConfigC2000PP;
class StateSink;

// Carries each change of the state model to the sinks that follow the panel,
// in the order they were added: the scenarios first, then MQTT, then OPC UA,
// so that a scenario reacts before the outside world hears of the change.
// Sinks that are off are skipped; an ADC value is scaled once, and only when
// some sink is on. Worker thread only.
class StateFanOut : public QObject {
    Q_OBJECT
public:
    // The configuration gives each zone's scaling.
    explicit StateFanOut(const ConfigC2000PP &config, QObject *parent = nullptr);

    void addSink(StateSink &sink);

public slots:
    void fanOutShState(ushort nSh, uchar state);
    void fanOutPartState(uchar nPart, uchar state);
    void fanOutRlState(uchar nRl, bool on);
    void fanOutAdc(ushort nSh, short raw);
    void fanOutCounter(ushort nSh, qulonglong counter);

private:
    QVector<StateSink *> sinksOn() const;

    const ConfigC2000PP &config;
    QVector<StateSink *> sinks;
};
