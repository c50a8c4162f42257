#include "service/canal/CanalFrame.h"

#include <QIODevice>
#include <QtEndian>

QByteArray CanalFrame::encode(quint8 canal, const QByteArray &payload)
{
    QByteArray frame;
    frame.reserve(headerSize + 1 + payload.size());
    frame.append(magic0).append(magic1);
    char length[4];
    qToLittleEndian<qint32>(payload.size() + 1, length);
    frame.append(length, sizeof length);
    frame.append(char(canal));
    frame.append(payload);
    return frame;
}

CanalFrame::ReadStatus CanalFrame::read(QIODevice &device, qint32 &pendingLength, qint32 maxLength,
                                        CanalFrame &frame)
{
    if (pendingLength < 0) {
        const ReadStatus header = readHeader(device, pendingLength, maxLength);
        if (header != ReadStatus::Complete)
            return header;
    }
    if (device.bytesAvailable() < pendingLength)
        return ReadStatus::Incomplete;
    char canalByte = 0;
    device.getChar(&canalByte);
    frame.canal = quint8(canalByte);
    frame.payload = device.read(pendingLength - 1);
    pendingLength = -1;
    return ReadStatus::Complete;
}

CanalFrame::ReadStatus CanalFrame::readHeader(QIODevice &device, qint32 &pendingLength,
                                              qint32 maxLength)
{
    if (device.bytesAvailable() < headerSize)
        return ReadStatus::Incomplete;
    char header[headerSize];
    if (device.read(header, headerSize) != headerSize || header[0] != magic0 || header[1] != magic1)
        return ReadStatus::Corrupt;
    // Checked before anything is buffered for the body: a peer must not make
    // the server hold more than one bounded frame.
    const qint32 length = qFromLittleEndian<qint32>(header + 2);
    if (length < 1 || length > maxLength)
        return ReadStatus::Corrupt;
    pendingLength = length;
    return ReadStatus::Complete;
}
