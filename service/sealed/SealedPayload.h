#pragma once

#include <QByteArray>

// A canal payload as it travels on the TCP channel:
//
//   seed (4 bytes) | body (n bytes) | check (2 bytes, only with a checksum)
//
// The body is the plain data in Magma cipher feedback under the body key,
// starting from the register of the seed; the check is the CRC-16/X-25 of the
// plain data, low byte first, encrypted the same way under the check key. Each
// direction of a connection swaps the two keys of its login:
//
//   server to client: body key A, check key B
//   client to server: body key B, check key A
//
// The check only catches accidents and wrong keys: a wrong key or random
// damage passes it with probability 2^-16, and since the CRC is linear, someone
// on the path can still alter a message without knowing either key.
class SealedPayload {
public:
    struct Unsealed {
        QByteArray plain; // empty when the check failed or the input was too short
        bool ok = false;  // the check matched; never set without a checksum
    };

    static constexpr int seedSize = 4;
    static constexpr int checkSize = 2;

    // Under a fresh seed from the system's secure random source.
    static QByteArray seal(const QByteArray &plain, const QByteArray &bodyKey,
                           const QByteArray &checkKey, bool withChecksum);
    static QByteArray sealWithSeed(const QByteArray &plain, const QByteArray &bodyKey,
                                   const QByteArray &checkKey, bool withChecksum, qint32 seed);

    // bodyKey and checkKey are the sender's. Anything of seedSize + 1 bytes or
    // fewer is refused.
    static Unsealed unseal(const QByteArray &sealed, const QByteArray &bodyKey,
                           const QByteArray &checkKey, bool withChecksum);

    // The encrypted check field for plain.
    static QByteArray sealChecksum(const QByteArray &plain, const QByteArray &key, qint32 seed);

    // One 32-bit value from the system's secure random source; also fit for
    // login challenges.
    static qint32 freshSeed();

    // Takes as long for a mismatch in the first byte as in the last, so that
    // the time of a refusal tells nothing about the expected bytes.
    static bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
};
