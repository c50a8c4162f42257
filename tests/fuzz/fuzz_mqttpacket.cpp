// Bytes from an MQTT broker: however they arrive, the reader never gives a
// packet above its limit, cutting the stream anywhere changes nothing, every
// packet re-encodes to bytes that read back as the same packet, and a message
// the client decodes encodes back to the same message.
#include "fronts/mqtt/MqttCodec.h"
#include "fronts/mqtt/MqttPacketReader.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int cap = 4096;

struct Read {
    QList<MqttPacket> packets;
    MqttPacketReader::Status last = MqttPacketReader::Status::Incomplete;
};

// Feeds the pieces in order and drains every complete packet after each one, so a packet split
// across pieces comes out once its last byte arrives; last keeps the status of the final call to
// next.
Read readPieces(const QList<QByteArray> &pieces)
{
    MqttPacketReader reader(cap);
    Read read;
    for (const QByteArray &piece : pieces) {
        reader.append(piece);
        MqttPacket packet;
        while ((read.last = reader.next(packet)) == MqttPacketReader::Status::Complete)
            read.packets << packet;
    }
    return read;
}

void checkPublish(const MqttPacket &packet)
{
    MqttMessage message;
    quint16 packetId = 0;
    if (!MqttCodec::decodePublish(packet, message, packetId))
        return;
    // The payload is the tail of the body, so the body must end with it, and the decoded retain
    // flag must match the packet header's.
    if (!packet.body.endsWith(message.payload) || message.retain != packet.retain())
        abort();
    // packetId only serves as scratch here; the test is that the re-encoded message reads as one
    // packet that decodes to an equal message.
    const Read again = readPieces({MqttCodec::publish(message)});
    MqttMessage decoded;
    if (again.packets.size() != 1 ||
        !MqttCodec::decodePublish(again.packets.first(), decoded, packetId) ||
        !(decoded == message))
        abort();
}

void checkBody(const MqttPacket &packet)
{
    quint8 code = 0;
    quint16 id = 0;
    switch (packet.type) {
    case MqttPacket::Publish:
        checkPublish(packet);
        break;
    case MqttPacket::Connack:
        // A connack code must be found exactly when the body has two bytes.
        if (MqttCodec::connackCode(packet, code) != (packet.body.size() == 2))
            abort();
        break;
    case MqttPacket::Suback:
        // Only run, with no rule on its result.
        MqttCodec::subackGranted(packet, id, code);
        break;
    default:
        // Any other type must give a packet id exactly when its body has two bytes.
        if (MqttCodec::packetId(packet, id) != (packet.body.size() == 2))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const Read whole = readPieces({bytes});
    // The first byte picks the cut: with data[0] = 10 and size 4, split is 2, giving two pieces of
    // two bytes.
    const int split = size > 0 ? int(data[0] % size) : 0;
    const Read cut = readPieces({bytes.left(split), bytes.mid(split)});
    if (!(cut.packets == whole.packets) || cut.last != whole.last)
        abort();
    for (const MqttPacket &packet : whole.packets) {
        // Each packet's own encoding, read alone with the same cap, must give back that single
        // packet.
        const Read again = readPieces({packet.encode()});
        if (packet.body.size() > cap || again.packets.size() != 1 ||
            !(again.packets.first() == packet))
            abort();
        checkBody(packet);
    }
    return 0;
}
