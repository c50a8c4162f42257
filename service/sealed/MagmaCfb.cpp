/*
 * Magma in cipher feedback mode: cfb carries one register through the data, encrypts it into a
 * gamma block, XORs that onto the input and then loads the register with the resulting ciphertext
 * block. The four public entry points differ only in direction and in where the starting register
 * comes from: a seed hashed by cfbInitialRegister, or a register the caller holds. Each passes the
 * key through cipherKey first.
 */
#include "service/sealed/MagmaCfb.h"

#include "service/sealed/Magma.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstring>

namespace {

constexpr int keySize = 32;
constexpr int blockSize = 8;

enum class Direction { Encrypt, Decrypt };

// reg arrives by value, so the caller's starting register is never advanced.
QByteArray cfb(const QByteArray &data, const QByteArray &key, CfbRegister reg, Direction direction)
{
    const QByteArray fullKey = cipherKey(key);
    const auto *keyBytes = reinterpret_cast<const uchar *>(fullKey.constData());
    const auto *in = reinterpret_cast<const uchar *>(data.constData());
    QByteArray result(data.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(result.data());
    // The register always takes the ciphertext: the output when encrypting,
    // the input when decrypting.
    const uchar *feedback = direction == Direction::Encrypt ? out : in;

    const int size = data.size();
    std::array<uchar, blockSize> gamma;
    int offset = 0;
    // Example: 13 bytes run this loop once for bytes 0 to 7, then the tail below covers bytes 8 to
    // 12 with the first five gamma bytes.
    for (; size - offset >= blockSize; offset += blockSize) {
        magmaBlock(reg.data(), gamma.data(), keyBytes);
        for (int i = 0; i < blockSize; ++i)
            out[offset + i] = in[offset + i] ^ gamma[i];
        // Copied only after out is written, so when encrypting the register takes the block just
        // produced.
        std::copy_n(feedback + offset, blockSize, reg.begin());
    }
    // A partial block leaves the register alone, as nothing follows it.
    if (offset < size) {
        magmaBlock(reg.data(), gamma.data(), keyBytes);
        for (int i = 0; offset + i < size; ++i)
            out[offset + i] = in[offset + i] ^ gamma[i];
    }
    return result;
}

} // namespace

QByteArray cipherKey(const QByteArray &key)
{
    if (key.size() >= keySize)
        return key.left(keySize);
    return QCryptographicHash::hash(key, QCryptographicHash::RealSha3_256);
}

CfbRegister cfbInitialRegister(qint32 seed)
{
    char seedBytes[sizeof seed];
    std::memcpy(seedBytes, &seed, sizeof seed);
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray(seedBytes, sizeof seed), QCryptographicHash::Md5);
    CfbRegister start;
    std::copy_n(reinterpret_cast<const uchar *>(digest.constData()), start.size(), start.begin());
    return start;
}

QByteArray cfbEncrypt(const QByteArray &data, const QByteArray &key, qint32 seed)
{
    return cfb(data, key, cfbInitialRegister(seed), Direction::Encrypt);
}

QByteArray cfbDecrypt(const QByteArray &data, const QByteArray &key, qint32 seed)
{
    return cfb(data, key, cfbInitialRegister(seed), Direction::Decrypt);
}

QByteArray cfbEncryptFrom(const QByteArray &data, const QByteArray &key, const CfbRegister &start)
{
    return cfb(data, key, start, Direction::Encrypt);
}

QByteArray cfbDecryptFrom(const QByteArray &data, const QByteArray &key, const CfbRegister &start)
{
    return cfb(data, key, start, Direction::Decrypt);
}
