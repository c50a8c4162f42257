/*
 * Builds and parses the framed stream. encode writes the magic, the length and the canal byte
 * ahead of the payload. read takes frames back out of a device and keeps the length of a body that
 * has not fully arrived in the caller's pendingLength, so the next call carries on from there.
 */
#include "service/canal/CanalFrame.h"

#include <QIODevice>
#include <QtEndian>

QByteArray CanalFrame::encode(quint8 canal, const QByteArray &payload)
{
    QByteArray frame;
    frame.reserve(headerSize + 1 + payload.size());
    frame.append(magic0).append(magic1);
    char length[4];
    // The length counts the canal byte too: a 3-byte payload is written as 4.
    qToLittleEndian<qint32>(payload.size() + 1, length);
    frame.append(length, sizeof length);
    frame.append(char(canal));
    frame.append(payload);
    return frame;
}

CanalFrame::ReadStatus CanalFrame::read(QIODevice &device, qint32 &pendingLength, qint32 maxLength,
                                        CanalFrame &frame)
{
    // Loops so that a skipped negative-length header is followed at once by the header behind it.
    while (pendingLength < 0) {
        switch (readHeader(device, pendingLength, maxLength)) {
        case HeaderStatus::Incomplete:
            return ReadStatus::Incomplete;
        case HeaderStatus::Corrupt:
            return ReadStatus::Corrupt;
        case HeaderStatus::Skipped:
        case HeaderStatus::Body:
            break;
        }
    }
    // The header is already consumed, so returning here keeps pendingLength set and the body is
    // read on a later call.
    if (device.bytesAvailable() < pendingLength)
        return ReadStatus::Incomplete;
    char canalByte = 0;
    device.getChar(&canalByte);
    frame.canal = quint8(canalByte);
    // readHeader never stores a length below 1, so the payload is the length minus the canal byte,
    // and may be empty.
    frame.payload = device.read(pendingLength - 1);
    pendingLength = -1;
    return ReadStatus::Complete;
}

CanalFrame::HeaderStatus CanalFrame::readHeader(QIODevice &device, qint32 &pendingLength,
                                                qint32 maxLength)
{
    if (device.bytesAvailable() < headerSize)
        return HeaderStatus::Incomplete;
    char header[headerSize];
    if (device.read(header, headerSize) != headerSize || header[0] != magic0 || header[1] != magic1)
        return HeaderStatus::Corrupt;
    const qint32 length = qFromLittleEndian<qint32>(header + 2);
    if (length < 0)
        return HeaderStatus::Skipped;
    // Checked before anything is buffered for the body: a peer must not make
    // the server hold more than one bounded frame.
    if (length == 0 || length > maxLength)
        return HeaderStatus::Corrupt;
    pendingLength = length;
    return HeaderStatus::Body;
}
