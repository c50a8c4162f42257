/*
 * Binds the instance's counter child and gives it a display name and a signed 64-bit integer type.
 */
#include "fronts/opcua/OrvikSensorCounter.h"

OrvikSensorCounter::OrvikSensorCounter(UaServer *server, const UaNode &node)
    : OrvikSensor(server, node), counterNode(child("counter"))
{
    counterNode.setDisplayName(QStringLiteral("Счетчик"));
    counterNode.setDataType(QMetaType::LongLong);
}
