#pragma once

#include "fronts/mqtt/MqttPacket.h"

#include <QByteArray>

// Cuts the byte stream from a broker into packets. A packet whose remaining
// length exceeds the reader's limit, or whose length field runs past four
// bytes, makes the stream corrupt: it can no longer be followed and the
// connection must go. So the reader never holds more than one bounded packet
// beyond what was appended last.
class MqttPacketReader {
public:
    enum class Status { Incomplete, Complete, Corrupt };

    explicit MqttPacketReader(int maxRemainingLength);

    void append(const QByteArray &bytes);
    // The next whole packet, if one has arrived.
    Status next(MqttPacket &packet);
    // Forgets everything, for a new connection.
    void clear();

private:
    Status readLength(int &length, int &headerSize) const;

    const int maxRemainingLength;
    QByteArray buffer;
    // Start of the first packet not yet taken; the bytes before it are
    // dropped on the next append, not on every packet.
    int position = 0;
    bool corrupt = false;
};
