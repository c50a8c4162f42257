#pragma once

#include <QByteArray>

// Modbus RTU framing on a serial line: unit address, PDU, CRC-16/MODBUS
// (polynomial 0xA001 reflected, initial 0xFFFF) low byte first.
class RtuFrame {
public:
    static quint16 crc16(const QByteArray &bytes);
    static QByteArray wrap(quint8 unit, const QByteArray &pdu);
    // False for a frame shorter than 4 bytes or with a wrong CRC.
    static bool unwrap(const QByteArray &frame, quint8 &unit, QByteArray &pdu);
    // Length of the request frame at the start of `buffer`: -1 while too few
    // bytes are there to tell, 0 for a function whose length is unknown.
    static int requestLength(const QByteArray &buffer);
};
