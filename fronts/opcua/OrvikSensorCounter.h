#pragma once

#include "fronts/opcua/OrvikSensor.h"

// A zone that counts. The counter is created signed and becomes unsigned
// with its first value, as clients have always seen it.
class OrvikSensorCounter : public OrvikSensor {
    Q_OBJECT
    Q_CLASSINFO("UaDataVariable", "counter")
public:
    OrvikSensorCounter(UaServer *server, const UaNode &node);

    const UaVariable &counter() const { return counterNode; }

private:
    UaVariable counterNode;
};
