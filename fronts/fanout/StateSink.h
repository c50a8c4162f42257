#pragma once

#include <QtGlobal>

// A consumer of the panel's state changes: the scenarios, the MQTT bridge,
// the OPC UA server. Each change reaches it once, when the state model has
// decided it is one; number 0 means every state of that kind was cleared.
class StateSink {
public:
    virtual ~StateSink() = default;

    // A sink that is off gets nothing: its front is switched off.
    virtual bool isOn() const = 0;
    virtual void zoneState(quint16 nSh, quint8 state) = 0;
    virtual void partState(quint8 nPart, quint8 state) = 0;
    virtual void relayState(quint8 nRl, bool on) = 0;
    // The zone's scaled value, not the panel's raw one.
    virtual void adcValue(quint16 nSh, double value) = 0;
    virtual void counterValue(quint16 nSh, quint64 counter) = 0;
};
