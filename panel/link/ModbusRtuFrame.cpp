/*
 * Builds and checks Modbus RTU frames. frame() writes the address, the function code with the
 * exception bit, the data and the CRC, low byte first. decodeResponse() uses Qt's size rule for
 * the function code to find where a frame ends, then checks that span with hasValidCrc(). frame()
 * and hasValidCrc() both rely on crc16().
 */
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

std::optional<Response> decodeResponse(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return std::nullopt;
    const auto code = QModbusPdu::FunctionCode(quint8(bytes.at(1)));
    // The size is counted from the bytes after the function code, so a byte-count field among them
    // sets the length.
    const int dataSize = QModbusResponse::calculateDataSize(QModbusResponse(code, bytes.mid(2)));
    // Plus four for the address, the function code and the two CRC bytes; for example, 2 data
    // bytes need at least 6 bytes.
    if (dataSize < 0 || bytes.size() < dataSize + 4)
        return std::nullopt;
    const QByteArray whole = bytes.left(dataSize + 4);
    if (!hasValidCrc(whole))
        return std::nullopt;
    return Response{quint8(whole.at(0)), QModbusResponse(code, whole.mid(2, dataSize)),
                    int(whole.size())};
}

} // namespace ModbusRtuFrame
