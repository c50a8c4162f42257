/*
 * Builds the bytes of each packet the client sends and reads the bodies of the packets it
 * receives. Each encoder fills a body with the big-endian helpers and length-prefixed strings
 * below. It then hands the body to packet, which wraps it in an MqttPacket and encodes the fixed
 * header. A string longer than its two-byte length allows turns the whole result into an empty
 * array. The decoders take bodies the reader has already cut from the stream and return false
 * rather than read past their end.
 */
#include "fronts/mqtt/MqttCodec.h"

#include <QStringList>

namespace {

constexpr int maxStringLength = 0xFFFF;
constexpr quint8 userNameFlag = 0x80;
constexpr quint8 passwordFlag = 0x40;
constexpr quint8 cleanSessionFlag = 0x02;
// SUBSCRIBE and UNSUBSCRIBE ask the broker for an acknowledgement.
constexpr quint8 acknowledgedFlags = 0x02;

// Big-endian, high byte first: 0x1234 becomes 0x12 then 0x34.
void appendUInt16(QByteArray &out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

// Writes the two-byte length, then the bytes. A string over 65535 bytes returns false and leaves
// out untouched, so the caller decides whether to drop the packet.
bool appendString(QByteArray &out, const QByteArray &bytes)
{
    if (bytes.size() > maxStringLength)
        return false;
    appendUInt16(out, quint16(bytes.size()));
    out.append(bytes);
    return true;
}

// Reads the big-endian pair at at and at + 1; the caller must already have checked that both bytes
// exist.
quint16 uint16At(const QByteArray &body, int at)
{
    return quint16((quint8(body.at(at)) << 8) | quint8(body.at(at + 1)));
}

QByteArray packet(MqttPacket::Type type, quint8 flags, const QByteArray &body)
{
    return MqttPacket{type, flags, body}.encode();
}

// Shared by SUBSCRIBE and UNSUBSCRIBE: the identifier, then the filter, then, for SUBSCRIBE only,
// one requested-QoS byte of 0. An over-long filter yields an empty array.
QByteArray withFilter(MqttPacket::Type type, quint16 packetId, const QString &topicFilter,
                      bool requestQos)
{
    QByteArray body;
    appendUInt16(body, packetId);
    if (!appendString(body, topicFilter.toUtf8()))
        return {};
    if (requestQos)
        body.append(char(0));
    return packet(type, acknowledgedFlags, body);
}

bool hasNul(const QString &topic)
{
    return topic.contains(QChar(0));
}

} // namespace

QByteArray MqttCodec::connect(const QString &clientId, const QString &username,
                              const QByteArray &password, quint16 keepAliveSeconds)
{
    QByteArray body;
    appendString(body, QByteArrayLiteral("MQIsdp"));
    body.append(char(protocolLevel));
    quint8 flags = cleanSessionFlag;
    // User "a" with an empty password gives flags 0x02 | 0x80 = 0x82. A password given without a
    // user name is left out entirely.
    if (!username.isEmpty())
        flags |= password.isEmpty() ? userNameFlag : userNameFlag | passwordFlag;
    body.append(char(flags));
    appendUInt16(body, keepAliveSeconds);
    // The fields follow in the order client id, user name, password. Once one fails, && skips the
    // later appends and the empty array is returned.
    bool fits = appendString(body, clientId.toUtf8());
    if (flags & userNameFlag)
        fits = fits && appendString(body, username.toUtf8());
    if (flags & passwordFlag)
        fits = fits && appendString(body, password);
    return fits ? packet(MqttPacket::Connect, 0, body) : QByteArray();
}

QByteArray MqttCodec::publish(const MqttMessage &message)
{
    QByteArray body;
    // At QoS 0 there is no packet identifier, so the body is just the topic and the raw payload. A
    // body larger than encode can count is refused here, because encode requires that limit.
    if (!appendString(body, message.topic.toUtf8()) ||
        body.size() + message.payload.size() > MqttPacket::maxEncodableLength)
        return {};
    body.append(message.payload);
    // Retain is bit 0 of the fixed-header flags; the QoS bits stay 0.
    return packet(MqttPacket::Publish, message.retain ? 1 : 0, body);
}

QByteArray MqttCodec::subscribe(quint16 packetId, const QString &topicFilter)
{
    return withFilter(MqttPacket::Subscribe, packetId, topicFilter, true);
}

QByteArray MqttCodec::unsubscribe(quint16 packetId, const QString &topicFilter)
{
    return withFilter(MqttPacket::Unsubscribe, packetId, topicFilter, false);
}

QByteArray MqttCodec::pingRequest()
{
    return packet(MqttPacket::Pingreq, 0, {});
}

QByteArray MqttCodec::acknowledge(MqttPacket::Type type, quint16 packetId)
{
    QByteArray body;
    appendUInt16(body, packetId);
    return packet(type, 0, body);
}

bool MqttCodec::connackCode(const MqttPacket &packet, quint8 &returnCode)
{
    if (packet.body.size() != 2)
        return false;
    // Only the second body byte, the return code, is read; the first is ignored.
    returnCode = quint8(packet.body.at(1));
    return true;
}

bool MqttCodec::decodePublish(const MqttPacket &packet, MqttMessage &message, quint16 &packetId)
{
    const QByteArray &body = packet.body;
    // qos() can only give 0 to 3, so this test refuses only 3. Two bytes are the least that can
    // hold the topic length.
    if (packet.qos() > 2 || body.size() < 2)
        return false;
    const int topicLength = uint16At(body, 0);
    int at = 2 + topicLength;
    const int idLength = packet.qos() > 0 ? 2 : 0;
    // Example: a topic length of 3 gives at = 5. At QoS 1 the body then needs at least 7 bytes:
    // the identifier sits at 5 and 6, and the payload starts at 7 and may be empty.
    if (body.size() < at + idLength)
        return false;
    message.topic = QString::fromUtf8(body.constData() + 2, topicLength);
    packetId = idLength > 0 ? uint16At(body, at) : 0;
    at += idLength;
    message.payload = body.mid(at);
    message.retain = packet.retain();
    return true;
}

bool MqttCodec::packetId(const MqttPacket &packet, quint16 &id)
{
    if (packet.body.size() != 2)
        return false;
    id = uint16At(packet.body, 0);
    return true;
}

bool MqttCodec::subackGranted(const MqttPacket &packet, quint16 &id, quint8 &granted)
{
    if (packet.body.size() < 3)
        return false;
    // Only the first return code is read, since each SUBSCRIBE carries one filter. id and granted
    // are written even when the function returns false.
    id = uint16At(packet.body, 0);
    granted = quint8(packet.body.at(2));
    return granted <= 2 || granted == refusedQos;
}

bool MqttCodec::isValidTopicName(const QString &topic)
{
    // The limit counts UTF-8 bytes, not characters, to match the two-byte length that appendString
    // writes.
    return !topic.isEmpty() && topic.toUtf8().size() <= maxStringLength && !hasNul(topic) &&
           !topic.contains('+') && !topic.contains('#');
}

bool MqttCodec::isValidTopicFilter(const QString &filter)
{
    if (filter.isEmpty() || filter.toUtf8().size() > maxStringLength || hasNul(filter))
        return false;
    // Examples: "a/+/b" and "a/#" pass. "a/#/b" fails because # is not the last level, and "a+/b"
    // fails because + shares its level. Empty levels, as in "a//b", pass.
    const QStringList levels = filter.split('/');
    for (int i = 0; i < levels.size(); ++i) {
        const QString &level = levels.at(i);
        const bool wildcard = level == "+" || (level == "#" && i == levels.size() - 1);
        if (!wildcard && (level.contains('+') || level.contains('#')))
            return false;
    }
    return true;
}
