#pragma once

#include "fronts/opcua/ua/UaObject.h"

// A zone or a partition as OPC UA clients see it. Its methods only announce
// the call; whether a command follows is decided elsewhere.
class OrvikSensor : public UaObject {
    Q_OBJECT
    Q_CLASSINFO("UaProperty", "description")
    Q_CLASSINFO("UaDataVariable", "state")
    Q_CLASSINFO("UaDataVariable", "stateDescription")
    Q_CLASSINFO("UaDataVariable", "isAlarm")
    Q_CLASSINFO("UaDataVariable", "isGuard")
public:
    OrvikSensor(UaServer *server, const UaNode &node);

    // The zone or partition number; 0 until the owner sets it.
    quint16 number() const { return objectNumber; }
    void setNumber(quint16 value) { objectNumber = value; }

    // Writes the state code and what follows from it: armed, alarm and the
    // state's text.
    void setState(quint8 state) const;

    const UaVariable &description() const { return descriptionNode; }

    Q_INVOKABLE void arm();
    Q_INVOKABLE void disarm();
    Q_INVOKABLE void controlOn();
    Q_INVOKABLE void controlOff();

signals:
    void signalArm();
    void signalDisarm();
    void signalControlOn();
    void signalControlOff();

private:
    quint16 objectNumber = 0;
    UaVariable descriptionNode;
    UaVariable stateNode;
    UaVariable stateDescriptionNode;
    UaVariable isAlarmNode;
    UaVariable isGuardNode;
};
