#pragma once

#include <QByteArray>
#include <QModbusPdu>

// Modbus serial-line RTU framing: server address, function code, data and the
// CRC-16/MODBUS of all of them, low byte first.
namespace ModbusRtuFrame {

quint16 crc16(const QByteArray &bytes);

QByteArray frame(quint8 serverAddress, const QModbusPdu &pdu);

// True when the last two bytes are the CRC of the bytes before them.
bool hasValidCrc(const QByteArray &frame);

} // namespace ModbusRtuFrame
