/*
 * Seals a payload as seed, CFB body under the body key and, optionally, an encrypted CRC check
 * under the check key; unseal reverses the split and verifies the check. Body and check both start
 * from the register of the same seed, so only the key differs between their two gammas.
 */
#include "service/sealed/SealedPayload.h"

#include "service/sealed/Crc16X25.h"
#include "service/sealed/MagmaCfb.h"

#include <QRandomGenerator>

#include <cstring>

namespace {

// The seed's 4 bytes in memory order, the same bytes cfbInitialRegister hashes, so sender and
// receiver derive one register from them.
QByteArray seedBytes(qint32 seed)
{
    return QByteArray(reinterpret_cast<const char *>(&seed), sizeof seed);
}

qint32 seedFrom(const QByteArray &sealed)
{
    // Reads the first 4 bytes; unseal calls it only after checking the length.
    qint32 seed;
    std::memcpy(&seed, sealed.constData(), sizeof seed);
    return seed;
}

} // namespace

QByteArray SealedPayload::seal(const QByteArray &plain, const QByteArray &bodyKey,
                               const QByteArray &checkKey, bool withChecksum)
{
    return sealWithSeed(plain, bodyKey, checkKey, withChecksum, freshSeed());
}

QByteArray SealedPayload::sealWithSeed(const QByteArray &plain, const QByteArray &bodyKey,
                                       const QByteArray &checkKey, bool withChecksum, qint32 seed)
{
    QByteArray sealed = seedBytes(seed);
    sealed.reserve(seedSize + plain.size() + checkSize);
    sealed += cfbEncrypt(plain, bodyKey, seed);
    if (withChecksum)
        sealed += sealChecksum(plain, checkKey, seed);
    return sealed;
}

SealedPayload::Unsealed SealedPayload::unseal(const QByteArray &sealed, const QByteArray &bodyKey,
                                              const QByteArray &checkKey, bool withChecksum)
{
    Unsealed result;
    // Example with a checksum: 10 bytes split into seed 0 to 3, body 4 to 7 and check 8 to 9; 5
    // bytes are refused here.
    if (sealed.size() <= seedSize + 1)
        return result;

    const qint32 seed = seedFrom(sealed);
    if (!withChecksum) {
        result.plain = cfbDecrypt(sealed.mid(seedSize), bodyKey, seed);
        return result;
    }

    const int bodySize = sealed.size() - seedSize - checkSize;
    const QByteArray plain = cfbDecrypt(sealed.mid(seedSize, bodySize), bodyKey, seed);
    // The check is recomputed from the decrypted text and compared with the last two bytes; plain
    // is handed out only on a match.
    result.ok = constantTimeEquals(sealChecksum(plain, checkKey, seed), sealed.right(checkSize));
    if (result.ok)
        result.plain = plain;
    return result;
}

QByteArray SealedPayload::sealChecksum(const QByteArray &plain, const QByteArray &key, qint32 seed)
{
    const quint16 crc = crc16X25(plain);
    const char lowFirst[checkSize] = {char(crc & 0xFF), char(crc >> 8)};
    return cfbEncrypt(QByteArray(lowFirst, checkSize), key, seed);
}

qint32 SealedPayload::freshSeed()
{
    return qint32(QRandomGenerator::system()->generate());
}

bool SealedPayload::constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    uchar difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= uchar(a.at(i) ^ b.at(i));
    return difference == 0;
}
