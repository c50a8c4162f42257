// The SMS PDU codec (3GPP TS 23.040 layouts, TS 23.038 alphabets): SMS-SUBMIT
// out, SMS-DELIVER in, and the 7-bit data of USSD.
#include "notify/gsm/AtReply.h"
#include "notify/gsm/Gsm7Alphabet.h"
#include "notify/gsm/GsmSMS.h"

#include <utility>

namespace {

constexpr quint8 dcsClassFlag = 0x10;
constexpr quint8 dcs7bit = 0x00;
constexpr quint8 dcsUcs2 = 0x08;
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

bool rejected(const char *why, int value)
{
    qWarning("[GsmSMS::decodeDeliverPdu] Входящее SMS отброшено: %s (%d)", why, value);
    return false;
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

bool GsmSMS::decodeDeliverPdu(const QByteArray &pdu, QByteArray &sender, QDateTime &time,
                              QString &text)
{
    const int first = octetAt(pdu, 0) + 1;
    const quint8 firstOctet = octetAt(pdu, first);
    if ((firstOctet & 0x03) != 0)
        return rejected("не SMS-DELIVER, тип", firstOctet & 0x03);
    const int digits = octetAt(pdu, first + 1);
    const int addressOctets = (digits + 1) >> 1;
    const int numberType = (octetAt(pdu, first + 2) >> 4) & 7;
    const int protocolId = first + 3 + addressOctets;
    const quint8 coding = octetAt(pdu, protocolId + 1) & ~dcsClassFlag;
    const int userDataLength = protocolId + 9;
    const int userData = protocolId + 10;
    if (pdu.size() < userData)
        return rejected("заголовок короче положенного, байт", pdu.size());
    if (coding != dcs7bit && coding != dcsUcs2)
        return rejected("кодировка", octetAt(pdu, protocolId + 1));

    sender = senderOf(octetsAt(pdu, first + 3, addressOctets), digits, numberType);
    time = decodeTimestamp(octetsAt(pdu, protocolId + 2, timestampOctets).toHex());
    const int length = octetAt(pdu, userDataLength);
    const bool withHeader = (firstOctet & udhiFlag) != 0;
    const int headerLength = withHeader ? octetAt(pdu, userData) : 0;
    const int headerOctets = withHeader ? headerLength + 1 : 0;
    text = coding == dcsUcs2 ? ucs2Text(pdu, userData, length, headerOctets)
                             : septetText(pdu, userData, length, headerOctets);

    quint16 reference = 0;
    quint8 total = 0;
    quint8 sequence = 0;
    if (!withHeader ||
        !parseConcatHeader(pdu.mid(userData + 1, headerLength), reference, total, sequence))
        return true;
    return parts.add({sender, reference, total, sequence, time, text}, text, time);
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
