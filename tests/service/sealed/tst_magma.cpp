// The Magma block cipher and its cipher feedback mode against the published
// examples of GOST R 34.12-2015 / RFC 8891 and GOST R 34.13-2015, plus key
// derivation and seeded feedback vectors computed independently with Python's
// hashlib and a separate model of the cipher.
#include "service/sealed/Magma.h"
#include "service/sealed/MagmaCfb.h"

#include <QTest>
#include <QtEndian>

#include <cstring>

namespace {

const QByteArray standardKey =
    QByteArray::fromHex("ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

constexpr quint32 rotateLeft11(quint32 x)
{
    return (x << 11) | (x >> 21);
}

QByteArray encryptBlock(const QByteArray &plain, const QByteArray &key)
{
    QByteArray out(8, '\0');
    magmaBlock(reinterpret_cast<const uchar *>(plain.constData()),
               reinterpret_cast<uchar *>(out.data()),
               reinterpret_cast<const uchar *>(key.constData()));
    return out;
}

// The standard's decryption, built here from the round function alone: the
// same network with the round keys in reverse order (K1…K8, then K8…K1 three
// times). Getting the plain text back shows the key schedule, the half order
// and the missing final swap are right, not merely self-consistent.
QByteArray decryptBlock(const QByteArray &cipher, const QByteArray &key)
{
    quint32 keys[8];
    for (int i = 0; i < 8; ++i)
        keys[i] = qFromBigEndian<quint32>(key.constData() + 4 * i);
    quint32 a1 = qFromBigEndian<quint32>(cipher.constData());
    quint32 a0 = qFromBigEndian<quint32>(cipher.constData() + 4);
    for (int round = 0; round < 32; ++round) {
        const quint32 k = keys[round < 8 ? round : 7 - round % 8];
        if (round == 31) {
            a1 ^= magmaRound(a0, k);
            break;
        }
        const quint32 next = magmaRound(a0, k) ^ a1;
        a1 = a0;
        a0 = next;
    }
    QByteArray out(8, '\0');
    qToBigEndian(a1, out.data());
    qToBigEndian(a0, out.data() + 4);
    return out;
}

CfbRegister registerOf(const QByteArray &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    CfbRegister reg{};
    std::memcpy(reg.data(), bytes.constData(), reg.size());
    return reg;
}

// The seed whose bytes in memory order are these, as a receiver reads it.
qint32 seedOf(const QByteArray &bytes)
{
    qint32 seed;
    std::memcpy(&seed, bytes.constData(), sizeof seed);
    return seed;
}

QByteArray patternData(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + 3);
    return data;
}

} // namespace

class TestMagma : public QObject {
    Q_OBJECT
private slots:
    void roundFunction_data();
    void roundFunction();
    void blockEncrypt_data();
    void blockEncrypt();
    void blockDecrypt_data();
    void blockDecrypt();
    void blockInPlace();
    void cfbStandardExample();
    void cipherKey_data();
    void cipherKey();
    void initialRegister();
    void cfbSeeded_data();
    void cfbSeeded();
};

void TestMagma::roundFunction_data()
{
    QTest::addColumn<quint32>("a");
    QTest::addColumn<quint32>("k");
    QTest::addColumn<quint32>("expected");

    // The substitution t alone: with a zero round key, g(a) = t(a) <<< 11.
    QTest::newRow("t(fdb97531)") << 0xfdb97531u << 0u << rotateLeft11(0x2a196f34);
    QTest::newRow("t(2a196f34)") << 0x2a196f34u << 0u << rotateLeft11(0xebd9f03a);
    QTest::newRow("t(ebd9f03a)") << 0xebd9f03au << 0u << rotateLeft11(0xb039bb3d);
    QTest::newRow("t(b039bb3d)") << 0xb039bb3du << 0u << rotateLeft11(0x68695433);
    // g[k](a), the standard's examples: the addition carries across nibbles.
    QTest::newRow("g[87654321](fedcba98)") << 0xfedcba98u << 0x87654321u << 0xfdcbc20cu;
    QTest::newRow("g[fdcbc20c](87654321)") << 0x87654321u << 0xfdcbc20cu << 0x7e791a4bu;
    QTest::newRow("g[7e791a4b](fdcbc20c)") << 0xfdcbc20cu << 0x7e791a4bu << 0xc76549ecu;
    QTest::newRow("g[c76549ec](7e791a4b)") << 0x7e791a4bu << 0xc76549ecu << 0x9791c849u;
}

void TestMagma::roundFunction()
{
    QFETCH(quint32, a);
    QFETCH(quint32, k);
    QFETCH(quint32, expected);
    QCOMPARE(magmaRound(a, k), expected);
}

void TestMagma::blockEncrypt_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");

    QTest::newRow("GOST R 34.12 example") << standardKey << QByteArray::fromHex("fedcba9876543210")
                                          << QByteArray::fromHex("4ee901e5c2d8ca3d");
    // The four plain blocks of the GOST R 34.13 examples in simple replacement.
    QTest::newRow("GOST R 34.13 P1") << standardKey << QByteArray::fromHex("92def06b3c130a59")
                                     << QByteArray::fromHex("2b073f0494f372a0");
    QTest::newRow("GOST R 34.13 P2") << standardKey << QByteArray::fromHex("db54c704f8189d20")
                                     << QByteArray::fromHex("de70e715d3556e48");
    QTest::newRow("GOST R 34.13 P3") << standardKey << QByteArray::fromHex("4a98fb2e67a8024c")
                                     << QByteArray::fromHex("11d8d9e9eacfbc1e");
    QTest::newRow("GOST R 34.13 P4") << standardKey << QByteArray::fromHex("8912409b17b57e41")
                                     << QByteArray::fromHex("7c68260996c67efb");
    // Random keys and blocks through libgcrypt's GOST 28147-89 with the TC26 Z
    // substitution, its key words and blocks byte-reversed into Magma's order.
    QTest::newRow("libgcrypt 1")
        << QByteArray::fromHex("e09e96933de7959ded57e6edf289eddc6bf9dbfa661e57d817d087ae3b26b43b")
        << QByteArray::fromHex("087f8b3753b061a0") << QByteArray::fromHex("d61b0755575f7116");
    QTest::newRow("libgcrypt 2")
        << QByteArray::fromHex("7080b0c54c75fa8c2343306d592df4c77cc9c809bdfde81a8d074f842bae0ded")
        << QByteArray::fromHex("53fd81a144d83a51") << QByteArray::fromHex("8dc04ab08453a7d2");
    QTest::newRow("libgcrypt 3")
        << QByteArray::fromHex("396fc8e90b6bcaa4acc0283c28913281a0a431876c9f9bc6d0145e6f0cc79b00")
        << QByteArray::fromHex("af405ac4403c94ee") << QByteArray::fromHex("970b23a7b8a92c8a");
}

void TestMagma::blockEncrypt()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    QCOMPARE(encryptBlock(plain, key).toHex(), cipher.toHex());
}

void TestMagma::blockDecrypt_data()
{
    blockEncrypt_data();
}

void TestMagma::blockDecrypt()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    QCOMPARE(decryptBlock(cipher, key).toHex(), plain.toHex());
}

void TestMagma::blockInPlace()
{
    QByteArray block = QByteArray::fromHex("fedcba9876543210");
    auto *bytes = reinterpret_cast<uchar *>(block.data());
    magmaBlock(bytes, bytes, reinterpret_cast<const uchar *>(standardKey.constData()));
    QCOMPARE(block.toHex(), QByteArray("4ee901e5c2d8ca3d"));
}

// The standard's example runs a 128-bit register with 64-bit feedback, which
// is two interleaved 64-bit-register streams: IV1 over blocks 1 and 3, IV2
// over blocks 2 and 4. Each stream is exactly this mode.
void TestMagma::cfbStandardExample()
{
    const QByteArray p1 = QByteArray::fromHex("92def06b3c130a59");
    const QByteArray p2 = QByteArray::fromHex("db54c704f8189d20");
    const QByteArray p3 = QByteArray::fromHex("4a98fb2e67a8024c");
    const QByteArray p4 = QByteArray::fromHex("8912409b17b57e41");
    const QByteArray c1 = QByteArray::fromHex("db37e0e266903c83");
    const QByteArray c2 = QByteArray::fromHex("0d46644c1f9a089c");
    const QByteArray c3 = QByteArray::fromHex("24bdd2035315d38b");
    const QByteArray c4 = QByteArray::fromHex("bcc0321421075505");
    const CfbRegister iv1 = registerOf("1234567890abcdef");
    const CfbRegister iv2 = registerOf("234567890abcdef1");

    QCOMPARE(cfbEncryptFrom(p1 + p3, standardKey, iv1).toHex(), (c1 + c3).toHex());
    QCOMPARE(cfbEncryptFrom(p2 + p4, standardKey, iv2).toHex(), (c2 + c4).toHex());
    QCOMPARE(cfbDecryptFrom(c1 + c3, standardKey, iv1).toHex(), (p1 + p3).toHex());
    QCOMPARE(cfbDecryptFrom(c2 + c4, standardKey, iv2).toHex(), (p2 + p4).toHex());
}

// Expected keys from python3: hashlib.sha3_256(phrase.encode()).digest() when
// the UTF-8 form is shorter than 32 bytes, else its first 32 bytes.
void TestMagma::cipherKey_data()
{
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QByteArray>("key");

    QTest::newRow("empty") << QString()
                           << QByteArray("a7ffc6f8bf1ed76651c14756a061d662"
                                         "f580ff4de43b49fa82d80a4b80f8434a");
    QTest::newRow("pwd1") << QStringLiteral("pwd1")
                          << QByteArray("d306ec1e3b27b072298298c12361fdc7"
                                        "92e15393c2ad861622563e41b5a880e8");
    QTest::newRow("C2000PP") << QStringLiteral("C2000PP")
                             << QByteArray("be98c3da6a43d2dc79175a6aedd9ba21"
                                           "34e37091671e531ce7d8a04217bcc79c");
    QTest::newRow("31 bytes, hashed") << QString(31, QLatin1Char('a'))
                                      << QByteArray("4ba421c2e73388ad8c3b5900cc0d16b0"
                                                    "002c515fdcae5081623c3757eda1c7ba");
    QTest::newRow("32 bytes, as is")
        << QString(32, QLatin1Char('b')) << QByteArray(32, 'b').toHex();
    QTest::newRow("40 bytes, first 32")
        << QString(40, QLatin1Char('c')) << QByteArray(32, 'c').toHex();
    QTest::newRow("Cyrillic, 12 bytes") << QStringLiteral("пароль")
                                        << QByteArray("68daf3cf29b8bdb8536318e436fe2c4c"
                                                      "4569686d17697312d786bbda24515e8b");
    QTest::newRow("Cyrillic, 27 bytes") << QStringLiteral("Пароль 2025 года!")
                                        << QByteArray("4724f36e3f0d132ee3a59f9340b7268c"
                                                      "789341d1c1dc57114ecc3fe619d3eac8");
    QTest::newRow("Cyrillic, 32 bytes") << QString(16, QChar(0x0436))
                                        << QByteArray("d0b6d0b6d0b6d0b6d0b6d0b6d0b6d0b6"
                                                      "d0b6d0b6d0b6d0b6d0b6d0b6d0b6d0b6");
    // Twenty characters of a Cyrillic pass phrase: only the first sixteen count.
    QTest::newRow("Cyrillic, 40 bytes") << QString(20, QChar(0x0449))
                                        << QByteArray("d189d189d189d189d189d189d189d189"
                                                      "d189d189d189d189d189d189d189d189");
    // The cut falls inside the last character's UTF-8 form.
    QTest::newRow("33 bytes, split character")
        << QString(31, QLatin1Char('x')) + QChar(0x044F) << QByteArray(31, 'x').toHex() + "d1";
}

void TestMagma::cipherKey()
{
    QFETCH(QString, phrase);
    QFETCH(QByteArray, key);
    QCOMPARE(::cipherKey(phrase.toUtf8()).toHex(), key);
}

void TestMagma::initialRegister()
{
    // python3: hashlib.md5(bytes.fromhex("01020304")).digest()[:8]
    const CfbRegister reg = cfbInitialRegister(seedOf(QByteArray::fromHex("01020304")));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(reg.data()), int(reg.size())).toHex(),
             QByteArray("08d6c05a21512a79"));
}

// Expected streams from an independent Python model of the cipher (checked
// against libgcrypt on 20000 random blocks): data byte i is (7 i + 3) mod 256,
// and a shorter message is a prefix of the 100-byte one in this mode, so each
// length cuts its expected bytes from one stream.
void TestMagma::cfbSeeded_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("stream");

    struct Source {
        const char *name;
        QByteArray key;
        QByteArray seed;
        QByteArray stream;
    };
    QByteArray raw40(40, '\0');
    for (int i = 0; i < raw40.size(); ++i)
        raw40[i] = char(i);
    const Source sources[] = {
        {"phrase", "pwd1", QByteArray::fromHex("01020304"),
         QByteArray::fromHex("1cb08815357ef58714b4ea059d8c83c5a6d1c0e058487cfb985430352ea15b7d"
                             "3d4f024d0dda56f84b3819a82b0d9efc43e95b8dbb3ad5868ee73fc7a272c5d5"
                             "4b0a6f330c7ac034ef9d7df1322c52fa55685bd32f02127e1b73e12da852fe40"
                             "5b4f0248")},
        {"32-byte key", raw40.left(32), QByteArray::fromHex("ffffff7f"),
         QByteArray::fromHex("c719dd687b7b455c2941c074d4913a3d73ac40c99d024153ff3d801e7d61e570"
                             "1df9da0b687d18eecbd79606e9236c2416d9358d4c1aed1f161a1b74eed390eb"
                             "4ed1e59ff2072abff702a8993a37cd2b8b8afd637205eb91a6fbac4bd6adb00e"
                             "99b79486")},
        {"40-byte key", raw40, QByteArray::fromHex("01020304"),
         QByteArray::fromHex("51d3620f9d7591e418ce274a65c36af25612faf42d5b422ff2f8eb0b46ddc8ce"
                             "7242e85c6957e3575ab461a4312b9884b87aaeeeadf7cb0148b8039d8041acc5"
                             "c2f830076451f819e49a53efb4d0dc9b5ee9208e89df4f8039a95e0b28a1cc20"
                             "dd1c90b6")},
    };
    for (const Source &source : sources) {
        for (const int size : {0, 1, 7, 8, 9, 13, 16, 17, 100})
            QTest::addRow("%s, %d bytes", source.name, size)
                << source.key << source.seed << size << source.stream;
    }
}

void TestMagma::cfbSeeded()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, seed);
    QFETCH(int, size);
    QFETCH(QByteArray, stream);

    const QByteArray plain = patternData(size);
    const QByteArray cipher = stream.left(size);
    QCOMPARE(cfbEncrypt(plain, key, seedOf(seed)).toHex(), cipher.toHex());
    QCOMPARE(cfbDecrypt(cipher, key, seedOf(seed)).toHex(), plain.toHex());
}

QTEST_APPLESS_MAIN(TestMagma)
#include "tst_magma.moc"
