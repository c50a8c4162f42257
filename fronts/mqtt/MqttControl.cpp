/*
 * Turns a message from the broker into an MqttControl. The topic is tried against the zone,
 * partition and relay control prefixes in turn, and the number after the matching prefix picks the
 * target. Zone and partition payloads are read by MqttPayload::controlCode, relay payloads by
 * relaySwitch.
 */
#include "fronts/mqtt/MqttControl.h"

#include "fronts/mqtt/MqttPayload.h"

namespace {

using Kind = MqttTopics::Kind;
using Target = MqttControl::Target;

// The number after the prefix, as the tool's users write it: decimal,
// leading zeros allowed.
std::optional<quint16> numberAfter(const QString &prefix, const QString &topic, ushort highest)
{
    // The prefix match is case-sensitive. A remainder that is empty or not purely decimal, such as
    // "5x", fails toUShort and gives nothing.
    if (!topic.startsWith(prefix))
        return std::nullopt;
    bool ok = false;
    const ushort number = topic.midRef(prefix.size()).toUShort(&ok, 10);
    if (!ok || number > highest)
        return std::nullopt;
    return number;
}

std::optional<MqttControl> command(Target target, quint16 number, const QString &payload)
{
    const std::optional<quint8> code = MqttPayload::controlCode(payload);
    if (!code)
        return std::nullopt;
    return MqttControl{target, number, *code};
}

} // namespace

std::optional<MqttControl> MqttControl::parse(const MqttTopics &topics, const QString &topic,
                                              const QString &payload)
{
    // The three prefixes share the base and differ in their suffix, so at most one of them can
    // match. Zone numbers may take the whole ushort range, hence 0xFFFF.
    if (const auto nSh = numberAfter(topics.prefix(Kind::ZoneControl), topic, 0xFFFF))
        return command(Target::Zone, *nSh, payload);
    if (const auto nPart = numberAfter(topics.prefix(Kind::PartControl), topic, 0xFF))
        return command(Target::Partition, *nPart, payload);
    // A topic that matches none of the prefixes also ends here with nothing, whatever its payload.
    const auto nRl = numberAfter(topics.prefix(Kind::RelayControl), topic, 0xFF);
    const std::optional<bool> on = MqttPayload::relaySwitch(payload);
    if (!nRl || !on)
        return std::nullopt;
    return MqttControl{Target::Relay, *nRl, quint8(*on ? 1 : 0)};
}

bool MqttControl::operator==(const MqttControl &other) const
{
    return target == other.target && number == other.number && code == other.code;
}
