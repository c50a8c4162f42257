#pragma once

#include <QByteArray>
#include <QtGlobal>

// One MQTT 3.1 control packet as it travels: the type and the four flag bits
// of the first byte, and the body that the remaining length counts.
class MqttPacket {
public:
    enum Type : quint8 {
        Connect = 1,
        Connack = 2,
        Publish = 3,
        Puback = 4,
        Pubrec = 5,
        Pubrel = 6,
        Pubcomp = 7,
        Subscribe = 8,
        Suback = 9,
        Unsubscribe = 10,
        Unsuback = 11,
        Pingreq = 12,
        Pingresp = 13,
        Disconnect = 14
    };

    // The largest body the four-byte remaining length can count.
    static constexpr int maxEncodableLength = 268435455;

    quint8 type = 0;
    quint8 flags = 0;
    QByteArray body;

    // QoS of a PUBLISH, from its flags.
    quint8 qos() const { return quint8((flags >> 1) & 3); }
    bool retain() const { return (flags & 1) != 0; }

    // The body must not exceed maxEncodableLength.
    QByteArray encode() const;

    bool operator==(const MqttPacket &other) const;
};
