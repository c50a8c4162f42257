#pragma once

#include <QString>

#include <array>

// The topics of the MQTT front: each is the base topic, a fixed suffix and a
// zone, partition or relay number in decimal ("pp/zone/state/5"). States and
// readings are published there; commands arrive on the control topics.
class MqttTopics {
public:
    enum class Kind {
        ZoneAdc,
        ZoneCounter,
        ZoneControl,
        PartControl,
        RelayControl,
        ZoneState,
        PartState,
        RelayState
    };

    static constexpr char defaultBase[] = "pp";

    // A base the broker would refuse in a topic (a wildcard or NUL) stands
    // for the default: a refused topic ends the connection, and the client
    // would reconnect and be refused again, forever.
    explicit MqttTopics(const QString &baseTopic = QString::fromLatin1(defaultBase));

    // The base as the configuration tool's setting stores it: whitespace
    // trimmed and folded, the default when nothing usable is left.
    static QString storedBase(const QString &baseTopic);

    // The base topic and the kind's suffix.
    const QString &prefix(Kind kind) const { return prefixes[size_t(kind)]; }
    QString topic(Kind kind, uint number) const;

private:
    static bool isUsableBase(const QString &baseTopic);

    std::array<QString, 8> prefixes;
};
