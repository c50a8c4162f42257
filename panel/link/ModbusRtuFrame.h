#pragma once

#include <QByteArray>
#include <QModbusPdu>

#include <optional>

// Modbus serial-line RTU framing: server address, function code, data and the
// CRC-16/MODBUS of all of them, low byte first.
namespace ModbusRtuFrame {

struct Response {
    quint8 serverAddress = 0;
    QModbusResponse pdu;
    // The frame's length, CRC included.
    int size = 0;
};

quint16 crc16(const QByteArray &bytes);

QByteArray frame(quint8 serverAddress, const QModbusPdu &pdu);

// True when the last two bytes are the CRC of the bytes before them.
bool hasValidCrc(const QByteArray &frame);

// The response frame at the start of `bytes`, as long as its function code
// and data say (Qt's own count); nothing when the bytes hold no whole frame
// or its CRC is wrong. Bytes after the frame are not looked at.
std::optional<Response> decodeResponse(const QByteArray &bytes);

} // namespace ModbusRtuFrame
