/*
 * Helpers for Modbus RTU frames: the CRC, wrapping a PDU with unit and CRC, checking and
 * unwrapping a frame, and predicting a request's frame length from its first bytes so requests can
 * be cut out of a byte stream.
 */
#include "tools/panelsim/RtuFrame.h"

#include <QModbusPdu>

quint16 RtuFrame::crc16(const QByteArray &bytes)
{
    quint16 crc = 0xFFFF;
    for (char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

QByteArray RtuFrame::wrap(quint8 unit, const QByteArray &pdu)
{
    QByteArray frame;
    frame.append(char(unit));
    frame.append(pdu);
    const quint16 crc = crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

bool RtuFrame::unwrap(const QByteArray &frame, quint8 &unit, QByteArray &pdu)
{
    // The smallest frame is unit, function and two CRC bytes.
    if (frame.size() < 4)
        return false;
    const int body = frame.size() - 2;
    const quint16 crc = quint16(quint8(frame[body])) | quint16(quint8(frame[body + 1])) << 8;
    if (crc16(frame.left(body)) != crc)
        return false;
    unit = quint8(frame[0]);
    // The PDU is everything between the unit byte and the CRC.
    pdu = frame.mid(1, body - 1);
    return true;
}

int RtuFrame::requestLength(const QByteArray &buffer)
{
    if (buffer.size() < 2)
        return -1;
    // The function code is buffer[1]. At most 253 data bytes are passed, so for variable-length
    // functions the size can come from the byte count.
    const QModbusRequest probe(QModbusPdu::FunctionCode(quint8(buffer[1])),
                               buffer.mid(2, qMin(buffer.size() - 2, 253)));
    const int dataSize = QModbusRequest::calculateDataSize(probe);
    if (dataSize < 0) {
        // The size of a write-multiple request lies in its byte count; an
        // unknown function has none to find.
        const quint8 function = quint8(buffer[1]);
        // For 15 and 16, a negative size means the byte count has not arrived yet, so the caller
        // should wait.
        return (function == 0x0F || function == 0x10) ? -1 : 0;
    }
    // Unit, function and two CRC bytes are added; a holding-register read with 4 data bytes is 8
    // bytes long.
    return dataSize + 4;
}
