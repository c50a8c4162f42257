/*
 * Binds the instance's ADC child and gives it a display name and a double type.
 */
#include "fronts/opcua/OrvikSensorADC.h"

OrvikSensorADC::OrvikSensorADC(UaServer *server, const UaNode &node)
    : OrvikSensor(server, node), adcNode(child("ADC"))
{
    adcNode.setDisplayName(QStringLiteral("АЦП"));
    adcNode.setDataType(QMetaType::Double);
}
