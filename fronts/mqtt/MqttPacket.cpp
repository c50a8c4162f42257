#include "fronts/mqtt/MqttPacket.h"

QByteArray MqttPacket::encode() const
{
    Q_ASSERT(body.size() <= maxEncodableLength);
    QByteArray bytes;
    bytes.reserve(body.size() + 5);
    bytes.append(char((type << 4) | (flags & 0x0F)));
    // Seven bits a byte, least significant first; the top bit says more follow.
    int length = body.size();
    do {
        char digit = char(length & 0x7F);
        length >>= 7;
        if (length > 0)
            digit = char(digit | 0x80);
        bytes.append(digit);
    } while (length > 0);
    bytes.append(body);
    return bytes;
}

bool MqttPacket::operator==(const MqttPacket &other) const
{
    return type == other.type && flags == other.flags && body == other.body;
}
