// Sealed payloads of the TCP channel: exact bytes against an independent
// Python model for both directions and for the login forms without a check,
// round trips over many sizes and keys, and the check refusing wrong keys,
// flipped bits and cut-off input.
//
// The check is a CRC-16 encrypted under a key-and-seed dependent mask, so a
// wrong key or random damage in the seed or an earlier block passes it with
// probability 2^-16 per message. A flipped bit in the last block of the body or
// in the check itself is always caught (a CRC catches every single-bit error).
// The seeds below are fixed, and the Python model confirmed that none of the
// cases happens to be one of those 2^-16 passes, so the tests are exact.
#include "service/sealed/Crc16X25.h"
#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"

#include <QCryptographicHash>
#include <QTest>
#include <QtEndian>

#include <cstring>

namespace {

const QByteArray keyA = cipherKey("pwd1");
const QByteArray keyB = cipherKey("pwd2");

qint32 seedOf(const QByteArray &bytes)
{
    qint32 seed;
    std::memcpy(&seed, bytes.constData(), sizeof seed);
    return seed;
}

// The seed sent as the little-endian bytes of n.
qint32 seedNumber(quint32 n)
{
    char bytes[4];
    qToLittleEndian(n, bytes);
    return seedOf(QByteArray(bytes, 4));
}

QByteArray pattern(int size, int step = 5, int offset = 1)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(i * step + offset);
    return data;
}

QByteArray counting(int size)
{
    return pattern(size, 1, 0);
}

} // namespace

class TestSealedPayload : public QObject {
    Q_OBJECT
private slots:
    void crc_data();
    void crc();
    void vectors_data();
    void vectors();
    void roundTrip_data();
    void roundTrip();
    void wrongKeysRefused_data();
    void wrongKeysRefused();
    void everyFlippedBitRefused_data();
    void everyFlippedBitRefused();
    void truncatedInput();
    void freshSeeds();
    void constantTimeEquals_data();
    void constantTimeEquals();
};

void TestSealedPayload::crc_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint16>("crc");

    QTest::newRow("check value") << QByteArray("123456789") << quint16(0x906E);
    QTest::newRow("no bytes") << QByteArray() << quint16(0x0000);
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << quint16(0xF078);
    QTest::newRow("00 to 0c") << counting(13) << quint16(0x8790);
    QTest::newRow("1000 bytes") << counting(1000) << quint16(0x245F);
}

void TestSealedPayload::crc()
{
    QFETCH(QByteArray, data);
    QFETCH(quint16, crc);
    QCOMPARE(crc16X25(data), crc);
}

// Key A from "pwd1", key B from "pwd2". The client seals with body key B and
// check key A, the server with body key A and check key B.
void TestSealedPayload::vectors_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("bodyKey");
    QTest::addColumn<QByteArray>("checkKey");
    QTest::addColumn<bool>("withChecksum");
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("sealed");

    QTest::newRow("client to server, 2 bytes")
        << QByteArray::fromHex("0a01") << keyB << keyA << true << QByteArray::fromHex("01020304")
        << QByteArray::fromHex("01020304 fe1b a159");
    QTest::newRow("server to client, empty: 6 bytes")
        << QByteArray() << keyA << keyB << true << QByteArray::fromHex("05060708")
        << QByteArray::fromHex("05060708 5b2b");
    QTest::newRow("server to client, block and 5-byte tail")
        << counting(13) << keyA << keyB << true << QByteArray::fromHex("09090909")
        << QByteArray::fromHex("09090909 3c6f64ad9f2605ec1a21a6279b 9c76");
    QTest::newRow("server to client, one block")
        << counting(8) << keyA << keyB << true << QByteArray::fromHex("00000000")
        << QByteArray::fromHex("00000000 6d675bc38fea1b6c 4f35");
    QTest::newRow("client to server, 17 bytes")
        << counting(17) << keyB << keyA << true << QByteArray::fromHex("ffffffff")
        << QByteArray::fromHex("ffffffff 4be0517fca7eb546b4a0a5e6a006381bf0 2486");
    QTest::newRow("login challenge")
        << QByteArray::fromHex("deadbeef") << keyA << keyB << false
        << QByteArray::fromHex("05060708") << QByteArray::fromHex("05060708 55113da5");
    QTest::newRow("login answer")
        << QCryptographicHash::hash(QByteArray::fromHex("deadbeef"),
                                    QCryptographicHash::RealSha3_512)
        << keyB << keyA << false << QByteArray::fromHex("090a0b0c")
        << QByteArray::fromHex("090a0b0c21c9f9b8670a64b3812f75c7bed7b249956ef8081ffd4b2da9d41605"
                               "766ff4b7725cc3f5b5263021303e7adf29d0fdfa4c85993efc779005c4f7a61f"
                               "b628abb0");
}

void TestSealedPayload::vectors()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, bodyKey);
    QFETCH(QByteArray, checkKey);
    QFETCH(bool, withChecksum);
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, sealed);

    QCOMPARE(
        SealedPayload::sealWithSeed(plain, bodyKey, checkKey, withChecksum, seedOf(seed)).toHex(),
        sealed.toHex());

    const SealedPayload::Unsealed opened =
        SealedPayload::unseal(sealed, bodyKey, checkKey, withChecksum);
    QCOMPARE(opened.plain.toHex(), plain.toHex());
    QCOMPARE(opened.ok, withChecksum);
}

void TestSealedPayload::roundTrip_data()
{
    QTest::addColumn<QByteArray>("bodyKey");
    QTest::addColumn<QByteArray>("checkKey");
    QTest::addColumn<int>("size");

    struct Keys {
        const char *name;
        QByteArray body;
        QByteArray check;
    };
    const Keys keyPairs[] = {
        {"A/B", keyA, keyB},
        {"empty phrases", cipherKey(QByteArray()), cipherKey(QByteArray())},
        {"31 and 33 bytes", cipherKey(QByteArray(31, 'q')), cipherKey(QByteArray(33, 'r'))},
        {"Cyrillic", cipherKey(QStringLiteral("Пароль конфигуратора").toUtf8()),
         cipherKey(QStringLiteral("Второй пароль").toUtf8())},
    };
    for (const Keys &keys : keyPairs) {
        for (const int size : {0, 1, 7, 8, 9, 13, 16, 17, 4096, 1 << 20})
            QTest::addRow("%s, %d bytes", keys.name, size) << keys.body << keys.check << size;
    }
}

void TestSealedPayload::roundTrip()
{
    QFETCH(QByteArray, bodyKey);
    QFETCH(QByteArray, checkKey);
    QFETCH(int, size);

    const QByteArray plain = pattern(size, 13, 7);

    const QByteArray sealed = SealedPayload::seal(plain, bodyKey, checkKey, true);
    QCOMPARE(sealed.size(), SealedPayload::seedSize + size + SealedPayload::checkSize);
    const SealedPayload::Unsealed opened = SealedPayload::unseal(sealed, bodyKey, checkKey, true);
    QVERIFY(opened.ok);
    QVERIFY(opened.plain == plain);

    if (size < 2)
        return; // refused without a check: the seed and one byte are too short
    const QByteArray bare = SealedPayload::seal(plain, bodyKey, checkKey, false);
    QCOMPARE(bare.size(), SealedPayload::seedSize + size);
    const SealedPayload::Unsealed openedBare =
        SealedPayload::unseal(bare, bodyKey, checkKey, false);
    QVERIFY(!openedBare.ok);
    QVERIFY(openedBare.plain == plain);
}

void TestSealedPayload::wrongKeysRefused_data()
{
    QTest::addColumn<QByteArray>("bodyKey");
    QTest::addColumn<QByteArray>("checkKey");

    const QByteArray other = cipherKey("pwd3");
    QTest::newRow("keys swapped: the other direction") << keyB << keyA;
    QTest::newRow("wrong body key") << other << keyB;
    QTest::newRow("wrong check key") << keyA << other;
    QTest::newRow("same key both ways") << keyA << keyA;
}

// Sealed by the server (body A, check B); 6 sizes under 256 seeds each.
void TestSealedPayload::wrongKeysRefused()
{
    QFETCH(QByteArray, bodyKey);
    QFETCH(QByteArray, checkKey);

    for (const int size : {0, 2, 7, 8, 13, 40}) {
        if (size == 0 && checkKey == keyB)
            continue; // an empty payload has no body: its check key alone decides
        const QByteArray plain = pattern(size);
        for (quint32 n = 0; n < 256; ++n) {
            const QByteArray sealed =
                SealedPayload::sealWithSeed(plain, keyA, keyB, true, seedNumber(n));
            const SealedPayload::Unsealed opened =
                SealedPayload::unseal(sealed, bodyKey, checkKey, true);
            if (opened.ok || !opened.plain.isEmpty())
                QFAIL(qPrintable(QStringLiteral("accepted: %1 bytes, seed %2").arg(size).arg(n)));
        }
    }
}

void TestSealedPayload::everyFlippedBitRefused_data()
{
    QTest::addColumn<int>("size");
    for (const int size : {0, 1, 7, 8, 9, 13, 17, 24})
        QTest::addRow("%d bytes", size) << size;
}

void TestSealedPayload::everyFlippedBitRefused()
{
    QFETCH(int, size);

    const QByteArray sealed = SealedPayload::sealWithSeed(pattern(size), keyA, keyB, true,
                                                          seedOf(QByteArray::fromHex("2a2a2a2a")));
    QVERIFY(SealedPayload::unseal(sealed, keyA, keyB, true).ok);
    for (int bit = 0; bit < sealed.size() * 8; ++bit) {
        QByteArray damaged = sealed;
        damaged[bit / 8] = char(damaged.at(bit / 8) ^ (1 << (bit % 8)));
        const SealedPayload::Unsealed opened = SealedPayload::unseal(damaged, keyA, keyB, true);
        if (opened.ok || !opened.plain.isEmpty())
            QFAIL(qPrintable(QStringLiteral("bit %1 flipped unnoticed").arg(bit)));
    }
}

// Every prefix of a sealed message, down to nothing: refused with a check;
// without one the body is a stream, so a cut body opens to a cut plain text.
void TestSealedPayload::truncatedInput()
{
    const QByteArray plain = pattern(17);
    const qint32 seed = seedOf(QByteArray::fromHex("2a2a2a2a"));
    const QByteArray sealed = SealedPayload::sealWithSeed(plain, keyA, keyB, true, seed);
    const QByteArray bare = SealedPayload::sealWithSeed(plain, keyA, keyB, false, seed);

    QVERIFY(!SealedPayload::unseal(QByteArray(), keyA, keyB, true).ok);
    QVERIFY(SealedPayload::unseal(QByteArray(), keyA, keyB, false).plain.isEmpty());
    for (int size = 0; size < sealed.size(); ++size) {
        // A copy of exactly this size, so that a read past it is an overflow.
        const QByteArray cut(sealed.constData(), size);
        const SealedPayload::Unsealed opened = SealedPayload::unseal(cut, keyA, keyB, true);
        QVERIFY2(!opened.ok && opened.plain.isEmpty(), qPrintable(QString::number(size)));
    }
    for (int size = 0; size <= bare.size(); ++size) {
        const QByteArray cut(bare.constData(), size);
        const SealedPayload::Unsealed opened = SealedPayload::unseal(cut, keyA, keyB, false);
        QVERIFY(!opened.ok);
        const QByteArray expected = size <= SealedPayload::seedSize + 1
                                        ? QByteArray()
                                        : plain.left(size - SealedPayload::seedSize);
        QVERIFY2(opened.plain == expected, qPrintable(QString::number(size)));
    }
}

void TestSealedPayload::freshSeeds()
{
    const QByteArray plain = pattern(24);
    const QByteArray first = SealedPayload::seal(plain, keyA, keyB, true);
    const QByteArray second = SealedPayload::seal(plain, keyA, keyB, true);
    QVERIFY(first.left(SealedPayload::seedSize) != second.left(SealedPayload::seedSize));
    QVERIFY(first.mid(SealedPayload::seedSize) != second.mid(SealedPayload::seedSize));
    QVERIFY(SealedPayload::unseal(first, keyA, keyB, true).ok);
    QVERIFY(SealedPayload::unseal(second, keyA, keyB, true).ok);
}

void TestSealedPayload::constantTimeEquals_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    const QByteArray digest = counting(64);
    QByteArray lastDiffers = digest;
    lastDiffers[63] = char(lastDiffers.at(63) ^ 0x80);
    QByteArray firstDiffers = digest;
    firstDiffers[0] = char(firstDiffers.at(0) ^ 0x01);

    QTest::newRow("same") << digest << QByteArray(digest.constData(), digest.size()) << true;
    QTest::newRow("first byte differs") << digest << firstDiffers << false;
    QTest::newRow("last bit differs") << digest << lastDiffers << false;
    QTest::newRow("prefix") << digest << digest.left(63) << false;
    QTest::newRow("both empty") << QByteArray() << QByteArray("") << true;
    QTest::newRow("one empty") << QByteArray() << digest << false;
}

void TestSealedPayload::constantTimeEquals()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    QCOMPARE(SealedPayload::constantTimeEquals(a, b), equal);
    QCOMPARE(SealedPayload::constantTimeEquals(b, a), equal);
}

QTEST_APPLESS_MAIN(TestSealedPayload)
#include "tst_sealedpayload.moc"
