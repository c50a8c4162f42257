#pragma once

#include "fronts/mqtt/MqttMessage.h"
#include "fronts/mqtt/MqttPacket.h"

#include <QByteArray>
#include <QString>

// The MQTT 3.1 packets a client sends, as bytes ready for the socket, and the
// bodies of those it receives. The client publishes and subscribes at QoS 0
// only. Encoders give an empty array when a field does not fit its two-byte
// length; decoders give false for a body that does not hold what its type
// requires.
class MqttCodec {
public:
    static constexpr quint8 protocolLevel = 3;
    // What SUBACK grants for a filter the broker refuses.
    static constexpr quint8 refusedQos = 0x80;

    // Clean session always: every connection starts without state kept at
    // the broker. Without a user name no password can be sent.
    static QByteArray connect(const QString &clientId, const QString &username,
                              const QByteArray &password, quint16 keepAliveSeconds);
    static QByteArray publish(const MqttMessage &message);
    static QByteArray subscribe(quint16 packetId, const QString &topicFilter);
    static QByteArray unsubscribe(quint16 packetId, const QString &topicFilter);
    static QByteArray pingRequest();
    // PUBACK, PUBREC or PUBCOMP for a message the broker sent above QoS 0.
    static QByteArray acknowledge(MqttPacket::Type type, quint16 packetId);

    static bool connackCode(const MqttPacket &packet, quint8 &returnCode);
    // The packet identifier is 0 at QoS 0, where there is none.
    static bool decodePublish(const MqttPacket &packet, MqttMessage &message, quint16 &packetId);
    // PUBREL and UNSUBACK: nothing but the identifier.
    static bool packetId(const MqttPacket &packet, quint16 &id);
    // The QoS granted to the one filter the client asks for at a time.
    static bool subackGranted(const MqttPacket &packet, quint16 &id, quint8 &granted);

    // A topic to publish to: not empty, no wildcard, no NUL character.
    static bool isValidTopicName(const QString &topic);
    // A filter to subscribe to: "+" and "#" only as whole levels, "#" last.
    static bool isValidTopicFilter(const QString &filter);
};
