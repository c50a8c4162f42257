/*
 * Checks the MQTT codec and the stream reader from both sides: the exact bytes the codec builds
 * for each client packet, and the packets, statuses and fields it reads back from broker bytes.
 * The reader tests use one fixed broker stream. It is encoded from brokerPackets() and fed back
 * through a reader in pieces, and the decoded list must equal the list it was encoded from. Each
 * `_data` slot fills a table, and the slot of the same name runs once per row of it.
 */
#include "fronts/mqtt/MqttCodec.h"
#include "fronts/mqtt/MqttPacketReader.h"

#include <QtTest>

// Registered so the reader's status can be a QTest data column and be read back with QFETCH in
// readStatus().
Q_DECLARE_METATYPE(MqttPacketReader::Status)

namespace {

// The body size a reader accepts in readAll() and readStatus(). The "308008" row encodes exactly
// 1024 (0 + 8·128) and reads Complete, while "308108" encodes 1025 (1 + 8·128) and is Corrupt.
constexpr int readerCap = 1024;

// Byte i is i·7+3 truncated to a char, so neighbouring bytes differ and the values wrap every 256.
// A shifted or truncated body then fails the comparison, where a uniform fill might not.
QByteArray pattern(int size)
{
    // Uninitialized skips the zero fill, since the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

// What a broker sends a client, one packet of each kind the client reads.
QList<MqttPacket> brokerPackets()
{
    // The same list is encoded by brokerStream() and expected back from readAll(), so encoder and
    // reader are checked against each other. The 205-byte publish body needs a two-byte remaining
    // length, and the ping response has a zero-length body.
    return {{MqttPacket::Connack, 0, QByteArray::fromHex("0000")},
            {MqttPacket::Publish, 1, QByteArray::fromHex("0003612f62") + pattern(200)},
            {MqttPacket::Suback, 0, QByteArray::fromHex("000100")},
            {MqttPacket::Publish, 2, QByteArray::fromHex("000161002a")},
            {MqttPacket::Pingresp, 0, {}},
            {MqttPacket::Unsuback, 0, QByteArray::fromHex("0002")}};
}

QByteArray brokerStream()
{
    QByteArray stream;
    // Packets are concatenated in list order with nothing between them, as on a socket.
    for (const MqttPacket &packet : brokerPackets())
        stream += packet.encode();
    return stream;
}

// Every whole packet of the stream, fed in the pieces given.
QList<MqttPacket> readAll(const QList<QByteArray> &pieces)
{
    // One reader for all pieces, so bytes left incomplete at the end of one piece must carry over
    // into the next.
    MqttPacketReader reader(readerCap);
    QList<MqttPacket> packets;
    for (const QByteArray &piece : pieces) {
        reader.append(piece);
        // The loop drains every packet finished by this piece. It stops at the first status other
        // than Complete, so a Corrupt stream yields a shorter list and fails the comparison in the
        // callers.
        MqttPacket packet;
        while (reader.next(packet) == MqttPacketReader::Status::Complete)
            packets << packet;
    }
    return packets;
}

} // namespace

class tst_MqttCodec : public QObject {
    Q_OBJECT

private slots:
    void clientPackets_data();
    void clientPackets();
    void fieldTooLongForItsLength();

    void remainingLength_data();
    void remainingLength();

    void wholePacketsAtEverySplit();
    void wholePacketsByteByByte();
    void readStatus_data();
    void readStatus();
    void corruptStreamStaysCorrupt();

    void decodePublish_data();
    void decodePublish();
    void acknowledgements_data();
    void acknowledgements();

    void topics_data();
    void topics();
};

void tst_MqttCodec::clientPackets_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");

    // Protocol name "MQIsdp", level 3, clean session, keep-alive 5 s.
    const QByteArray connectHead = QByteArray::fromHex("00064d514973647003");
    // Header 0x10 is CONNECT and 0x11 = 17 is the remaining length: the 9 bytes of connectHead,
    // then flags 0x02 (clean session), keep-alive 0x0005, and the id "abc" with its 2-byte length.
    QTest::newRow("connect, anonymous")
        << MqttCodec::connect("abc", {}, {}, 5)
        << QByteArray::fromHex("1011") + connectHead + QByteArray::fromHex("0200050003616263");
    // Flags 0xc2 add the user (0x80) and password (0x40) bits to clean session. The length 0x17 =
    // 23 = 9 + 8 + 3 for "u" + 3 for "p", each with a 2-byte length prefix.
    QTest::newRow("connect, user and password")
        << MqttCodec::connect("abc", "u", "p", 5)
        << QByteArray::fromHex("1017") + connectHead +
               QByteArray::fromHex("c2000500036162630001750001"
                                   "70");
    // Only the user bit is set (0x82), and the length drops to 0x14 = 20 = 9 + 8 + 3.
    QTest::newRow("connect, user without password")
        << MqttCodec::connect("abc", "u", {}, 5)
        << QByteArray::fromHex("1014") + connectHead +
               QByteArray::fromHex("82000500036162630001"
                                   "75");
    // MQTT 3.1 has no password without a user name.
    QTest::newRow("connect, password without user")
        << MqttCodec::connect("abc", {}, "p", 5)
        << QByteArray::fromHex("1011") + connectHead + QByteArray::fromHex("0200050003616263");
    // "ж" is two bytes in UTF-8, so the id length is 0x0002, not the character count. Keep-alive
    // 300 is written big-endian as 0x012c, and the length is 0x10 = 16 = 9 + 1 + 2 + 2 + 2.
    QTest::newRow("connect, UTF-8 id, keep-alive 300")
        << MqttCodec::connect(QString::fromUtf8("ж"), {}, {}, 300)
        << QByteArray::fromHex("1010") + connectHead + QByteArray::fromHex("02012c0002d0b6");
    // 0x30 is PUBLISH with no flag bits: not retained, and QoS 0, so no packet id. The length 7 =
    // 2 + 3 for the topic plus the 2 payload bytes.
    QTest::newRow("publish") << MqttCodec::publish({"a/b", "24", false})
                             << QByteArray::fromHex("3007"
                                                    "0003612f62"
                                                    "3234");
    // Retain sets the lowest header bit (0x31). An empty payload adds nothing after the topic, so
    // the length is 5.
    QTest::newRow("publish, retained, empty payload") << MqttCodec::publish({"a/b", {}, true})
                                                      << QByteArray::fromHex("3105"
                                                                             "0003612f62");
    // The header byte 0x82 carries flag bits 0b0010. The length 8 = 2 for the id + 5 for the
    // filter + 1 for the requested QoS byte (0).
    QTest::newRow("subscribe at QoS 0") << MqttCodec::subscribe(1, "a/#")
                                        << QByteArray::fromHex("8208"
                                                               "0001"
                                                               "0003612f23"
                                                               "00");
    // The packet id is written big-endian, 0x1234 as 12 34.
    QTest::newRow("unsubscribe") << MqttCodec::unsubscribe(0x1234, "a")
                                 << QByteArray::fromHex("a205"
                                                        "1234"
                                                        "000161");
    // PINGREQ has no body, so its remaining length is the single byte 0x00.
    QTest::newRow("ping") << MqttCodec::pingRequest() << QByteArray::fromHex("c000");
    // The type goes to the high nibble (Puback is 4, hence 0x40), followed by a length of 2 and
    // the id big-endian.
    QTest::newRow("puback") << MqttCodec::acknowledge(MqttPacket::Puback, 7)
                            << QByteArray::fromHex("40020007");
    QTest::newRow("pubcomp") << MqttCodec::acknowledge(MqttPacket::Pubcomp, 0xfffe)
                             << QByteArray::fromHex("7002fffe");
}

void tst_MqttCodec::clientPackets()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    // Comparing hex forms makes a failure print both byte sequences readably.
    QCOMPARE(bytes.toHex(), expected.toHex());
}

// MQTT strings carry a 16-bit length prefix, so a field of 0x10000 bytes cannot be described. The
// codec must then return an empty array rather than a packet with a wrapped length.
void tst_MqttCodec::fieldTooLongForItsLength()
{
    const QString tooLong(0x10000, 'a');
    QVERIFY(MqttCodec::connect(tooLong, {}, {}, 5).isEmpty());
    QVERIFY(MqttCodec::connect("id", "u", QByteArray(0x10000, 'p'), 5).isEmpty());
    QVERIFY(MqttCodec::publish({tooLong, "x", false}).isEmpty());
    QVERIFY(MqttCodec::subscribe(1, tooLong).isEmpty());
    // 0xFFFF is the largest length the prefix holds, so the boundary itself still encodes.
    QVERIFY(!MqttCodec::connect(QString(0xFFFF, 'a'), {}, {}, 5).isEmpty());
}

// The remaining length takes 7 bits per byte, least significant group first, with the high bit set
// when another byte follows. For example, 128 gives 0x80 0x01, 16383 gives 0xff 0x7f, and 2097152
// (2^21) needs a fourth byte. 0xd0 is the PINGRESP header byte.
void tst_MqttCodec::remainingLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("0") << 0 << QByteArray::fromHex("d000");
    QTest::newRow("127") << 127 << QByteArray::fromHex("d07f");
    QTest::newRow("128") << 128 << QByteArray::fromHex("d08001");
    QTest::newRow("16383") << 16383 << QByteArray::fromHex("d0ff7f");
    QTest::newRow("16384") << 16384 << QByteArray::fromHex("d0808001");
    QTest::newRow("2097151") << 2097151 << QByteArray::fromHex("d0ffff7f");
    QTest::newRow("2097152") << 2097152 << QByteArray::fromHex("d080808001");
}

void tst_MqttCodec::remainingLength()
{
    QFETCH(int, length);
    QFETCH(QByteArray, header);

    // The type only sets the header byte, and the body size alone drives the length being tested.
    const MqttPacket packet{MqttPacket::Pingresp, 0, pattern(length)};
    const QByteArray bytes = packet.encode();
    QCOMPARE(bytes.left(header.size()).toHex(), header.toHex());
    // The encoding is exactly header plus body, with no padding or trailer.
    QCOMPARE(bytes.size(), header.size() + length);

    // The cap equals the body size, so every row also checks that a body exactly at the cap is
    // taken, up to 2 MiB.
    MqttPacketReader reader(length);
    reader.append(bytes);
    MqttPacket read;
    QCOMPARE(reader.next(read), MqttPacketReader::Status::Complete);
    QVERIFY(read == packet);
}

void tst_MqttCodec::wholePacketsAtEverySplit()
{
    const QByteArray stream = brokerStream();
    // Every split point from 0 to the full size is tried, including an empty first or last piece
    // and splits inside a header's length bytes.
    for (int split = 0; split <= stream.size(); ++split)
        QVERIFY2(readAll({stream.left(split), stream.mid(split)}) == brokerPackets(),
                 qPrintable(QString::number(split)));
}

void tst_MqttCodec::wholePacketsByteByByte()
{
    QList<QByteArray> bytes;
    // One byte per piece makes the reader return Incomplete at every position inside every packet
    // before each Complete.
    for (const char byte : brokerStream())
        bytes << QByteArray(1, byte);
    QVERIFY(readAll(bytes) == brokerPackets());
}

void tst_MqttCodec::readStatus_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<MqttPacketReader::Status>("status");

    using Status = MqttPacketReader::Status;
    QTest::newRow("nothing") << QByteArray() << Status::Incomplete;
    QTest::newRow("type byte alone") << QByteArray::fromHex("d0") << Status::Incomplete;
    // The first length byte has its continuation bit set, so the length itself is unfinished.
    QTest::newRow("length continues") << QByteArray::fromHex("3080") << Status::Incomplete;
    // The length says 5, but only 2 body bytes follow.
    QTest::newRow("body waits") << QByteArray::fromHex("30050003") << Status::Incomplete;
    QTest::newRow("empty body") << QByteArray::fromHex("d000") << Status::Complete;
    // Brokers write the shortest form, but a longer one still says the length.
    QTest::newRow("length in two bytes for 0") << QByteArray::fromHex("d08000") << Status::Complete;
    QTest::newRow("length at the cap")
        << QByteArray::fromHex("308008") + pattern(readerCap) << Status::Complete;
    // The declared 1025 is past the cap, and the reader rejects it from the length alone. It never
    // waits for, or buffers, a body it would refuse.
    QTest::newRow("length above the cap, body not yet there")
        << QByteArray::fromHex("308108") << Status::Corrupt;
    // 0xff 0xff 0xff 0x7f is the largest length four bytes hold (268435455), far above the cap.
    QTest::newRow("largest length") << QByteArray::fromHex("30ffffff7f") << Status::Corrupt;
    // MQTT allows at most four length bytes, so a fifth is Corrupt whatever its value.
    QTest::newRow("fifth length byte") << QByteArray::fromHex("30ffffffff7f") << Status::Corrupt;
    QTest::newRow("fifth length byte, zero bits")
        << QByteArray::fromHex("3080808080") << Status::Corrupt;
}

void tst_MqttCodec::readStatus()
{
    QFETCH(QByteArray, bytes);
    QFETCH(MqttPacketReader::Status, status);

    // A fresh reader per row, so no earlier row's bytes or status carry over.
    MqttPacketReader reader(readerCap);
    reader.append(bytes);
    MqttPacket packet;
    QCOMPARE(reader.next(packet), status);
}

void tst_MqttCodec::corruptStreamStaysCorrupt()
{
    MqttPacketReader reader(readerCap);
    // A valid empty-body packet followed by a header declaring 1025 bytes, which is past the cap.
    reader.append(QByteArray::fromHex("d000308108"));
    MqttPacket packet;
    QCOMPARE(reader.next(packet), MqttPacketReader::Status::Complete);
    QCOMPARE(reader.next(packet), MqttPacketReader::Status::Corrupt);
    // Valid bytes appended after corruption do not bring the reader back; once Corrupt it stays
    // so.
    reader.append(QByteArray::fromHex("d000"));
    QCOMPARE(reader.next(packet), MqttPacketReader::Status::Corrupt);
    // Only clear() drops both the buffered bytes and the Corrupt state.
    reader.clear();
    reader.append(QByteArray::fromHex("d000"));
    QCOMPARE(reader.next(packet), MqttPacketReader::Status::Complete);
}

// flags is the header's low nibble: bit 0 is retain, and bits 1–2 are the QoS. So 2 is QoS 1, 5 is
// retained QoS 2, and 6 is QoS 3, which MQTT does not allow.
void tst_MqttCodec::decodePublish_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("retain");
    QTest::addColumn<int>("packetId");

    QTest::newRow("QoS 0") << 0 << QByteArray::fromHex("0003612f623234") << true << "a/b"
                           << QByteArray("24") << false << 0;
    QTest::newRow("retained") << 1 << QByteArray::fromHex("0003612f623234") << true << "a/b"
                              << QByteArray("24") << true << 0;
    // At QoS 1 a 2-byte id follows the topic, here 0x0007, and the rest ("x") is payload.
    QTest::newRow("QoS 1 carries an id")
        << 2 << QByteArray::fromHex("000161000778") << true << "a" << QByteArray("x") << false << 7;
    QTest::newRow("QoS 2, retained") << 5 << QByteArray::fromHex("00016112340000") << true << "a"
                                     << QByteArray(2, '\0') << true << 0x1234;
    QTest::newRow("empty payload")
        << 0 << QByteArray::fromHex("000161") << true << "a" << QByteArray() << false << 0;
    // Zero bytes stay in the payload, so the payload is not cut at a NUL as a C string would be.
    QTest::newRow("zero byte kept in the payload")
        << 0 << QByteArray::fromHex("00016132340078") << true << "a"
        << QByteArray::fromHex("32340078") << false << 0;
    // The topic length claims 5 bytes, but only 1 follows.
    QTest::newRow("topic runs past the body")
        << 0 << QByteArray::fromHex("000561") << false << "" << QByteArray() << false << 0;
    // QoS 1 needs two id bytes after the topic, and only one is there.
    QTest::newRow("QoS 1 without its id")
        << 2 << QByteArray::fromHex("00016100") << false << "" << QByteArray() << false << 0;
    QTest::newRow("QoS 3") << 6 << QByteArray::fromHex("0001610001") << false << "" << QByteArray()
                           << false << 0;
    // A single byte cannot even hold the topic's 2-byte length.
    QTest::newRow("one byte") << 0 << QByteArray::fromHex("00") << false << "" << QByteArray()
                              << false << 0;
}

void tst_MqttCodec::decodePublish()
{
    QFETCH(int, flags);
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);

    MqttMessage message;
    // Preset to 0xFFFF, so the QoS 0 rows that expect 0 prove the decoder writes the id rather
    // than leaving it untouched.
    quint16 packetId = 0xFFFF;
    QCOMPARE(
        MqttCodec::decodePublish({MqttPacket::Publish, quint8(flags), body}, message, packetId),
        valid);
    // After a refused body the outputs are left unchecked; only the return value matters.
    if (!valid)
        return;
    QTEST(message.topic, "topic");
    QTEST(message.payload, "payload");
    QTEST(message.retain, "retain");
    QTEST(int(packetId), "packetId");
}

// value holds the CONNACK return code, the granted SUBACK QoS, or the UNSUBACK id, as each row's
// type decides.
void tst_MqttCodec::acknowledgements_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("CONNACK accepted")
        << int(MqttPacket::Connack) << QByteArray::fromHex("0000") << true << 0;
    QTest::newRow("CONNACK refused 5")
        << int(MqttPacket::Connack) << QByteArray::fromHex("0005") << true << 5;
    // CONNACK bodies must be exactly two bytes; the rows on either side check one byte and three.
    QTest::newRow("CONNACK short")
        << int(MqttPacket::Connack) << QByteArray::fromHex("00") << false << 0;
    QTest::newRow("CONNACK long") << int(MqttPacket::Connack) << QByteArray::fromHex("000000")
                                  << false << 0;
    QTest::newRow("SUBACK QoS 0") << int(MqttPacket::Suback) << QByteArray::fromHex("010200")
                                  << true << 0;
    // 0x80, the failure grant, is a valid answer and is reported as the code.
    QTest::newRow("SUBACK refused")
        << int(MqttPacket::Suback) << QByteArray::fromHex("010280") << true << 0x80;
    // Grant 3 is no QoS level, so the body is refused.
    QTest::newRow("SUBACK QoS 3") << int(MqttPacket::Suback) << QByteArray::fromHex("010203")
                                  << false << 0;
    QTest::newRow("SUBACK without a grant")
        << int(MqttPacket::Suback) << QByteArray::fromHex("0102") << false << 0;
    QTest::newRow("UNSUBACK") << int(MqttPacket::Unsuback) << QByteArray::fromHex("0102") << true
                              << 0x0102;
    QTest::newRow("UNSUBACK long")
        << int(MqttPacket::Unsuback) << QByteArray::fromHex("010203") << false << 0;
    QTest::newRow("PUBREL short") << int(MqttPacket::Pubrel) << QByteArray::fromHex("01") << false
                                  << 0;
}

void tst_MqttCodec::acknowledgements()
{
    QFETCH(int, type);
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(int, value);

    // Flags 0 for every acknowledgement. Only the type and body vary.
    const MqttPacket packet{quint8(type), 0, body};
    // Preset to 0xFF so rows expecting code 0 prove it was written.
    quint8 code = 0xFF;
    quint16 id = 0;
    switch (type) {
    case MqttPacket::Connack:
        QCOMPARE(MqttCodec::connackCode(packet, code), valid);
        break;
    case MqttPacket::Suback:
        QCOMPARE(MqttCodec::subackGranted(packet, id, code), valid);
        // Every valid SUBACK row carries id 0x0102.
        QVERIFY(!valid || id == 0x0102);
        break;
    default:
        QCOMPARE(MqttCodec::packetId(packet, id), valid);
        // packetId() gives no code, so code is zeroed here and only the id of the valid UNSUBACK
        // row is compared.
        code = 0;
    }
    if (valid)
        QCOMPARE(type == MqttPacket::Unsuback ? int(id) : int(code), value);
}

// A name may contain no wildcard at all. A filter allows '+' only as a whole level and '#' only as
// the whole last level. Both reject empty topics and NUL.
void tst_MqttCodec::topics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("name");
    QTest::addColumn<bool>("filter");

    QTest::newRow("plain") << "pp/zone/state/5" << true << true;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("only a separator") << "/" << true << true;
    QTest::newRow("multi-level wildcard last") << "pp/#" << false << true;
    QTest::newRow("multi-level wildcard alone") << "#" << false << true;
    QTest::newRow("single-level wildcard") << "pp/+/state" << false << true;
    QTest::newRow("multi-level wildcard inside") << "pp/#/state" << false << false;
    QTest::newRow("wildcard within a level") << "pp/zone+" << false << false;
    QTest::newRow("wildcard in the base") << "p+/zone" << false << false;
    QTest::newRow("NUL") << QString("pp") + QChar(0) + "x" << false << false;
    // 0xFFFF characters is the longest that still fits the 16-bit length.
    QTest::newRow("longest") << QString(0xFFFF, 'a') << true << true;
    QTest::newRow("too long") << QString(0x10000, 'a') << false << false;
    // 0x8000 characters of "ж" are 0x10000 bytes in UTF-8, so the limit counts encoded bytes, not
    // characters.
    QTest::newRow("too long in UTF-8") << QString(0x8000, QChar(0x0436)) << false << false;
}

void tst_MqttCodec::topics()
{
    QFETCH(QString, topic);
    QTEST(MqttCodec::isValidTopicName(topic), "name");
    QTEST(MqttCodec::isValidTopicFilter(topic), "filter");
}

QTEST_GUILESS_MAIN(tst_MqttCodec)
#include "tst_mqttcodec.moc"
