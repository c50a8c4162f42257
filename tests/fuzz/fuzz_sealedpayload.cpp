// Sealed payloads as a TCP client sends them: whatever the bytes, unsealing
// never overruns and only a payload whose check matches is taken, and then it
// seals back to the very bytes it came from under its own seed. The input as
// plain data makes the round trip seal, unseal, same data, with and without
// the check.
#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const QByteArray keyA = cipherKey("fuzz pass phrase one");
// 32 bytes or more: taken as the key itself.
const QByteArray keyB = cipherKey("a second pass phrase, long enough to be a key");

qint32 seedOf(const QByteArray &bytes)
{
    qint32 seed = 0;
    std::memcpy(&seed, bytes.constData(), size_t(qMin(bytes.size(), int(sizeof seed))));
    return seed;
}

// As the server reads what a client sent: body key B, check key A.
void unsealArbitrary(const QByteArray &bytes)
{
    const bool tooShort = bytes.size() <= SealedPayload::seedSize + 1;
    const SealedPayload::Unsealed checked = SealedPayload::unseal(bytes, keyB, keyA, true);
    if (tooShort && (checked.ok || !checked.plain.isEmpty()))
        abort();
    if (!checked.ok && !checked.plain.isEmpty())
        abort();
    if (checked.ok &&
        SealedPayload::sealWithSeed(checked.plain, keyB, keyA, true, seedOf(bytes)) != bytes)
        abort();

    const SealedPayload::Unsealed bare = SealedPayload::unseal(bytes, keyB, keyA, false);
    if (bare.ok)
        abort();
    if (tooShort
            ? !bare.plain.isEmpty()
            : SealedPayload::sealWithSeed(bare.plain, keyB, keyA, false, seedOf(bytes)) != bytes)
        abort();
}

void roundTrip(const QByteArray &plain)
{
    const qint32 seed = seedOf(plain);
    const SealedPayload::Unsealed checked = SealedPayload::unseal(
        SealedPayload::sealWithSeed(plain, keyA, keyB, true, seed), keyA, keyB, true);
    if (!checked.ok || checked.plain != plain)
        abort();
    const QByteArray sealed = SealedPayload::seal(plain, keyA, keyB, false);
    if (sealed.size() != SealedPayload::seedSize + plain.size())
        abort();
    // Without the check, one byte or none is too short to tell from noise.
    const QByteArray opened = SealedPayload::unseal(sealed, keyA, keyB, false).plain;
    if (opened != (plain.size() >= 2 ? plain : QByteArray()))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    unsealArbitrary(bytes);
    roundTrip(bytes);
    return 0;
}
