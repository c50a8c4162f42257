#include "service/sealed/Magma.h"

#include <QtEndian>

#include <array>

namespace {

// π'0 … π'7 of the standard; π'i substitutes nibble i, counted from the lowest.
constexpr uchar substitution[8][16] = {
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
};

using ByteTable = std::array<quint32, 256>;

// Two nibble substitutions merged per byte, already shifted into place, so
// that a round costs four look-ups instead of eight.
constexpr std::array<ByteTable, 4> makeByteTables()
{
    std::array<ByteTable, 4> tables{};
    for (int byte = 0; byte < 4; ++byte) {
        for (int value = 0; value < 256; ++value) {
            const quint32 low = substitution[2 * byte][value & 0x0F];
            const quint32 high = substitution[2 * byte + 1][value >> 4];
            tables[byte][value] = (low | high << 4) << (8 * byte);
        }
    }
    return tables;
}

constexpr std::array<ByteTable, 4> byteTables = makeByteTables();

constexpr int roundCount = 32;

// K1 … K8 three times, then K8 … K1.
constexpr int roundKeyIndex(int round)
{
    return round < 24 ? round % 8 : roundCount - 1 - round;
}

} // namespace

quint32 magmaRound(quint32 a, quint32 k)
{
    const quint32 x = a + k;
    const quint32 y = byteTables[0][x & 0xFF] | byteTables[1][(x >> 8) & 0xFF] |
                      byteTables[2][(x >> 16) & 0xFF] | byteTables[3][x >> 24];
    return (y << 11) | (y >> 21);
}

void magmaBlock(const uchar *in, uchar *out, const uchar *key)
{
    quint32 keys[8];
    for (int i = 0; i < 8; ++i)
        keys[i] = qFromBigEndian<quint32>(key + 4 * i);

    quint32 a1 = qFromBigEndian<quint32>(in);
    quint32 a0 = qFromBigEndian<quint32>(in + 4);
    for (int round = 0; round < roundCount - 1; ++round) {
        const quint32 next = magmaRound(a0, keys[roundKeyIndex(round)]) ^ a1;
        a1 = a0;
        a0 = next;
    }
    // The last round leaves the halves in place.
    a1 ^= magmaRound(a0, keys[roundKeyIndex(roundCount - 1)]);

    qToBigEndian(a1, out);
    qToBigEndian(a0, out + 4);
}
