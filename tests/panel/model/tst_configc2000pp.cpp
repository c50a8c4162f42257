// The configuration image: decoding of zones, relays, partitions and users,
// the register pages of a read from the panel, and the stream form that the
// monitoring protocol, uploads and backups carry.
#include "panel/model/ConfigC2000PP.h"
#include "tools/fixtures/FixtureImage.h"

#include <QtEndian>
#include <QtTest>

namespace {

// Every entry unused, as a panel without any configuration answers.
QByteArray unusedImage()
{
    // All 0xFF bytes fail every validity check below: zone address and number 255, relay bytes
    // 255, partition word 0xFFFF and user last byte 255.
    return QByteArray(ConfigC2000PP::imageSize, char(0xFF));
}

// The result of decode is dropped here, so tests that need it call decode themselves.
ConfigC2000PP decoded(const QByteArray &image)
{
    ConfigC2000PP config;
    config.image = image;
    config.decode();
    return config;
}

// Checks each member that clear or a failed read must reset, but not the descriptions or
// errorText, which copyCarriesEverything shows clear leaves alone.
void verifyEmpty(const ConfigC2000PP &config)
{
    QVERIFY(config.image.isEmpty());
    QCOMPARE(config.DeviceVersion, quint16(0));
    QCOMPARE(config.NewConfiguration, quint16(0));
    QCOMPARE(config.shBits.size(), 0);
    QCOMPARE(config.rlBits.size(), 0);
    QCOMPARE(config.partBits.size(), 0);
    QVERIFY(config.shList.isEmpty());
    QVERIFY(config.rlList.isEmpty());
    QVERIFY(config.partList.isEmpty());
    QVERIFY(config.shType6List.isEmpty());
    QVERIFY(config.shType7List.isEmpty());
    QVERIFY(config.shType8List.isEmpty());
    QVERIFY(config.partZonesMap.isEmpty());
    QVERIFY(config.userIsKey.isEmpty());
    QVERIFY(config.userCode.isEmpty());
}

// Builds a stream form by hand: the two 16-bit fields and the 32-bit count go out big-endian, then
// the bytes raw with no length of their own, so the count and the data can disagree.
QByteArray streamForm(quint16 version, quint16 newConfiguration, quint32 count,
                      const QByteArray &bytes)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << version << newConfiguration << count;
    out.writeRawData(bytes.constData(), bytes.size());
    return data;
}

} // namespace

class TestConfigC2000PP : public QObject {
    Q_OBJECT
private slots:
    void fixtureDecodes();
    void bitsFollowLists();
    void imageLength_data();
    void imageLength();
    void zoneValidity_data();
    void zoneValidity();
    void relayAndPartitionValidity_data();
    void relayAndPartitionValidity();
    void users_data();
    void users();
    void accessorsOutOfRange_data();
    void accessorsOutOfRange();
    void setRegistersMapping_data();
    void setRegistersMapping();
    void setRegistersOnEmptyImage();
    void registerPagesRebuildFixture();
    void streamRoundTrip();
    void streamBrokenForms_data();
    void streamBrokenForms();
    void descriptionsAreSized_data();
    void descriptionsAreSized();
    void copyCarriesEverything();
};

// The fixture is the shared picture of one panel: decoding it must give
// exactly the lists written down beside it.
void TestConfigC2000PP::fixtureDecodes()
{
    const FixtureImage fixture;
    ConfigC2000PP config;
    config.image = fixture.image();
    // The tests below trace this layout: leading bytes up to 512, zones at 512–3071 as 5-byte
    // entries, relays from 3072 as byte pairs, users at 3584–4095 as 8-byte entries and partitions
    // at 4096–4223 as 16-bit words.
    QCOMPARE(config.image.size(), 4224);
    QVERIFY(config.decode());

    QCOMPARE(config.shList, fixture.shList());
    QCOMPARE(config.shType6List, fixture.shTypeList(6));
    QCOMPARE(config.shType7List, fixture.shTypeList(7));
    QCOMPARE(config.shType8List, fixture.shTypeList(8));
    QCOMPARE(config.rlList, fixture.rlList());
    QCOMPARE(config.partList, fixture.partList());
    QCOMPARE(config.partZonesMap, fixture.partZonesMap());
    QCOMPARE(config.userIsKey, fixture.userIsKey());
    QCOMPARE(config.userCode, fixture.userCode());
    QCOMPARE(config.adcMode(), fixture.adcMode());

    // Spot values, written out so that a fault shared by decoder and
    // fixture tables still shows.
    QCOMPARE(config.shList, QList<quint16>({1, 2, 3, 4, 5, 6, 7, 20, 100, 512}));
    QCOMPARE(config.shType8List, QList<quint16>({6, 512}));
    // partZones is keyed by the partition byte of zone entries, so 70 holds zone 100 even though
    // only 64 partition entries exist.
    QCOMPARE(config.partZones(3), QSet<quint16>({7, 20}));
    QCOMPARE(config.partZones(70), QSet<quint16>({100}));
    QVERIFY(config.partZones(5).isEmpty());
    QCOMPARE(config.rlList, QList<quint8>({1, 2, 255}));
    QCOMPARE(config.partList, QList<quint8>({1, 2, 3, 64}));
    QCOMPARE(config.getPartNum(3), 10);
    // getPartNum returns the whole 16-bit word, and 0xFFFE still counts as configured, since
    // partition 64 is in partList.
    QCOMPARE(config.getPartNum(64), 0xFFFE);
    QCOMPARE(config.getShDev(512), 127);
    QCOMPARE(config.getShNum(512), 20);
    QCOMPARE(config.getShPart(7), 3);
    QCOMPARE(config.getShType(5), 7);
    // Relay 255, the last entry, stores 3 and 254, both inside the 1–254 range that a relay needs.
    QCOMPARE(config.getRlByte1(255), 3);
    QCOMPARE(config.getRlByte2(255), 254);
    QCOMPARE(config.userCode.value(1), QByteArray("1234"));
    // User 2 is a key, and its code is its eight stored bytes in reverse order, written as hex.
    QCOMPARE(config.userCode.value(2), QByteArray("05006e5d4c3ba201"));
}

void TestConfigC2000PP::bitsFollowLists()
{
    const FixtureImage fixture;
    const ConfigC2000PP config = decoded(fixture.image());
    // Bit n−1 stands for entry n, and the sizes match the 512 zones, 255 relays and 64 partitions
    // whether or not anything is configured.
    QCOMPARE(config.shBits.size(), 512);
    QCOMPARE(config.rlBits.size(), 255);
    QCOMPARE(config.partBits.size(), 64);
    for (int nSh = 1; nSh <= 512; ++nSh)
        QCOMPARE(config.shBits.testBit(nSh - 1), config.shList.contains(quint16(nSh)));
    for (int nRl = 1; nRl <= 255; ++nRl)
        QCOMPARE(config.rlBits.testBit(nRl - 1), config.rlList.contains(quint8(nRl)));
    for (int nPart = 1; nPart <= 64; ++nPart)
        QCOMPARE(config.partBits.testBit(nPart - 1), config.partList.contains(quint8(nPart)));

    // A panel without configuration still gives sized, empty bit sets.
    const ConfigC2000PP none = decoded(unusedImage());
    QCOMPARE(none.shBits.size(), 512);
    QCOMPARE(none.shBits.count(true), 0);
    QVERIFY(none.shList.isEmpty() && none.rlList.isEmpty() && none.partList.isEmpty());
    QVERIFY(none.userCode.isEmpty());
}

void TestConfigC2000PP::imageLength_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("decodes");
    QTest::newRow("one byte short") << 4223 << false;
    QTest::newRow("exact") << 4224 << true;
    QTest::newRow("longer") << 4300 << true;
}

// A longer image decodes the same positions and keeps its extra bytes; a
// shorter one leaves every derived member empty, even after a good decode.
void TestConfigC2000PP::imageLength()
{
    QFETCH(int, size);
    QFETCH(bool, decodes);
    const FixtureImage fixture;
    ConfigC2000PP config = decoded(fixture.image());
    QByteArray image = fixture.image();
    // 76 filler bytes bring the image to 4300, so truncate gives each row its size: 4223 loses the
    // fixture's last byte and 4224 gives it back exactly.
    image.append(QByteArray(76, char(0x5A)));
    image.truncate(size);
    // The object was first decoded from the full fixture, so the short row shows that a failed
    // decode clears earlier results instead of keeping them.
    config.image = image;
    QCOMPARE(config.decode(), decodes);
    // decode leaves the image as it is, neither trimming the long one nor dropping the short one.
    QCOMPARE(config.image, image);
    if (decodes) {
        QCOMPARE(config.shList, fixture.shList());
        QCOMPARE(config.userCode, fixture.userCode());
    } else {
        QCOMPARE(config.shBits.size(), 0);
        QVERIFY(config.shList.isEmpty());
        QVERIFY(config.partZonesMap.isEmpty());
        QVERIFY(config.userCode.isEmpty());
        QVERIFY(config.shType6List.isEmpty());
    }
}

void TestConfigC2000PP::zoneValidity_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("configured");
    // An entry holds address, number, partition as a little-endian word, and type. Only the low
    // byte of the partition is checked and must be 1–254. Address and number may be anything but
    // 255, and type anything but 0 and 255.
    QTest::newRow("address and number 0") << QByteArray::fromHex("0000030004") << true;
    QTest::newRow("partition 254, type 254") << QByteArray::fromHex("0101fe00fe") << true;
    QTest::newRow("high byte ignored") << QByteArray::fromHex("010101ff04") << true;
    QTest::newRow("address 255") << QByteArray::fromHex("ff01010004") << false;
    QTest::newRow("number 255") << QByteArray::fromHex("01ff010004") << false;
    QTest::newRow("partition 0") << QByteArray::fromHex("0101000004") << false;
    QTest::newRow("partition 255") << QByteArray::fromHex("0101ff0004") << false;
    QTest::newRow("type 0") << QByteArray::fromHex("0101010000") << false;
    QTest::newRow("type 255") << QByteArray::fromHex("01010100ff") << false;
}

void TestConfigC2000PP::zoneValidity()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, configured);
    const quint16 nSh = 300;
    QByteArray image = unusedImage();
    // Zone n starts at 507 + 5n, so zone 1 is at 512 and zone 300 at 2007.
    image.replace(507 + 5 * nSh, 5, entry);
    const ConfigC2000PP config = decoded(image);
    QCOMPARE(config.shBits.testBit(nSh - 1), configured);
    QCOMPARE(config.shList, configured ? QList<quint16>{nSh} : QList<quint16>{});
    // The lookup uses the low partition byte, and for invalid rows that partition must hold no
    // zone.
    QCOMPARE(config.partZones(quint8(entry.at(2))),
             configured ? QSet<quint16>{nSh} : QSet<quint16>{});
    // The accessors return the raw bytes whether or not the entry is valid.
    QCOMPARE(config.getShDev(nSh), int(quint8(entry.at(0))));
    QCOMPARE(config.getShType(nSh), int(quint8(entry.at(4))));
}

void TestConfigC2000PP::relayAndPartitionValidity_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("relay");
    QTest::addColumn<bool>("configured");
    // Relay n starts at 3070 + 2n and partition n at 4094 + 2n, so entry 7 is at 3084 and at 4108.
    const int relay7 = 3070 + 2 * 7;
    const int part7 = 4094 + 2 * 7;
    // Both relay bytes must lie in 1–254. A partition may be any little-endian word but 0 and
    // 0xFFFF, so the bytes "0001", read as 0x0100 = 256, count.
    QTest::newRow("relay 1/254") << relay7 << QByteArray::fromHex("01fe") << true << true;
    QTest::newRow("relay first 0") << relay7 << QByteArray::fromHex("0001") << true << false;
    QTest::newRow("relay second 0") << relay7 << QByteArray::fromHex("0100") << true << false;
    QTest::newRow("relay first 255") << relay7 << QByteArray::fromHex("ff01") << true << false;
    QTest::newRow("relay second 255") << relay7 << QByteArray::fromHex("01ff") << true << false;
    QTest::newRow("partition 1") << part7 << QByteArray::fromHex("0100") << false << true;
    QTest::newRow("partition 0xFFFE") << part7 << QByteArray::fromHex("feff") << false << true;
    QTest::newRow("partition 256") << part7 << QByteArray::fromHex("0001") << false << true;
    QTest::newRow("partition 0") << part7 << QByteArray::fromHex("0000") << false << false;
    QTest::newRow("partition 0xFFFF") << part7 << QByteArray::fromHex("ffff") << false << false;
}

void TestConfigC2000PP::relayAndPartitionValidity()
{
    QFETCH(int, position);
    QFETCH(QByteArray, entry);
    QFETCH(bool, relay);
    QFETCH(bool, configured);
    QByteArray image = unusedImage();
    image.replace(position, 2, entry);
    const ConfigC2000PP config = decoded(image);
    const QList<quint8> expected = configured ? QList<quint8>{7} : QList<quint8>{};
    QCOMPARE(relay ? config.rlList : config.partList, expected);
    // Entry 7 is bit 6, because bit n−1 stands for entry n.
    QCOMPARE((relay ? config.rlBits : config.partBits).testBit(6), configured);
    // Writing into one table must leave the other table empty, so the two offsets must not
    // overlap.
    QVERIFY((relay ? config.partList : config.rlList).isEmpty());
    if (!relay)
        QCOMPARE(config.getPartNum(7), int(qFromLittleEndian<quint16>(entry.constData())));
}

void TestConfigC2000PP::users_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("isKey");
    QTest::addColumn<QByteArray>("code");
    // Stored bytes s0..s7.
    QTest::newRow("last byte 0") << QByteArray::fromHex("f034120000000000") << false << false
                                 << QByteArray();
    QTest::newRow("last byte 255")
        << QByteArray::fromHex("f0341200000000ff") << false << false << QByteArray();
    QTest::newRow("code, no f") << QByteArray::fromHex("f012907856341201") << true << false
                                << QByteArray("123456789012");
    QTest::newRow("code, padded") << QByteArray::fromHex("f0563412ffffff01") << true << false
                                  << QByteArray("123456");
    QTest::newRow("code, f inside")
        << QByteArray::fromHex("f0785634f2ffff01") << true << false << QByteArray("2345678");
    QTest::newRow("code, ends in f")
        << QByteArray::fromHex("f00f907856341201") << true << false << QByteArray("");
    QTest::newRow("code, digits a-e")
        << QByteArray::fromHex("f0abcdeabcde0a01") << true << false << QByteArray("0adebceacdab");
    QTest::newRow("key") << QByteArray::fromHex("01a23b4c5d6e0005") << true << true
                         << QByteArray("05006e5d4c3ba201");
    QTest::newRow("key starting f1") << QByteArray::fromHex("f1ffffffffffff01") << true << true
                                     << QByteArray("01fffffffffffff1");
}

void TestConfigC2000PP::users()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, valid);
    QFETCH(bool, isKey);
    QFETCH(QByteArray, code);
    QByteArray image = unusedImage();
    // Users 1, 33 and 64 test the first, a middle and the last slot at 3584 + 8(n−1). The image is
    // reset after each one, so only one user is set at a time.
    for (const quint8 user : {quint8(1), quint8(33), quint8(64)}) {
        image.replace(3584 + 8 * (user - 1), 8, entry);
        const ConfigC2000PP config = decoded(image);
        QCOMPARE(config.userCode.contains(user), valid);
        QCOMPARE(config.userIsKey.contains(user), valid);
        if (valid) {
            QCOMPARE(config.userIsKey.value(user), isKey);
            QCOMPARE(config.userCode.value(user), code);
            // The empty code that a trailing f gives must still be a non-null array.
            QVERIFY(!config.userCode.value(user).isNull());
        }
        image = unusedImage();
    }
}

void TestConfigC2000PP::accessorsOutOfRange_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("nSh");
    QTest::addColumn<int>("nRl");
    QTest::addColumn<int>("nPart");
    QTest::addColumn<QVector<int>>("expected"); // dev, type, relay 1, relay 2, partition
    // Every byte is 0x11, so each byte read gives 0x11 and a partition word gives 0x1111. −1 marks
    // a number out of range or an entry that is not wholly inside the image.
    const int x = 0x11;
    QTest::newRow("numbers 0") << 4224 << 0 << 0 << 0 << QVector<int>{-1, -1, -1, -1, -1};
    // nRl stays 0 here, because a quint8 cannot go above 255.
    QTest::newRow("numbers above") << 4224 << 513 << 0 << 65 << QVector<int>{-1, -1, -1, -1, -1};
    QTest::newRow("last entries") << 4224 << 512 << 255 << 64 << QVector<int>{x, x, x, x, 0x1111};
    QTest::newRow("empty image") << 0 << 1 << 1 << 1 << QVector<int>{-1, -1, -1, -1, -1};
    QTest::newRow("cut in last partition")
        << 4223 << 512 << 255 << 64 << QVector<int>{x, x, x, x, -1};
    // At size 3581, relay 255's first byte at 3580 is present and its second at 3581 is not, so
    // each relay byte is checked on its own. Partition 1 at 4096 is also past the end.
    QTest::newRow("cut in last relay") << 3581 << 512 << 255 << 1 << QVector<int>{x, x, x, -1, -1};
    // Size 3071 cuts only zone 512's type byte at 3071, so its address, number and partition still
    // read.
    QTest::newRow("cut in last zone") << 3071 << 512 << 1 << 1 << QVector<int>{x, -1, -1, -1, -1};
}

void TestConfigC2000PP::accessorsOutOfRange()
{
    QFETCH(int, imageSize);
    QFETCH(int, nSh);
    QFETCH(int, nRl);
    QFETCH(int, nPart);
    QFETCH(QVector<int>, expected);
    ConfigC2000PP config;
    config.image = QByteArray(imageSize, char(0x11));
    QCOMPARE(config.getShDev(quint16(nSh)), expected.at(0));
    // Number and partition share the address column, because every byte holds the same value.
    QCOMPARE(config.getShNum(quint16(nSh)), expected.at(0));
    QCOMPARE(config.getShPart(quint16(nSh)), expected.at(0));
    QCOMPARE(config.getShType(quint16(nSh)), expected.at(1));
    QCOMPARE(config.getRlByte1(quint8(nRl)), expected.at(2));
    QCOMPARE(config.getRlByte2(quint8(nRl)), expected.at(3));
    QCOMPARE(config.getPartNum(quint8(nPart)), expected.at(4));
}

void TestConfigC2000PP::setRegistersMapping_data()
{
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("position");
    QTest::addColumn<QByteArray>("bytes");
    // Four registers cover a zone's five bytes: register 0 writes only its low byte to the
    // address, 1 to the number, 2 a whole little-endian word to the partition, and 3 its low byte
    // to the type. From 2048 on, each register writes one relay byte, and from 2560 on, one whole
    // partition word.
    QTest::newRow("zone address") << 0 << 0x0A07 << 512 << QByteArray::fromHex("07");
    QTest::newRow("zone number") << 1 << 0x0A08 << 513 << QByteArray::fromHex("08");
    QTest::newRow("zone partition") << 2 << 0x0105 << 514 << QByteArray::fromHex("0501");
    QTest::newRow("zone type") << 3 << 0x0A06 << 516 << QByteArray::fromHex("06");
    // Register 2047 is zone 512's type at 3071, the last zone byte. Register 2559 reaches 3583,
    // two bytes past relay 255.
    QTest::newRow("last zone type") << 2047 << 0x0008 << 3071 << QByteArray::fromHex("08");
    QTest::newRow("first relay") << 2048 << 0x0A03 << 3072 << QByteArray::fromHex("03");
    QTest::newRow("last relay byte") << 2559 << 0x0A04 << 3583 << QByteArray::fromHex("04");
    QTest::newRow("first partition") << 2560 << 0x0203 << 4096 << QByteArray::fromHex("0302");
    QTest::newRow("last partition") << 2623 << 0xFFFE << 4222 << QByteArray::fromHex("feff");
}

// Each register lands in its bytes and touches no neighbour.
void TestConfigC2000PP::setRegistersMapping()
{
    QFETCH(int, reg);
    QFETCH(int, value);
    QFETCH(int, position);
    QFETCH(QByteArray, bytes);
    const FixtureImage fixture;
    ConfigC2000PP config;
    config.image = fixture.image();
    config.setRegisters(reg, {quint16(value)});
    QByteArray expected = fixture.image();
    expected.replace(position, bytes.size(), bytes);
    // Comparing as hex makes a mismatch print the bytes where they differ.
    QCOMPARE(config.image.toHex(), expected.toHex());
}

void TestConfigC2000PP::setRegistersOnEmptyImage()
{
    ConfigC2000PP config;
    QVector<quint16> page(64, 0xFFFF);
    // On an empty image, setRegisters first makes a zeroed image of full size. The 64 registers
    // then fill zones 1–16, which is 80 bytes from 512.
    config.setRegisters(0, page);
    QCOMPARE(config.image.size(), 4224);
    // The 512 leading bytes and the user block at 3584 have no registers, so they stay zero.
    QCOMPARE(config.image.left(512), QByteArray(512, '\0'));
    QCOMPARE(config.image.mid(3584, 512), QByteArray(512, '\0'));
    QCOMPARE(config.image.mid(512, 80), QByteArray(80, char(0xFF)));
    QCOMPARE(config.image.mid(592), QByteArray(4224 - 592, '\0'));
    QVERIFY(config.decode());
    // Zeroed user entries end in 0, so none of them is valid.
    QVERIFY(config.userCode.isEmpty());
    QVERIFY(!config.adcMode());

    // Registers past the table and a page running beyond it are dropped.
    config.setRegisters(2620, QVector<quint16>(8, 0x0101));
    QCOMPARE(config.image.size(), 4224);
    QCOMPARE(config.image.right(8), QByteArray(8, char(0x01)));
    config.setRegisters(2624, {0x1234});
    config.setRegisters(-3, {0x1, 0x2, 0x3});
    QCOMPARE(config.image.size(), 4224);
}

// A read from the panel: 41 pages of 64 registers over an image whose
// file-only blocks are already there give back the whole fixture image.
void TestConfigC2000PP::registerPagesRebuildFixture()
{
    const FixtureImage fixture;
    const QVector<quint16> regs = fixture.inputRegisters();
    // The pages cover registers 0 through 2623, the last partition register in
    // setRegistersMapping.
    QCOMPARE(regs.size(), ConfigC2000PP::registerCount);
    ConfigC2000PP config;
    // The bytes that no register reaches, the leading 512 and the user block, must already be in
    // place before the pages are written.
    config.image = fixture.fileOnlyBlocks();
    for (int first = 0; first < regs.size(); first += 64)
        config.setRegisters(first, regs.mid(first, 64));
    QCOMPARE(config.image.toHex(), fixture.image().toHex());
    QVERIFY(config.decode());
    QCOMPARE(config.shList, fixture.shList());
}

void TestConfigC2000PP::streamRoundTrip()
{
    const FixtureImage fixture;
    ConfigC2000PP source = decoded(fixture.image());
    source.DeviceVersion = FixtureImage::deviceVersion;
    source.NewConfiguration = 0xFFFF;
    QByteArray data;
    {
        QDataStream out(&data, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_13);
        out << source;
    }
    // Two 16-bit fields, a 32-bit count, then the raw image.
    QCOMPARE(data.size(), 2 + 2 + 4 + 4224);
    // QDataStream writes big-endian: the device version, 0xFFFF, then the count 0x1080, which is
    // 4224.
    QCOMPARE(data.left(8).toHex(), QByteArray("0136ffff00001080"));
    QCOMPARE(data.mid(8), fixture.image());

    ConfigC2000PP target;
    // Descriptions and errorText are set beforehand to show that reading leaves them as they are.
    target.shDescriptions[0] = QStringLiteral("Вход");
    target.errorText = QStringLiteral("old");
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_5_13);
    in >> target;
    QCOMPARE(in.status(), QDataStream::Ok);
    // The count is read exactly, and atEnd shows that no byte is left over.
    QVERIFY(in.atEnd());
    QCOMPARE(target.image, source.image);
    QCOMPARE(target.DeviceVersion, source.DeviceVersion);
    QCOMPARE(target.NewConfiguration, source.NewConfiguration);
    // Reading also decodes the image, so the derived lists come back without a decode call.
    QCOMPARE(target.shList, fixture.shList());
    QCOMPARE(target.partZonesMap, fixture.partZonesMap());
    QCOMPARE(target.userCode, fixture.userCode());
    QCOMPARE(target.shDescriptions.at(0), QStringLiteral("Вход"));
    QCOMPARE(target.errorText, QStringLiteral("old"));

    // An empty object travels as a zero count and reads back empty.
    data.clear();
    QDataStream emptyOut(&data, QIODevice::WriteOnly);
    emptyOut << ConfigC2000PP();
    // Eight zero bytes: both fields are 0 and the count is 0, with no image bytes after it.
    QCOMPARE(data.toHex(), QByteArray("0000000000000000"));
    QDataStream emptyIn(data);
    emptyIn >> target;
    QCOMPARE(emptyIn.status(), QDataStream::Ok);
    verifyEmpty(target);
}

void TestConfigC2000PP::streamBrokenForms_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("statusOk");
    const QByteArray image = FixtureImage().image();
    // In the first three rows the count is larger than the bytes that follow.
    QTest::newRow("count 4224, 100 bytes") << streamForm(5, 6, 4224, image.left(100)) << false;
    QTest::newRow("count 4224, one short") << streamForm(5, 6, 4224, image.left(4223)) << false;
    QTest::newRow("huge count") << streamForm(5, 6, 0xFFFFFFFF, image.left(10)) << false;
    // Here all the bytes are present, so only the count of 65537, just past that limit, makes the
    // read fail.
    QTest::newRow("count above the text file's limit")
        << streamForm(5, 6, 65537, image + QByteArray(65537 - 4224, '\0')) << false;
    // The text file keeps whole lines of 32 bytes only: the tail would read
    // back as zeros after a restart.
    QTest::newRow("image ending in part of a line")
        << streamForm(5, 6, 4225, image + QByteArray(1, '\x2A')) << false;
    QTest::newRow("image one byte short of a whole line")
        << streamForm(5, 6, 4255, image + QByteArray(31, '\x2A')) << false;
    // 4000 bytes with a matching count read with no stream error, yet the result still ends empty.
    QTest::newRow("complete but short image") << streamForm(5, 6, 4000, image.left(4000)) << true;
    // The two bytes stop before the second 16-bit field.
    QTest::newRow("versions cut") << QByteArray::fromHex("0005") << false;
}

// A broken or short stream form leaves the object empty, whatever it held
// before, and never reserves memory for the count it claims.
void TestConfigC2000PP::streamBrokenForms()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, statusOk);
    // Starting from a decoded fixture and a nonzero DeviceVersion shows that each failure clears
    // the old values instead of leaving them.
    ConfigC2000PP config = decoded(FixtureImage().image());
    config.DeviceVersion = 9;
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_5_13);
    in >> config;
    QCOMPARE(in.status() == QDataStream::Ok, statusOk);
    verifyEmpty(config);
}

void TestConfigC2000PP::descriptionsAreSized_data()
{
    QTest::addColumn<int>("given");
    QTest::newRow("none") << 0;
    QTest::newRow("ten") << 10;
    QTest::newRow("six hundred") << 600;
}

void TestConfigC2000PP::descriptionsAreSized()
{
    QFETCH(int, given);
    QVector<QString> names;
    for (int i = 0; i < given; ++i)
        names.append(QStringLiteral("Зона %1").arg(i + 1));
    ConfigC2000PP config;
    config.setDescriptions(names, names, names, names);
    // Each list is sized to its table: 512 zones, 255 relays, 64 partitions and 64 users. Extra
    // names are dropped and missing ones stay null.
    const QVector<int> sizes = {512, 255, 64, 64};
    const QVector<QVector<QString>> lists = {config.shDescriptions, config.rlDescriptions,
                                             config.partDescriptions, config.userDescriptions};
    for (int l = 0; l < lists.size(); ++l) {
        QCOMPARE(lists.at(l).size(), sizes.at(l));
        for (int i = 0; i < sizes.at(l); ++i) {
            // Unfilled slots must be null strings, not just empty ones.
            if (i < given)
                QCOMPARE(lists.at(l).at(i), names.at(i));
            else
                QVERIFY(lists.at(l).at(i).isNull());
        }
    }
}

void TestConfigC2000PP::copyCarriesEverything()
{
    ConfigC2000PP source = decoded(FixtureImage().image());
    source.DeviceVersion = 7;
    source.errorText = QStringLiteral("Пустая конфигурация");
    source.rlDescriptions[254] = QStringLiteral("Сирена");
    ConfigC2000PP assigned;
    // Both copy assignment and copy construction are checked, including the descriptions and
    // errorText that sit beside the image.
    assigned = source;
    ConfigC2000PP constructed(source);
    for (const ConfigC2000PP *copy : {&assigned, &constructed}) {
        QCOMPARE(copy->image, source.image);
        QCOMPARE(copy->DeviceVersion, quint16(7));
        QCOMPARE(copy->errorText, source.errorText);
        QCOMPARE(copy->rlDescriptions.at(254), QStringLiteral("Сирена"));
        QCOMPARE(copy->shList, source.shList);
        QCOMPARE(copy->userCode, source.userCode);
    }
    // clear keeps what the image does not own.
    assigned.clear();
    verifyEmpty(assigned);
    // The description set before the copy survives clear, along with errorText.
    QCOMPARE(assigned.rlDescriptions.at(254), QStringLiteral("Сирена"));
    QCOMPARE(assigned.errorText, source.errorText);
}

QTEST_APPLESS_MAIN(TestConfigC2000PP)
#include "tst_configc2000pp.moc"
