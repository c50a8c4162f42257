// The SMS PDU codec against public vectors and against an independent codec
// (SmsSamples.h says where they come from).
#include "notify/gsm/Gsm7Alphabet.h"
#include "notify/gsm/GsmSMS.h"
#include "notify/gsm/SmsConcatenation.h"
#include "tests/notify/gsm/SmsSamples.h"
#include "tests/support/FakeClock.h"

#include <QtTest>

#include <memory>

namespace {

using namespace SmsSamples;

// Everything one call to decodeDeliverPdu yields: the delivery verdict plus the sender, time and
// text it writes through its reference arguments.
struct Decoded {
    // Defaults to NotText, so a result the decoder never sets reads as rejected rather than
    // delivered.
    GsmSMS::Delivery delivery = GsmSMS::Delivery::NotText;
    bool complete = false;
    QByteArray sender;
    QDateTime time;
    QString text;
};

// Takes the driver by reference because decoding is stateful: a part of a long SMS is held inside
// that GsmSMS until its siblings arrive, so later calls on the same object can complete it.
Decoded decode(GsmSMS &gsm, const QByteArray &hex)
{
    Decoded result;
    // The samples are written as hex text, so they are turned into raw octets before decoding; the
    // out-arguments fill the result in place.
    result.delivery =
        gsm.decodeDeliverPdu(QByteArray::fromHex(hex), result.sender, result.time, result.text);
    // Only Complete counts; a held part of a long SMS and every rejection leave this false.
    result.complete = result.delivery == GsmSMS::Delivery::Complete;
    return result;
}

// A sample with its data coding scheme (the octet after "f700", the end of
// the sender and the protocol identifier) replaced.
QByteArray withCoding(const QByteArray &pdu, const QByteArray &from, quint8 coding)
{
    // The coding is written as two lowercase hex digits to match the samples; for example 0x0C
    // gives "c", padded to "0c", so the target becomes "f7000c".
    const QByteArray to = "f700" + QByteArray::number(coding, 16).rightJustified(2, '0');
    // Works on a copy, so the shared sample is never changed; replace() is case-sensitive, which
    // is why it is used on the lowercase samples.
    return QByteArray(pdu).replace("f700" + from, to);
}

} // namespace

// init() builds a fresh GsmSMS before every test function and data row, so parts held from one
// long SMS never leak into the next case.
class TestSmsPdu : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void submitPdu_data();
    void submitPdu();
    void submitRefusesWhatIsNoNumber_data();
    void submitRefusesWhatIsNoNumber();
    void submitCutsAtSeventyUnits_data();
    void submitCutsAtSeventyUnits();
    void semiOctets();
    void ucs2RoundTrip_data();
    void ucs2RoundTrip();
    void septetPacking_data();
    void septetPacking();
    void defaultAlphabet_data();
    void defaultAlphabet();
    void alphabetRefusesOtherCharacters();
    void timestamp_data();
    void timestamp();
    void deliver_data();
    void deliver();
    void deliverRejected_data();
    void deliverRejected();
    void truncatedUserDataGivesShorterText();
    void concatHeader_data();
    void concatHeader();
    void concatenatedPartsJoinInSequence_data();
    void concatenatedPartsJoinInSequence();
    void concatenationKeepsSendersAndReferencesApart();
    void concatenationIsBoundedInNumberAndAge();
    void ussdRequest_data();
    void ussdRequest();
    void ussdAnswer_data();
    void ussdAnswer();

private:
    // Declared before gsm, so it is constructed first and destroyed after the driver built on it.
    FakeClock clock;
    std::unique_ptr<GsmSMS> gsm;
};

void TestSmsPdu::init()
{
    gsm = std::make_unique<GsmSMS>(clock);
}

void TestSmsPdu::cleanup()
{
    gsm.reset();
}

// cmgsLength is the length AT+CMGS is given: the PDU's octets without the leading SMSC length
// octet "00".
void TestSmsPdu::submitPdu_data()
{
    QTest::addColumn<QByteArray>("phone");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<int>("cmgsLength");
    QTest::newRow("plus, one letter") << QByteArray("+12345678901") << "A"
                                      << QByteArray("0001000b912143658709F10008020041") << 15;
    // A number without '+' is still encoded with the international type octet 91 and the same
    // digits, so both rows expect one PDU.
    QTest::newRow("no plus, same PDU")
        << QByteArray("12345678901") << "A" << QByteArray("0001000b912143658709F10008020041") << 15;
    QTest::newRow("Cyrillic alarm text")
        << QByteArray("+79161234567") << QString::fromUtf8("Пожар в зоне 5, Раздел 1")
        << QByteArray("0001000b919761214365F7000830041f043e0436043004400020043200200437043e043d"
                      "043500200035002c002004200430043704340435043b00200031")
        << 61;
    // The address length octet counts digits, not octets: 20 digits give 0x14 and fill ten octets
    // exactly, with no F filler.
    QTest::newRow("20 digits") << QByteArray("12345678901234567890") << "A"
                               << QByteArray("0001001491214365870921436587090008020041") << 19;
    // One digit gives length 01 and a single semi-octet padded with F, written "F7".
    QTest::newRow("one digit") << QByteArray("7") << "Ok"
                               << QByteArray("0001000191F7000804004f006b") << 12;
}

void TestSmsPdu::submitPdu()
{
    QFETCH(QByteArray, phone);
    QFETCH(QString, text);
    QFETCH(QByteArray, pdu);
    QFETCH(int, cmgsLength);
    const QByteArray encoded = GsmSMS::encodeSubmitPdu(phone, text);
    QCOMPARE(encoded, pdu);
    // Hex to octets, then minus the SMSC octet; for the first row 32 hex characters are 16 octets,
    // so 15.
    QCOMPARE(encoded.size() / 2 - 1, cmgsLength);
}

void TestSmsPdu::submitRefusesWhatIsNoNumber_data()
{
    QTest::addColumn<QByteArray>("phone");
    QTest::newRow("21 digits") << QByteArray("123456789012345678901");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("plus alone") << QByteArray("+");
    QTest::newRow("Ctrl-Z and a command") << QByteArray("123\x1a"
                                                        "ATD1;");
    QTest::newRow("two plus signs") << QByteArray("++7916");
    QTest::newRow("space") << QByteArray("7916 123");
    QTest::newRow("letter") << QByteArray("+7916a");
    QTest::newRow("carriage return") << QByteArray("7916\r");
}

// The check and the encoder must agree: anything that is not a number yields an empty PDU, which
// is how the encoder signals refusal.
void TestSmsPdu::submitRefusesWhatIsNoNumber()
{
    QFETCH(QByteArray, phone);
    QVERIFY(!GsmSMS::isDialable(phone));
    QVERIFY(GsmSMS::encodeSubmitPdu(phone, "A").isEmpty());
}

// The emoji is one surrogate pair, two UTF-16 units, so a cut at 70 units must not split it.
void TestSmsPdu::submitCutsAtSeventyUnits_data()
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\xA5");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");
    QTest::newRow("71 units") << QString(71, 'x') << QString(70, 'x');
    // 69 units plus the pair make 71; the pair would straddle the cut, so it goes whole and 69
    // units remain.
    QTest::newRow("pair across the cut") << QString(69, 'x') + emoji << QString(69, 'x');
    // 68 units plus the pair end exactly at 70, so the pair stays and only the trailing "y" is
    // dropped.
    QTest::newRow("pair ends at the cut")
        << QString(68, 'x') + emoji + "y" << QString(68, 'x') + emoji;
}

void TestSmsPdu::submitCutsAtSeventyUnits()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    const QByteArray pdu = QByteArray::fromHex(GsmSMS::encodeSubmitPdu("+12345678901", text));
    // 6 octets of number; the user data follow its length octet.
    const int userData = 1 + 1 + 1 + 1 + 1 + 6 + 1 + 1 + 1;
    // The octet before the user data is their length in octets, two per UTF-16 unit, so 70 units
    // give 140; the cast to quint8 keeps values above 127 from reading as negative.
    QCOMPARE(int(quint8(pdu.at(userData - 1))), sent.size() * 2);
    QCOMPARE(GsmSMS::decodeUcs2(pdu.mid(userData)), sent);
}

void TestSmsPdu::semiOctets()
{
    // Digits are swapped in pairs and an odd count is padded with F: "12345" becomes 21 43 F5.
    QCOMPARE(GsmSMS::encodeSemiOctets("12345"), QByteArray("2143F5"));
    QCOMPARE(GsmSMS::encodeSemiOctets("1234"), QByteArray("2143"));
    QCOMPARE(GsmSMS::decodeSemiOctets("2143658709F1"), QByteArray("12345678901"));
    // Either case of the F filler is accepted and dropped on decoding.
    QCOMPARE(GsmSMS::decodeSemiOctets("2143658709f1"), QByteArray("12345678901"));
    QCOMPARE(GsmSMS::decodeSemiOctets("2143"), QByteArray("1234"));
}

// UCS2 here is big-endian UTF-16: characters outside the basic plane stay as their two surrogate
// units, d83d dd25, and empty text maps to no octets.
void TestSmsPdu::ucs2RoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("Latin") << "Lorem Ipsum"
                           << QByteArray("004c006f00720065006d00200049007000730075006d");
    QTest::newRow("Cyrillic") << QString::fromUtf8("Пожар") << QByteArray("041f043e043604300440");
    QTest::newRow("surrogate pair")
        << QString::fromUtf8("\xF0\x9F\x94\xA5!") << QByteArray("d83ddd250021");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestSmsPdu::ucs2RoundTrip()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, hex);
    // toHex() yields lowercase, which is why the expected strings are written in lowercase.
    QCOMPARE(GsmSMS::encodeUcs2(text).toHex(), hex);
    QCOMPARE(GsmSMS::decodeUcs2(QByteArray::fromHex(hex)), text);
}

// The inputs are raw septet values packed as given, with no alphabet mapping.
void TestSmsPdu::septetPacking_data()
{
    QTest::addColumn<QByteArray>("septets");
    QTest::addColumn<QByteArray>("packed");
    QTest::newRow("hellohello") << QByteArray("hellohello") << QByteArray("e8329bfd4697d9ec37");
    QTest::newRow("How are you?") << QByteArray("How are you?")
                                  << QByteArray("c8f71d14969741f977fd07");
    QTest::newRow("This is a message")
        << QByteArray("This is a message") << QByteArray("54747a0e4acf416150bb3c9f87cf65");
    QTest::newRow("*100#") << QByteArray("*100#") << QByteArray("aa180c3602");
    // Seven septets take 49 bits in seven octets; pack7bit leaves the seven spare bits zero,
    // unlike the USSD encoder further on.
    QTest::newRow("*102*1#, spare bits zero")
        << QByteArray("*102*1#") << QByteArray("aa184ca68a8d00");
    // Eight septets are 56 bits, exactly seven octets, so no spare bits remain.
    QTest::newRow("eight septets fill seven octets")
        << QByteArray("12345678") << QByteArray("31d98c56b3dd70");
    QTest::newRow("fourteen septets")
        << QByteArray("abcdefghijklmn") << QByteArray("61f1985c369fd169f59add7603");
    // Septet 0 is packed like any other value; it must not be taken as a terminator.
    QTest::newRow("at signs (septet 0)") << QByteArray(3, '\0') << QByteArray("000000");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestSmsPdu::septetPacking()
{
    QFETCH(QByteArray, septets);
    QFETCH(QByteArray, packed);
    QCOMPARE(GsmSMS::pack7bit(septets).toHex(), packed);
    // Unpacking gives every whole septet: seven spare bits make one more.
    const QByteArray unpacked = GsmSMS::unpack7bit(QByteArray::fromHex(packed));
    // Only the first septets.size() values are compared, because the spare bits can yield an extra
    // septet.
    QCOMPARE(unpacked.left(septets.size()), septets);
    // Whole septets from the octet count: "*102*1#" packs into 7 octets, 56 bits, so 8 septets
    // come back, one more than were packed; "hellohello" gives 9 octets, 72 bits, 10 septets.
    QCOMPARE(unpacked.size(), packed.size() / 2 * 8 / 7);
}

// The explicit lengths keep embedded zero bytes in the QByteArray, since septet 0 is '@' and not
// an end of text.
void TestSmsPdu::defaultAlphabet_data()
{
    QTest::addColumn<QByteArray>("septets");
    QTest::addColumn<QString>("text");
    QTest::newRow("at sign does not end the text")
        << QByteArray("mail a\0b", 8) << QString::fromUtf8("mail a@b");
    QTest::newRow("dollar, underscore, pound, e grave")
        << QByteArray("\x02\x11\x01\x04", 4) << QString::fromUtf8("$_£è");
    QTest::newRow("Greek capitals") << QByteArray("\x10\x12\x13\x14\x15\x16\x17\x18\x19\x1a", 10)
                                    << QString::fromUtf8("ΔΦΓΛΩΠΨΣΘΞ");
    // Each extension character is escape 0x1b followed by its code, so nine characters take 18
    // septets.
    QTest::newRow("extension table")
        << QByteArray("\x1b\x65\x1b\x28\x1b\x29\x1b\x3c\x1b\x3e\x1b\x3d\x1b\x2f\x1b\x40\x1b\x14",
                      18)
        << QString::fromUtf8("€{}[]~\\|^");
    QTest::newRow("German and Spanish letters")
        << QByteArray("\x5b\x5c\x5d\x5e\x7b\x7c\x7d\x7e\x7f\x5f\x60\x40", 12)
        << QString::fromUtf8("ÄÖÑÜäöñüà§¿¡");
}

void TestSmsPdu::defaultAlphabet()
{
    QFETCH(QByteArray, septets);
    QFETCH(QString, text);
    QCOMPARE(Gsm7Alphabet::decode(septets), text);
    QByteArray encoded;
    // The round trip must hold both ways: encoding the decoded text yields exactly the septets
    // given.
    QVERIFY(Gsm7Alphabet::encode(text, encoded));
    QCOMPARE(encoded, septets);
}

void TestSmsPdu::alphabetRefusesOtherCharacters()
{
    QByteArray septets;
    // Characters with no default or extension code make encode() return false.
    QVERIFY(!Gsm7Alphabet::encode(QString::fromUtf8("Ж"), septets));
    QVERIFY(!Gsm7Alphabet::encode(QString::fromUtf8("a\xF0\x9F\x94\xA5"), septets));
    // An escape the extension table does not know shows its default
    // character; one with nothing after it shows nothing.
    QCOMPARE(Gsm7Alphabet::decode(QByteArray("\x1b\x41\x42\x1b", 4)), QString("AB"));
}

// Fourteen swapped digits: "42507131547021" reads 24-05-17 13:45:07, and zone "21" swapped is 12
// quarter hours, 3 h, 10800 s.
void TestSmsPdu::timestamp_data()
{
    QTest::addColumn<QByteArray>("digits");
    QTest::addColumn<QDateTime>("local");
    QTest::addColumn<int>("offset");
    const QDateTime when(QDate(2024, 5, 17), QTime(13, 45, 7));
    QTest::newRow("zone 21: +3 h") << QByteArray("42507131547021") << when << 10800;
    // In the zone octet 0x29 the low nibble 9 carries the sign bit, leaving 12 quarter hours
    // negative: -10800 s.
    QTest::newRow("zone 29: -3 h") << QByteArray("42507131547029") << when << -10800;
    // Zone 0x80 reads as 8 quarter hours, 2 h, 7200 s.
    QTest::newRow("zone 80: +2 h") << QByteArray("42507131547080") << when << 7200;
    QTest::newRow("zone 00") << QByteArray("42507131547000") << when << 0;
    // The two-digit year is taken as 20xx, so swapped "89" gives 98 and then 2098.
    QTest::newRow("year 98 is 2098")
        << QByteArray("89212221401400") << QDateTime(QDate(2098, 12, 22), QTime(12, 4, 41)) << 0;
    // Swapped "31" is month 13, so no valid time is returned; the same happens for a non-digit or
    // fewer than 14 digits.
    QTest::newRow("month 13") << QByteArray("42317131547000") << QDateTime() << 0;
    QTest::newRow("not digits") << QByteArray("4250713154a000") << QDateTime() << 0;
    QTest::newRow("too short") << QByteArray("425071315470") << QDateTime() << 0;
}

void TestSmsPdu::timestamp()
{
    QFETCH(QByteArray, digits);
    QFETCH(QDateTime, local);
    QFETCH(int, offset);
    const QDateTime decoded = GsmSMS::decodeTimestamp(digits);
    // Validity is compared first so that invalid rows can stop before reading fields.
    QCOMPARE(decoded.isValid(), local.isValid());
    if (!local.isValid())
        return;
    // Date, time and offset are checked apart because QDateTime equality compares instants only
    // and would accept a wrong offset with a shifted clock time.
    QCOMPARE(decoded.date(), local.date());
    QCOMPARE(decoded.time(), local.time());
    QCOMPARE(decoded.offsetFromUtc(), offset);
}

void TestSmsPdu::deliver_data()
{
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("public: international, 7-bit")
        << QByteArray("07916407058099F9040B916407950303F100008921222140140004D4E2940A")
        << QByteArray("+46705930301")
        << QDateTime(QDate(2098, 12, 22), QTime(12, 4, 41), Qt::OffsetFromUTC, 0) << "TEST";
    QTest::newRow("public: subscriber number, zone +2 h")
        << QByteArray("07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37")
        << QByteArray("27838890001")
        << QDateTime(QDate(2099, 3, 29), QTime(15, 16, 59), Qt::OffsetFromUTC, 7200)
        << "hellohello";
    QTest::newRow("gammu: UCS2, international") << gammuUcs2 << QByteArray("+79161234567")
                                                << gammuTime << QString::fromUtf8("Пожар в зоне 5");
    QTest::newRow("gammu: alphanumeric sender, 7-bit with @ and extension table")
        << gammuAlphanumeric << QByteArray("MEGAFON") << gammuTime
        << QString::fromUtf8("Balans: 100.50 rub @ {x} [y] ~ € _ $");
    QTest::newRow("gammu: national number")
        << gammuNational << QByteArray("89161234567") << gammuTime << "national";
    // Replacing "f70000" changes only the coding octet, which follows the sender's last
    // semi-octets and the protocol identifier.
    QTest::newRow("DCS 0x10 reads as 7-bit")
        << QByteArray(gammuNational).replace("f70000", "f70010") << QByteArray("89161234567")
        << gammuTime << "national";
    QTest::newRow("DCS 0x18 reads as UCS2")
        << QByteArray(gammuUcs2).replace("f70008", "f70018") << QByteArray("+79161234567")
        << gammuTime << QString::fromUtf8("Пожар в зоне 5");

    QTest::newRow("gammu: class 0 in group 1111 (DCS 0xF0)")
        << QByteArray("07919761989901f0000b919761214365f700f042507131547000056676788e06")
        << QByteArray("+79161234567") << gammuTime << "flash";
    QTest::newRow("gammu: class 1 in group 1111 (DCS 0xF1)")
        << QByteArray("07919761989901f0000b919761214365f700f142507131547000096376783e07bddd65")
        << QByteArray("+79161234567") << gammuTime << "class one";
    QTest::newRow("no SMSC, class 1 in general coding (DCS 0x11)")
        << QByteArray("00000b919700214365f700116250412103002102c834") << QByteArray("+79001234567")
        << QDateTime(QDate(2026, 5, 14), QTime(12, 30, 0), Qt::OffsetFromUTC, 10800) << "Hi";
    // The class, the automatic deletion mark and the message waiting groups
    // change nothing in how the text is read.
    const QList<quint8> septetCodings = {0x11, 0x12, 0x13, 0x40, 0x50, 0x51, 0x53,
                                         0xC0, 0xC8, 0xD0, 0xDB, 0xF2, 0xF3, 0xF8};
    // One row per coding, each with only the coding octet changed, all expecting the unchanged
    // text.
    for (const quint8 coding : septetCodings)
        QTest::addRow("7-bit, DCS 0x%02X", coding)
            << withCoding(gammuNational, "00", coding) << QByteArray("89161234567") << gammuTime
            << QString("national");
    const QList<quint8> ucs2Codings = {0x19, 0x1A, 0x1B, 0x48, 0x58, 0x5A, 0xE0, 0xEB};
    for (const quint8 coding : ucs2Codings)
        QTest::addRow("UCS2, DCS 0x%02X", coding)
            << withCoding(gammuUcs2, "08", coding) << QByteArray("+79161234567") << gammuTime
            << QString::fromUtf8("Пожар в зоне 5");
}

void TestSmsPdu::deliver()
{
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, sender);
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    const Decoded decoded = decode(*gsm, pdu);
    QVERIFY(decoded.complete);
    QCOMPARE(decoded.sender, sender);
    QCOMPARE(decoded.time, time);
    // Checked apart from the equality above, which ignores the offset when the instants match.
    QCOMPARE(decoded.time.offsetFromUtc(), time.offsetFromUtc());
    QCOMPARE(decoded.text, text);
}

// No text for anyone (deleted by the driver), or text that is not read here
// (left in the modem): either way no message, and a reason.
void TestSmsPdu::deliverRejected_data()
{
    using Delivery = GsmSMS::Delivery;
    QTest::addColumn<QByteArray>("pdu");
    QTest::addColumn<int>("delivery");
    const int notText = int(Delivery::NotText);
    const int unreadable = int(Delivery::Unreadable);
    QTest::newRow("public SMS-SUBMIT (TP-MTI 01)")
        << QByteArray("0681678968986811000a8152564557550010ff0d3bf67aed5ebbddeb1d7bed06")
        << notText;
    QTest::newRow("public SMS-SUBMIT without SMSC")
        << QByteArray("0001000C9124910101100000001154747A0E4ACF416150BB3C9F87CF65") << notText;
    // Sets the first TPDU octet after the SMSC to 02, whose message-type bits read 10.
    QTest::newRow("TP-MTI 10") << QByteArray(gammuNational).replace("f0000b", "f0020b") << notText;
    QTest::newRow("gammu: 8-bit data (DCS 0x04)")
        << QByteArray("07919761989901f0000b919761214365f7000442507131547000020102") << notText;
    // 40 hex characters keep only the first 20 octets.
    QTest::newRow("header cut before its length octet") << gammuNational.left(40) << notText;
    QTest::newRow("empty") << QByteArray() << notText;
    // 8-bit data is no text, so it is reported NotText.
    const QList<quint8> dataCodings = {0x14, 0x15, 0x24, 0x44, 0x76, 0xF4, 0xF5, 0xFF};
    for (const quint8 coding : dataCodings)
        QTest::addRow("8-bit data, DCS 0x%02X", coding)
            << withCoding(gammuNational, "00", coding) << notText;
    // Compressed text, the reserved alphabet, the reserved coding groups.
    const QList<quint8> unreadCodings = {0x20, 0x28, 0x31, 0x3A, 0x60, 0x0C, 0x1D, 0x80, 0xB7};
    // These codings are text that is not read here, so they are reported Unreadable.
    for (const quint8 coding : unreadCodings)
        QTest::addRow("unread text, DCS 0x%02X", coding)
            << withCoding(gammuNational, "00", coding) << unreadable;
}

void TestSmsPdu::deliverRejected()
{
    QFETCH(QByteArray, pdu);
    QFETCH(int, delivery);
    const Decoded decoded = decode(*gsm, pdu);
    QVERIFY(!decoded.complete);
    QCOMPARE(int(decoded.delivery), delivery);
    // Every rejection, of either kind, carries a reason in the text field.
    QVERIFY(!decoded.text.isEmpty());
    // Left in the modem with its sender named.
    if (decoded.delivery == GsmSMS::Delivery::Unreadable)
        QCOMPARE(decoded.sender, QByteArray("89161234567"));
}

void TestSmsPdu::truncatedUserDataGivesShorterText()
{
    // 27 octets up to the user data, then five characters of UCS2.
    const Decoded ucs2 = decode(*gsm, gammuUcs2.left((27 + 10) * 2));
    QVERIFY(ucs2.complete);
    QCOMPARE(ucs2.text, QString::fromUtf8("Пожар"));
    // Three octets are 24 bits, enough for three whole septets, "nat"; the partial fourth is
    // dropped.
    const Decoded septets = decode(*gsm, gammuNational.left((27 + 3) * 2));
    QVERIFY(septets.complete);
    QCOMPARE(septets.text, QString("nat"));
}

void TestSmsPdu::concatHeader_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("concatenated");
    QTest::addColumn<int>("reference");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("sequence");
    // Element 00, length 03, then reference 0x42, total 2 and sequence 1.
    QTest::newRow("8-bit reference") << QByteArray("0003420201") << true << 0x42 << 2 << 1;
    QTest::newRow("16-bit reference, octet 3 high")
        << QByteArray("080412340302") << true << 0x3412 << 3 << 2;
    // An unrelated element 05 of length 04 is skipped by its length before the concatenation
    // element is found.
    QTest::newRow("after another element")
        << QByteArray("0504158200000003420302") << true << 0x42 << 3 << 2;
    QTest::newRow("no concatenation element") << QByteArray("05041582") << false << 0 << 0 << 0;
    // A count of zero, a sequence of zero or one beyond the count, and an element cut short are
    // all refused.
    QTest::newRow("zero parts") << QByteArray("0003420001") << false << 0 << 0 << 0;
    QTest::newRow("part zero") << QByteArray("0003420200") << false << 0 << 0 << 0;
    QTest::newRow("part beyond the count") << QByteArray("0003420203") << false << 0 << 0 << 0;
    QTest::newRow("cut short") << QByteArray("00034202") << false << 0 << 0 << 0;
    QTest::newRow("empty") << QByteArray() << false << 0 << 0 << 0;
}

void TestSmsPdu::concatHeader()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, concatenated);
    quint16 reference = 0;
    quint8 total = 0;
    quint8 sequence = 0;
    QCOMPARE(GsmSMS::parseConcatHeader(QByteArray::fromHex(header), reference, total, sequence),
             concatenated);
    // The out-values are checked only when a header was accepted.
    if (!concatenated)
        return;
    QTEST(int(reference), "reference");
    QTEST(int(total), "total");
    QTEST(int(sequence), "sequence");
}

void TestSmsPdu::concatenatedPartsJoinInSequence_data()
{
    QTest::addColumn<QList<QByteArray>>("pdus");
    QTest::addColumn<QString>("text");
    // The 7-bit header (6 octets) and its fill bit take 7 septets; the header
    // holds zero octets, which must not end the text.
    QTest::newRow("7-bit, in order")
        << QList<QByteArray>{gammuSeptetPart1, gammuSeptetPart2} << "part one and two";
    QTest::newRow("7-bit, last part first")
        << QList<QByteArray>{gammuSeptetPart2, gammuSeptetPart1} << "part one and two";
    // A repeated part neither completes the message early nor doubles its text.
    QTest::newRow("7-bit, a part twice")
        << QList<QByteArray>{gammuSeptetPart1, gammuSeptetPart1, gammuSeptetPart2}
        << "part one and two";
    QTest::newRow("UCS2, 16-bit reference")
        << QList<QByteArray>{gammuUcs2Ref1234Part1, gammuUcs2Ref1234Part2}
        << QString::fromUtf8("Первая часть вторая часть");
}

void TestSmsPdu::concatenatedPartsJoinInSequence()
{
    QFETCH(QList<QByteArray>, pdus);
    QFETCH(QString, text);
    // Every part before the last must be held; only the last completes the message.
    for (int i = 0; i + 1 < pdus.size(); ++i)
        QVERIFY(!decode(*gsm, pdus.at(i)).complete);
    const Decoded whole = decode(*gsm, pdus.last());
    QVERIFY(whole.complete);
    QCOMPARE(whole.sender, QByteArray("+79161234567"));
    QCOMPARE(whole.time, gammuTime);
    QCOMPARE(whole.text, text);
}

void TestSmsPdu::concatenationKeepsSendersAndReferencesApart()
{
    // Held parts are keyed by sender and reference together, so three messages stay open at once.
    QVERIFY(!decode(*gsm, gammuUcs2Ref1234Part1).complete);
    QVERIFY(!decode(*gsm, gammuUcs2Ref1235Part1).complete);
    // Same reference, another sender: a message of its own.
    QVERIFY(!decode(*gsm, gammuOtherSenderRef1234Part1).complete);
    // The message with reference 1235 completes while the one with reference 1234 is still open.
    const Decoded second = decode(*gsm, gammuUcs2Ref1235Part2);
    QVERIFY(second.complete);
    QCOMPARE(second.text, QString::fromUtf8("другое сообщение"));
    const Decoded first = decode(*gsm, gammuUcs2Ref1234Part2);
    QVERIFY(first.complete);
    QCOMPARE(first.text, QString::fromUtf8("Первая часть вторая часть"));
}

void TestSmsPdu::concatenationIsBoundedInNumberAndAge()
{
    // A local clock and store, apart from the fixture's driver, so age can be moved freely.
    FakeClock clock;
    SmsConcatenation parts(clock);
    QString text;
    QDateTime time;
    // The first half of a two-part message from one sender, differing only by reference.
    auto firstHalf = [](quint16 reference) {
        return SmsConcatenation::Part{"+7916", reference, 2, 1, {}, "a"};
    };
    const QRegularExpression dropped("^\\[SmsConcatenation::drop(Oldest|Stale)\\] Длинное SMS");
    // Two to make room, then the 31 left by age.
    for (int i = 0; i < 2 + SmsConcatenation::maxMessages - 1; ++i)
        QTest::ignoreMessage(QtCriticalMsg, dropped);
    // maxMessages + 1 first halves, each one millisecond newer, so the oldest is always unique;
    // the last add drops reference 0.
    for (quint16 reference = 0; reference < SmsConcatenation::maxMessages + 1; ++reference) {
        clock.advance(1);
        QVERIFY(!parts.add(firstHalf(reference), text, time));
    }
    QCOMPARE(parts.size(), SmsConcatenation::maxMessages);
    // The oldest message made room: its second half stands alone.
    QVERIFY(!parts.add({"+7916", 0, 2, 2, {}, "b"}, text, time));
    // Reference 2 is still held, so its second half completes "ab" and frees its slot, leaving
    // maxMessages - 1 held.
    QVERIFY(parts.add({"+7916", 2, 2, 2, {}, "b"}, text, time));
    QCOMPARE(text, QString("ab"));

    // Past the age limit, every held message is dropped as stale when the next part arrives,
    // leaving only the new one.
    clock.advance(SmsConcatenation::maxAgeMs + 1);
    QVERIFY(!parts.add(firstHalf(1000), text, time));
    QCOMPARE(parts.size(), 1);
}

void TestSmsPdu::ussdRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("packed");
    QTest::newRow("*100#") << QByteArray("*100#") << QByteArray("aa180c3602");
    // Seven spare bits are filled with a CR, not zeros that read as '@'.
    QTest::newRow("*102*1#, CR fill") << QByteArray("*102*1#") << QByteArray("aa184ca68a8d1a");
    // "*100#12\r" is eight septets filling seven octets; a second CR is added, giving nine septets
    // in eight octets, so the request's own CR is not taken as filler.
    QTest::newRow("own CR on an octet boundary is doubled")
        << QByteArray("*100#12\r") << QByteArray("aa180c368ac91a0d");
}

void TestSmsPdu::ussdRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, packed);
    QByteArray encoded;
    QVERIFY(GsmSMS::encodeUssd(request, encoded));
    QCOMPARE(encoded.toHex(), packed);
    // A byte with no septet code makes encodeUssd refuse the request.
    QVERIFY(!GsmSMS::encodeUssd("*100#\xc0", encoded));
}

// The fields are those of a +CUSD line: status, quoted hex, and coding; 15 reads as 7-bit, 72 as
// UCS2, and 68 is not read.
void TestSmsPdu::ussdAnswer_data()
{
    QTest::addColumn<QList<QByteArray>>("fields");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("text");
    QTest::newRow("7-bit") << QList<QByteArray>{"0", "\"aa180c3602\"", "15"} << true << "*100#";
    QTest::newRow("7-bit, CR fill")
        << QList<QByteArray>{"0", "\"aa184ca68a8d1a\"", "15"} << true << "*102*1#";
    // Both a CR and a zero filler decode to the same text, so the spare septet is dropped either
    // way.
    QTest::newRow("7-bit, zero fill")
        << QList<QByteArray>{"0", "\"aa184ca68a8d00\"", "15"} << true << "*102*1#";
    // The at sign is septet 0 inside the text; it must be kept.
    QTest::newRow("7-bit, at sign inside")
        << QList<QByteArray>{"0", "\"618018\"", "15"} << true << "a@b";
    QTest::newRow("UCS2") << QList<QByteArray>{"0", "\"04110430043b0430043d0441\"", "72"} << true
                          << QString::fromUtf8("Баланс");
    QTest::newRow("other coding") << QList<QByteArray>{"0", "\"aa180c3602\"", "68"} << false
                                  << QString();
    // The quoted string is not hex, so nothing is decoded and a warning is logged.
    QTest::newRow("plain text") << QList<QByteArray>{"0", "\"Balance 5\"", "15"} << false
                                << QString();
    QTest::newRow("session ended, no text") << QList<QByteArray>{"2"} << false << QString();
}

void TestSmsPdu::ussdAnswer()
{
    QFETCH(QList<QByteArray>, fields);
    QFETCH(bool, readable);
    // Only this row logs a warning; any other unexpected message would fail the test.
    if (QTest::currentDataTag() == QLatin1String("plain text"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[GsmSMS::decodeUssd\\]"));
    QString decoded;
    QCOMPARE(GsmSMS::decodeUssd(fields, decoded), readable);
    // Unreadable rows expect the output string to stay empty.
    QTEST(decoded, "text");
}

QTEST_GUILESS_MAIN(TestSmsPdu)
#include "tst_smspdu.moc"
