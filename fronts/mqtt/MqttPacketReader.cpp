/*
 * Gathers appended bytes in one buffer and hands out packets from position onward. next reads the
 * length field, waits until the whole body has arrived, copies it out and advances position. Once
 * a length is refused, the reader drops its bytes, ignores appends and stays corrupt until clear
 * is called.
 */
#include "fronts/mqtt/MqttPacketReader.h"

namespace {

constexpr int maxLengthBytes = 4;

} // namespace

MqttPacketReader::MqttPacketReader(int maxRemainingLength)
    : maxRemainingLength(qMin(maxRemainingLength, int(MqttPacket::maxEncodableLength)))
{
}

void MqttPacketReader::append(const QByteArray &bytes)
{
    if (corrupt)
        return;
    // Compacting here rather than in next keeps each next call from shifting the buffer.
    buffer.remove(0, position);
    position = 0;
    buffer.append(bytes);
}

MqttPacketReader::Status MqttPacketReader::next(MqttPacket &packet)
{
    if (corrupt)
        return Status::Corrupt;
    int length = 0;
    int headerSize = 0;
    const Status status = readLength(length, headerSize);
    if (status == Status::Corrupt) {
        // clear resets corrupt to false, so the flag must be set after it.
        clear();
        corrupt = true;
        return Status::Corrupt;
    }
    if (status == Status::Incomplete || buffer.size() - position < headerSize + length)
        return Status::Incomplete;
    const auto first = quint8(buffer.at(position));
    packet.type = first >> 4;
    packet.flags = first & 0x0F;
    packet.body = buffer.mid(position + headerSize, length);
    position += headerSize + length;
    return Status::Complete;
}

void MqttPacketReader::clear()
{
    buffer.clear();
    position = 0;
    corrupt = false;
}

MqttPacketReader::Status MqttPacketReader::readLength(int &length, int &headerSize) const
{
    const int available = buffer.size() - position;
    for (int i = 0; i < maxLengthBytes; ++i) {
        if (1 + i >= available)
            return Status::Incomplete;
        const auto digit = quint8(buffer.at(position + 1 + i));
        // Seven bits per byte, least significant first: 0xC1 0x02 gives 0x41 + (2 << 7) = 321,
        // with headerSize 3.
        length |= (digit & 0x7F) << (7 * i);
        if ((digit & 0x80) == 0) {
            headerSize = 2 + i;
            return length > maxRemainingLength ? Status::Corrupt : Status::Complete;
        }
    }
    // A fourth length byte with its top bit still set would need a fifth.
    return Status::Corrupt;
}
