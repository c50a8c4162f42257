#pragma once

#include <QByteArray>

// CRC-16 of ISO 3309 (CRC-16/X-25): polynomial 0x1021 bit-reflected, initial
// value 0xFFFF, final XOR 0xFFFF. "123456789" gives 0x906E, no bytes 0x0000.
quint16 crc16X25(const QByteArray &data);
