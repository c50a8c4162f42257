#pragma once

#include "fronts/opcua/ua/UaObject.h"

// A relay as OPC UA clients see it. Its methods only announce the call.
class OrvikRelay : public UaObject {
    Q_OBJECT
    Q_CLASSINFO("UaProperty", "description")
    Q_CLASSINFO("UaDataVariable", "state")
public:
    OrvikRelay(UaServer *server, const UaNode &node);

    // The relay number (its low 8 bits); 0 until the owner sets it.
    quint16 number() const { return objectNumber; }
    void setNumber(quint16 value) { objectNumber = value; }

    const UaVariable &description() const { return descriptionNode; }
    const UaVariable &state() const { return stateNode; }

    Q_INVOKABLE void turnOn();
    Q_INVOKABLE void turnOff();

signals:
    void signalTurnOn();
    void signalTurnOff();

private:
    quint16 objectNumber = 0;
    UaVariable descriptionNode;
    UaVariable stateNode;
};
