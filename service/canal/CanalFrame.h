#pragma once

#include <QByteArray>
#include <QtGlobal>

class QIODevice;

// The canals of one connection. Canal 0 belongs to the channel server itself;
// any other number from 1 to 255 may be registered by an owner.
enum class Canal : quint8 { Control = 0, Config = 1, Monitoring = 2 };

// One frame of a canal connection, the same on every channel server: the
// bytes BF FA, a signed 32-bit little-endian length of what follows (the
// canal byte and the payload), the canal byte, the payload.
class CanalFrame {
public:
    static constexpr int headerSize = 6;
    static constexpr char magic0 = char(0xBF);
    static constexpr char magic1 = char(0xFA);

    enum class ReadStatus { Incomplete, Complete, Corrupt };

    quint8 canal = 0;
    QByteArray payload;

    static QByteArray encode(quint8 canal, const QByteArray &payload);

    // Takes the next frame from the device. A header whose body has not yet
    // arrived stays consumed, its length kept in pendingLength (-1 while a
    // header is expected), so the caller keeps one such value per connection.
    // A header with a negative length (a client writes -1 for a null byte
    // array) is dropped, and the next header is read right behind it. A
    // wrong magic, a length of 0 or a length above maxLength is Corrupt: the
    // stream can no longer be followed and the connection must go.
    static ReadStatus read(QIODevice &device, qint32 &pendingLength, qint32 maxLength,
                           CanalFrame &frame);

private:
    enum class HeaderStatus { Incomplete, Body, Skipped, Corrupt };

    static HeaderStatus readHeader(QIODevice &device, qint32 &pendingLength, qint32 maxLength);
};
