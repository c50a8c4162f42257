#pragma once

#include "fronts/opcua/OrvikSensor.h"

// A zone that measures: its reading, converted to a number.
class OrvikSensorADC : public OrvikSensor {
    Q_OBJECT
    Q_CLASSINFO("UaDataVariable", "ADC")
public:
    OrvikSensorADC(UaServer *server, const UaNode &node);

    const UaVariable &adc() const { return adcNode; }

private:
    UaVariable adcNode;
};
