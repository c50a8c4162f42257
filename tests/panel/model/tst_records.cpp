// The panel records' file form: exact little-endian bytes at fixed offsets,
// missing bytes read as 0, and the counter history keeping only 32 bits.
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"
#include "panel/model/EventC2000PP.h"

#include <QTest>

class TestRecords : public QObject {
    Q_OBJECT
private slots:
    void eventBytes_data();
    void eventBytes();
    void eventFromShortArray_data();
    void eventFromShortArray();
    void eventDateTimeKeepsFlagBits();
    void adcBytes_data();
    void adcBytes();
    void counterBytes_data();
    void counterBytes();
};

// Each row sets every field and lists the 16 bytes the record must become. From "04030201 0d0c0b0a
// 2211 0002 40 2c 0b 00": time 0x01020304 at offset 0, receivedTime at 4, user 0x1122 at 8, number
// 512 at 10, then part 64, code 44, flags 0x0B, and a reserved zero byte at 15.
void TestRecords::eventBytes_data()
{
    QTest::addColumn<quint32>("time");
    QTest::addColumn<quint32>("received");
    QTest::addColumn<quint16>("user");
    QTest::addColumn<quint16>("number");
    QTest::addColumn<quint8>("part");
    QTest::addColumn<quint8>("code");
    QTest::addColumn<quint8>("flags");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("zone event") << quint32(0x01020304) << quint32(0x0A0B0C0D) << quint16(0x1122)
                                << quint16(512) << quint8(64) << quint8(44) << quint8(0x0B)
                                << QByteArray::fromHex("04030201 0d0c0b0a 2211 0002 40 2c 0b 00");
    // 1700000000 is 0x6553F100, so it is stored as 00 f1 53 65. The 04 in the flags byte is the
    // value of flagRelay.
    QTest::newRow("relay event") << quint32(0) << quint32(1700000000) << quint16(0) << quint16(255)
                                 << quint8(1) << quint8(0) << quint8(EventC2000PP::flagRelay)
                                 << QByteArray::fromHex("00000000 00f15365 0000 ff00 01 00 04 00");
    QTest::newRow("all ones") << quint32(0xFFFFFFFF) << quint32(0xFFFFFFFF) << quint16(0xFFFF)
                              << quint16(0xFFFF) << quint8(0xFF) << quint8(0xFF) << quint8(0x0F)
                              << QByteArray::fromHex("ffffffff ffffffff ffff ffff ff ff 0f 00");
}

void TestRecords::eventBytes()
{
    QFETCH(quint32, time);
    QFETCH(quint32, received);
    QFETCH(quint16, user);
    QFETCH(quint16, number);
    QFETCH(quint8, part);
    QFETCH(quint8, code);
    QFETCH(quint8, flags);
    QFETCH(QByteArray, bytes);

    EventC2000PP event;
    event.time = time;
    event.receivedTime = received;
    event.user = user;
    event.number = number;
    event.part = part;
    event.code = code;
    event.flags = flags;
    QCOMPARE(event.toByteArray(), bytes);

    // Reading the bytes back and writing them again must reproduce them exactly, so no field is
    // lost or shifted.
    EventC2000PP back;
    back.fromByteArray(bytes);
    QCOMPARE(back.toByteArray(), bytes);
    QCOMPARE(back.time, time);
    QCOMPARE(back.number, number);
    QCOMPARE(back.flags, flags);

    // The reserved byte is never carried over from a foreign record.
    QByteArray dirty = bytes;
    // Offset 15 is the reserved byte. After reading the dirty copy, toByteArray must still write
    // zero there.
    dirty[15] = '\x7f';
    back.fromByteArray(dirty);
    QCOMPARE(back.toByteArray(), bytes);
}

// Inputs shorter or longer than 16 bytes: missing bytes read as zero, and bytes past the 16th are
// ignored.
void TestRecords::eventFromShortArray_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    // Ten bytes reach time, receivedTime and user. Number, part, code and flags must come out
    // zero.
    QTest::newRow("10 bytes") << QByteArray::fromHex("01000000 02000000 0300")
                              << QByteArray::fromHex("01000000 02000000 0300 0000 00 00 00 00");
    QTest::newRow("empty") << QByteArray() << QByteArray(16, '\0');
    QTest::newRow("longer") << QByteArray::fromHex("01000000 02000000 0300 0400 05 06 07 00 ffff")
                            << QByteArray::fromHex("01000000 02000000 0300 0400 05 06 07 00");
}

void TestRecords::eventFromShortArray()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    EventC2000PP event;
    // code starts at 99, so rows whose input stops before offset 13 prove fromByteArray zeroes the
    // field rather than leaving the old value.
    event.code = 99;
    event.fromByteArray(bytes);
    QCOMPARE(event.toByteArray(), expected);
}

void TestRecords::eventDateTimeKeepsFlagBits()
{
    EventC2000PP event;
    // setDateTime(when, true, false) must leave the flags byte at 0x0B, so the bits set here
    // survive whatever the two bool arguments set or clear.
    event.flags = EventC2000PP::flagTimeBit1 | EventC2000PP::flagStoredBeforeLink;
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1765000000);
    event.setDateTime(when, true, false);
    QCOMPARE(event.time, quint32(1765000000));
    QCOMPARE(event.flags, quint8(0x0B));
    QCOMPARE(event.dateTime(), when);
    // receivedTime is kept as seconds since the epoch: 1765000000 + 3.
    event.setReceivedTime(when.addSecs(3));
    QCOMPARE(event.receivedTime, quint32(1765000003));
    // clear() resets every field including flags, so the record writes as 16 zero bytes.
    event.clear();
    QCOMPARE(event.toByteArray(), QByteArray(16, '\0'));
}

// The ADC record is 6 bytes: a little-endian 32-bit time, then a signed 16-bit value. -256 is
// 0xFF00, written as "00ff".
void TestRecords::adcBytes_data()
{
    QTest::addColumn<quint32>("time");
    QTest::addColumn<qint16>("adc");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("negative") << quint32(1) << qint16(-256) << QByteArray::fromHex("01000000 00ff");
    QTest::newRow("positive") << quint32(0x11223344) << qint16(0x1234)
                              << QByteArray::fromHex("44332211 3412");
    // -1 is written as ffff like any other value.
    QTest::newRow("lost value") << quint32(7) << qint16(-1) << QByteArray::fromHex("07000000 ffff");
}

void TestRecords::adcBytes()
{
    QFETCH(quint32, time);
    QFETCH(qint16, adc);
    QFETCH(QByteArray, bytes);
    AdcC2000PP record;
    record.time = time;
    record.adc = adc;
    QCOMPARE(record.toByteArray(), bytes);
    AdcC2000PP back;
    back.fromByteArray(bytes);
    QCOMPARE(back.time, time);
    QCOMPARE(back.adc, adc);
    // dateTime() reads time as seconds since the epoch.
    QCOMPARE(back.dateTime().toSecsSinceEpoch(), qint64(time));
}

// The counter record is 12 bytes: time at 0, four zero bytes at 4, then the low 32 bits of the
// counter at 8. readBack is the counter a reader gets from those bytes.
void TestRecords::counterBytes_data()
{
    QTest::addColumn<quint64>("counter");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint64>("readBack");
    QTest::newRow("small") << quint64(5) << QByteArray::fromHex("10000000 00000000 05000000")
                           << quint64(5);
    // 4294967301 is 2^32 + 5, so only 5 reaches the bytes and is read back.
    QTest::newRow("above 32 bits")
        << quint64(4294967301ULL) << QByteArray::fromHex("10000000 00000000 05000000")
        << quint64(5);
    QTest::newRow("32-bit max") << quint64(0xFFFFFFFFULL)
                                << QByteArray::fromHex("10000000 00000000 ffffffff")
                                << quint64(0xFFFFFFFFULL);
}

void TestRecords::counterBytes()
{
    QFETCH(quint64, counter);
    QFETCH(QByteArray, bytes);
    QFETCH(quint64, readBack);
    CounterC2000PP record;
    // Time 16 writes as "10000000", the first four bytes of every row.
    record.time = 16;
    record.counter = counter;
    QCOMPARE(record.toByteArray(), bytes);
    CounterC2000PP back;
    QByteArray foreign = bytes;
    // Bytes 4 to 7 are replaced. Since the counter and time still read as expected, reading
    // ignores those four bytes.
    foreign.replace(4, 4, QByteArray::fromHex("aabbccdd"));
    back.fromByteArray(foreign);
    QCOMPARE(back.counter, readBack);
    QCOMPARE(back.time, quint32(16));
}

QTEST_APPLESS_MAIN(TestRecords)
#include "tst_records.moc"
