#include "panel/link/ModbusRtuFrame.h"

#include <QtEndian>

namespace ModbusRtuFrame {

quint16 crc16(const QByteArray &bytes)
{
    quint16 crc = 0xFFFF;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

QByteArray frame(quint8 serverAddress, const QModbusPdu &pdu)
{
    QByteArray bytes;
    bytes.reserve(pdu.size() + 3);
    bytes.append(char(serverAddress));
    bytes.append(
        char(quint8(pdu.functionCode()) | (pdu.isException() ? QModbusPdu::ExceptionByte : 0)));
    bytes.append(pdu.data());
    char crc[2];
    qToLittleEndian<quint16>(crc16(bytes), crc);
    bytes.append(crc, 2);
    return bytes;
}

bool hasValidCrc(const QByteArray &frame)
{
    if (frame.size() < 3)
        return false;
    const int payload = frame.size() - 2;
    return qFromLittleEndian<quint16>(frame.constData() + payload) == crc16(frame.left(payload));
}

} // namespace ModbusRtuFrame
