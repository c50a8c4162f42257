/*
 * Passes each panel state change to every registered sink that reports itself on, in registration
 * order. Sinks are kept as pointers, not copies.
 */
#include "fronts/fanout/StateFanOut.h"

#include "fronts/fanout/StateSink.h"
#include "panel/model/AdcConversion.h"

StateFanOut::StateFanOut(const ConfigC2000PP &config, QObject *parent)
    : QObject(parent), config(config)
{
}

void StateFanOut::addSink(StateSink &sink)
{
    sinks.append(&sink);
}

// Filtered anew on each call, so a sink switched on or off takes part from the next state change
// on.
QVector<StateSink *> StateFanOut::sinksOn() const
{
    QVector<StateSink *> on;
    for (StateSink *sink : sinks)
        if (sink->isOn())
            on.append(sink);
    return on;
}

void StateFanOut::fanOutShState(ushort nSh, uchar state)
{
    for (StateSink *sink : sinksOn())
        sink->zoneState(nSh, state);
}

void StateFanOut::fanOutPartState(uchar nPart, uchar state)
{
    for (StateSink *sink : sinksOn())
        sink->partState(nPart, state);
}

void StateFanOut::fanOutRlState(uchar nRl, bool on)
{
    for (StateSink *sink : sinksOn())
        sink->relayState(nRl, on);
}

void StateFanOut::fanOutAdc(ushort nSh, short raw)
{
    const QVector<StateSink *> on = sinksOn();
    // Returning here skips the ADC conversion when no sink would use its result.
    if (on.isEmpty())
        return;
    // Converted once for all sinks, so each of them receives the same value.
    const double value = AdcConversion::convertShAdc(nSh, raw, &config);
    for (StateSink *sink : on)
        sink->adcValue(nSh, value);
}

void StateFanOut::fanOutCounter(ushort nSh, qulonglong counter)
{
    for (StateSink *sink : sinksOn())
        sink->counterValue(nSh, counter);
}
