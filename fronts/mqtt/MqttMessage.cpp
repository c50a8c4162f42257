/*
 * Two messages are equal when topic, payload bytes and retain flag all match.
 */
#include "fronts/mqtt/MqttMessage.h"

bool MqttMessage::operator==(const MqttMessage &other) const
{
    return topic == other.topic && payload == other.payload && retain == other.retain;
}
