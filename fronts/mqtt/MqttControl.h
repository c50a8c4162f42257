#pragma once

#include "fronts/mqtt/MqttTopics.h"

#include <QString>

#include <optional>

// One command that arrived from the broker on a control topic: arm, disarm,
// input monitoring on or off for a zone or a partition, a relay on or off.
class MqttControl {
public:
    enum class Target { Zone, Partition, Relay };

    Target target = Target::Zone;
    quint16 number = 0;
    // The command code of a zone or partition; 1 on, 0 off for a relay.
    quint8 code = 0;

    // Nothing for a topic outside the control topics (letter case counts),
    // a number that does not read as one of its kind, or a payload that is
    // no command. A partition or relay number above 255 is refused rather
    // than cut to its low byte, which would command another one.
    static std::optional<MqttControl> parse(const MqttTopics &topics, const QString &topic,
                                            const QString &payload);

    bool operator==(const MqttControl &other) const;
};
