// The SMS PDU codec (3GPP TS 23.040 layouts, TS 23.038 alphabets): SMS-SUBMIT
// out, SMS-DELIVER in, and the 7-bit data of USSD.
#include "notify/gsm/AtReply.h"
#include "notify/gsm/Gsm7Alphabet.h"
#include "notify/gsm/GsmSMS.h"

#include <utility>

namespace {

constexpr quint8 udhiFlag = 0x40;
constexpr int maxUserDataOctets = 140;
constexpr int timestampOctets = 7;

// Octets past the end of a PDU read as 0.
quint8 octetAt(const QByteArray &pdu, int index)
{
    return index >= 0 && index < pdu.size() ? quint8(pdu.at(index)) : 0;
}

QByteArray octetsAt(const QByteArray &pdu, int from, int count)
{
    QByteArray octets(count, '\0');
    for (int i = 0; i < count; ++i)
        octets[i] = char(octetAt(pdu, from + i));
    return octets;
}

QByteArray hexOctet(int value)
{
    return QByteArray::number(value, 16).rightJustified(2, '0');
}

// Semi-octets: an odd count is padded with 'F', then each pair is swapped.
QByteArray swapPairs(QByteArray text)
{
    if (text.size() % 2 != 0)
        text.append('F');
    char *digits = text.data();
    for (int i = 0; i + 1 < text.size(); i += 2)
        std::swap(digits[i], digits[i + 1]);
    return text;
}

// International numbers get their '+'; national and other numbers are the
// digits alone; an alphanumeric sender is 7-bit text.
QByteArray senderOf(const QByteArray &address, int digits, int numberType)
{
    constexpr int international = 1;
    constexpr int alphanumeric = 5;
    if (numberType == alphanumeric) {
        const QByteArray septets = GsmSMS::unpack7bit(address).left(digits * 4 / 7);
        return Gsm7Alphabet::decode(septets).toLatin1();
    }
    const QByteArray number = GsmSMS::decodeSemiOctets(address.toHex()).left(digits);
    return numberType == international ? '+' + number : number;
}

// `headerOctets` counts the user-data header with its length octet.
QString ucs2Text(const QByteArray &pdu, int userData, int length, int headerOctets)
{
    const int count = qBound(0, length - headerOctets, maxUserDataOctets);
    return GsmSMS::decodeUcs2(pdu.mid(userData + headerOctets, count));
}

// The length counts septets, the header and its fill bits included.
QString septetText(const QByteArray &pdu, int userData, int length, int headerOctets)
{
    const QByteArray octets = pdu.mid(userData, (length * 7 + 7) / 8);
    const QByteArray septets = GsmSMS::unpack7bit(octets).left(length);
    return Gsm7Alphabet::decode(septets.mid((headerOctets * 8 + 6) / 7));
}

// How the user data is written, by the data coding scheme of 3GPP TS
// 23.038 (section 4). The message class, the automatic deletion mark and the
// message waiting indication say what to do with a message, not how to read
// it, so they make no difference here.
enum class Alphabet {
    Septets,
    Ucs2,
    // 8-bit data: for an application, not for a person.
    Data,
    // Text this codec cannot read: compressed, or a coding reserved so far.
    Unknown,
};

Alphabet alphabetOf(quint8 coding)
{
    constexpr quint8 compressed = 0x20;
    constexpr quint8 dataIn1111Group = 0x04;
    switch (coding >> 4) {
    case 0xC: // message waiting, discard message
    case 0xD: // message waiting, store message
        return Alphabet::Septets;
    case 0xE: // message waiting, store message, UCS2
        return Alphabet::Ucs2;
    case 0xF: // data coding and message class; bit 3 is reserved
        return (coding & dataIn1111Group) != 0 ? Alphabet::Data : Alphabet::Septets;
    default:
        break;
    }
    // 1000 to 1011: coding groups reserved so far.
    if (coding >= 0x80)
        return Alphabet::Unknown;
    // 00xx general data coding and 01xx marked for automatic deletion: bit 5
    // compression, bit 4 whether bits 1 and 0 hold a class, bits 3 and 2 the
    // alphabet.
    switch ((coding >> 2) & 3) {
    case 0:
        return (coding & compressed) != 0 ? Alphabet::Unknown : Alphabet::Septets;
    case 1:
        return Alphabet::Data;
    case 2:
        return (coding & compressed) != 0 ? Alphabet::Unknown : Alphabet::Ucs2;
    default:
        return Alphabet::Unknown;
    }
}

QString codingText(const char *what, quint8 coding)
{
    return QStringLiteral("%1 (кодировка 0x%2)")
        .arg(QString::fromUtf8(what))
        .arg(int(coding), 2, 16, QLatin1Char('0'));
}

} // namespace

QByteArray GsmSMS::encodeSubmitPdu(const QByteArray &phone, const QString &text)
{
    if (!isDialable(phone))
        return {};
    const QByteArray digits = phone.startsWith('+') ? phone.mid(1) : phone;
    QString cut = text.left(maxUcs2Units);
    // Half a surrogate pair is no character.
    if (text.size() > maxUcs2Units && text.at(maxUcs2Units - 1).isHighSurrogate() &&
        text.at(maxUcs2Units).isLowSurrogate())
        cut.chop(1);
    const QByteArray userData = encodeUcs2(cut);
    // No service centre (the modem's own), SMS-SUBMIT, reference 0; the
    // number as international; PID 0, UCS2.
    return "000100" + hexOctet(digits.size()) + "91" + encodeSemiOctets(digits) + "0008" +
           hexOctet(userData.size()) + userData.toHex();
}

GsmSMS::Delivery GsmSMS::decodeDeliverPdu(const QByteArray &pdu, QByteArray &sender,
                                          QDateTime &time, QString &text)
{
    const int first = octetAt(pdu, 0) + 1;
    const quint8 firstOctet = octetAt(pdu, first);
    if ((firstOctet & 0x03) != 0) {
        text = QStringLiteral("не SMS-DELIVER, тип %1").arg(firstOctet & 0x03);
        return Delivery::NotText;
    }
    const int digits = octetAt(pdu, first + 1);
    const int addressOctets = (digits + 1) >> 1;
    const int numberType = (octetAt(pdu, first + 2) >> 4) & 7;
    const int protocolId = first + 3 + addressOctets;
    const quint8 coding = octetAt(pdu, protocolId + 1);
    const int userDataLength = protocolId + 9;
    const int userData = protocolId + 10;
    if (pdu.size() < userData) {
        text = QStringLiteral("заголовок короче положенного, байт %1").arg(pdu.size());
        return Delivery::NotText;
    }

    sender = senderOf(octetsAt(pdu, first + 3, addressOctets), digits, numberType);
    time = decodeTimestamp(octetsAt(pdu, protocolId + 2, timestampOctets).toHex());
    const Alphabet alphabet = alphabetOf(coding);
    if (alphabet == Alphabet::Data) {
        text = codingText("данные, не текст", coding);
        return Delivery::NotText;
    }
    if (alphabet == Alphabet::Unknown) {
        text = codingText("текст сжат или в неизвестной кодировке", coding);
        return Delivery::Unreadable;
    }
    const int length = octetAt(pdu, userDataLength);
    const bool withHeader = (firstOctet & udhiFlag) != 0;
    const int headerLength = withHeader ? octetAt(pdu, userData) : 0;
    const int headerOctets = withHeader ? headerLength + 1 : 0;
    text = alphabet == Alphabet::Ucs2 ? ucs2Text(pdu, userData, length, headerOctets)
                                      : septetText(pdu, userData, length, headerOctets);

    quint16 reference = 0;
    quint8 total = 0;
    quint8 sequence = 0;
    if (!withHeader ||
        !parseConcatHeader(pdu.mid(userData + 1, headerLength), reference, total, sequence))
        return Delivery::Complete;
    return parts.add({sender, reference, total, sequence, time, text}, text, time)
               ? Delivery::Complete
               : Delivery::Part;
}

QByteArray GsmSMS::encodeSemiOctets(const QByteArray &digits)
{
    return swapPairs(digits);
}

QByteArray GsmSMS::decodeSemiOctets(const QByteArray &swapped)
{
    QByteArray digits = swapPairs(swapped);
    if (digits.endsWith('F') || digits.endsWith('f'))
        digits.chop(1);
    return digits;
}

QByteArray GsmSMS::encodeUcs2(const QString &text)
{
    QByteArray octets;
    octets.reserve(text.size() * 2);
    for (const QChar c : text) {
        octets.append(char(c.unicode() >> 8));
        octets.append(char(c.unicode() & 0xFF));
    }
    return octets;
}

QString GsmSMS::decodeUcs2(const QByteArray &octets)
{
    QString text;
    text.reserve(octets.size() / 2);
    for (int i = 0; i + 1 < octets.size(); i += 2)
        text.append(QChar(ushort(quint8(octets.at(i)) << 8 | quint8(octets.at(i + 1)))));
    return text;
}

QByteArray GsmSMS::pack7bit(const QByteArray &septets)
{
    QByteArray octets;
    octets.reserve((septets.size() * 7 + 7) / 8);
    quint32 bits = 0;
    int count = 0;
    for (const char septet : septets) {
        bits |= quint32(septet & 0x7F) << count;
        count += 7;
        while (count >= 8) {
            octets.append(char(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    }
    if (count > 0)
        octets.append(char(bits & 0xFF));
    return octets;
}

QByteArray GsmSMS::unpack7bit(const QByteArray &octets)
{
    QByteArray septets;
    septets.reserve(octets.size() * 8 / 7);
    quint32 bits = 0;
    int count = 0;
    for (const char octet : octets) {
        bits |= quint32(quint8(octet)) << count;
        count += 8;
        while (count >= 7) {
            septets.append(char(bits & 0x7F));
            bits >>= 7;
            count -= 7;
        }
    }
    return septets;
}

QDateTime GsmSMS::decodeTimestamp(const QByteArray &digits)
{
    if (digits.size() != timestampOctets * 2)
        return {};
    // Year (of this century), month, day, hours, minutes, seconds, zone.
    const QByteArray text = "20" + swapPairs(digits);
    bool ok = false;
    const int zone = text.mid(14, 2).toInt(&ok, 16);
    const QDate date = QDate::fromString(QString::fromLatin1(text.left(8)), "yyyyMMdd");
    const QTime clock = QTime::fromString(QString::fromLatin1(text.mid(8, 6)), "hhmmss");
    if (!ok || !date.isValid() || !clock.isValid())
        return {};
    // Quarter hours in two decimal digits, the sign in the top bit.
    int offset = (zone & 0x0F) * 900 + ((zone >> 4) & 7) * 9000;
    if (zone & 0x80)
        offset = -offset;
    return QDateTime(date, clock, Qt::OffsetFromUTC, offset);
}

bool GsmSMS::parseConcatHeader(const QByteArray &header, quint16 &reference, quint8 &total,
                               quint8 &sequence)
{
    int at = 0;
    while (at + 1 < header.size()) {
        const quint8 element = octetAt(header, at);
        const int length = octetAt(header, at + 1);
        const int body = at + 2;
        if (body + length > header.size())
            return false;
        if (element == 0x00 && length == 3) {
            reference = octetAt(header, body);
            total = octetAt(header, body + 1);
            sequence = octetAt(header, body + 2);
        } else if (element == 0x08 && length == 4) {
            reference = quint16(octetAt(header, body) | octetAt(header, body + 1) << 8);
            total = octetAt(header, body + 2);
            sequence = octetAt(header, body + 3);
        } else {
            at = body + length;
            continue;
        }
        // A zero count or number makes the element void.
        return total != 0 && sequence != 0 && sequence <= total;
    }
    return false;
}

bool GsmSMS::encodeUssd(const QByteArray &request, QByteArray &packed)
{
    QByteArray septets;
    // Every byte counts: a zero byte must not end the request early.
    if (!Gsm7Alphabet::encode(QString::fromLatin1(request.constData(), request.size()), septets))
        return false;
    // Seven spare bits at the end would read as '@': a CR fills them, and a
    // CR of the text's own that ends on an octet boundary is doubled so that
    // it is not taken for that fill.
    if (septets.size() % 8 == 7 || (septets.size() % 8 == 0 && septets.endsWith('\r')))
        septets.append('\r');
    packed = pack7bit(septets);
    return true;
}

bool GsmSMS::decodeUssd(const QList<QByteArray> &fields, QString &text)
{
    constexpr int octetsPerSeptetRun = 7;
    const QByteArray coding = fields.value(2);
    QByteArray data = fields.value(1);
    if (data.startsWith('"'))
        data.remove(0, 1);
    if (data.endsWith('"'))
        data.chop(1);
    if (data.isEmpty() || (coding != "15" && coding != "72"))
        return false;
    if (!AtReply::isHexLine(data)) {
        qWarning("[GsmSMS::decodeUssd] Ответ USSD отброшен: данные не в шестнадцатеричном виде");
        return false;
    }
    const QByteArray octets = QByteArray::fromHex(data);
    if (coding == "72") {
        text = decodeUcs2(octets);
        return true;
    }
    // A last septet that only fills the last octet (a CR, or 0 from senders
    // that zero fill) is no character.
    QByteArray septets = unpack7bit(octets);
    if (octets.size() % octetsPerSeptetRun == 0 &&
        (septets.endsWith('\r') || septets.endsWith('\0')))
        septets.chop(1);
    text = Gsm7Alphabet::decode(septets);
    return true;
}
