/*
 * Computes the reflected CRC-16/X-25 a byte at a time from a table built at compile time, starting
 * from 0xFFFF and inverting the final value.
 */
#include "service/sealed/Crc16X25.h"

#include <array>

namespace {

constexpr quint16 reflectedPolynomial = 0x8408;

constexpr std::array<quint16, 256> makeTable()
{
    std::array<quint16, 256> table{};
    for (int value = 0; value < 256; ++value) {
        quint16 crc = quint16(value);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ reflectedPolynomial) : quint16(crc >> 1);
        table[value] = crc;
    }
    return table;
}

constexpr std::array<quint16, 256> table = makeTable();

} // namespace

quint16 crc16X25(const QByteArray &data)
{
    quint16 crc = 0xFFFF;
    // Each step indexes the table with the low byte of the running CRC combined with the data
    // byte, and shifts the high byte down.
    for (const char c : data)
        crc = quint16((crc >> 8) ^ table[(crc ^ uchar(c)) & 0xFF]);
    return crc ^ 0xFFFF;
}
