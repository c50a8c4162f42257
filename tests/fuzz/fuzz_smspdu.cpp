// SMS PDUs as a modem lists them, and the codec's pieces with their
// encoders: decoding never overruns, and what the codec writes it reads
// back unchanged (7-bit packing, the GSM alphabet, UCS2, SMS-SUBMIT, USSD).
#include "core/SystemClock.h"
#include "notify/gsm/Gsm7Alphabet.h"
#include "notify/gsm/GsmSMS.h"
#include "tests/fuzz/QuietJournal.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void checkDeliver(const QByteArray &bytes)
{
    SystemClock clock;
    GsmSMS gsm(clock);
    QByteArray sender;
    QDateTime time;
    QString text;
    // The same PDU twice: a concatenated part is stored, then replaced.
    for (int i = 0; i < 2; ++i) {
        const GsmSMS::Delivery delivery = gsm.decodeDeliverPdu(bytes, sender, time, text);
        if (delivery == GsmSMS::Delivery::Complete)
            check(sender.size() <= 256 && text.size() <= 255 * 160);
        // A PDU that yields no message always says why.
        if (delivery == GsmSMS::Delivery::NotText || delivery == GsmSMS::Delivery::Unreadable)
            check(!text.isEmpty());
    }
}

void checkSeptets(const QByteArray &bytes)
{
    QByteArray septets = bytes;
    for (char &septet : septets)
        septet = char(septet & 0x7F);
    const QByteArray packed = GsmSMS::pack7bit(septets);
    check(packed.size() == (septets.size() * 7 + 7) / 8);
    check(GsmSMS::unpack7bit(packed).left(septets.size()) == septets);

    const QString text = Gsm7Alphabet::decode(septets);
    QByteArray encoded;
    check(Gsm7Alphabet::encode(text, encoded));
    check(Gsm7Alphabet::decode(encoded) == text);
}

void checkUcs2AndSubmit(const QByteArray &bytes)
{
    const QString text = GsmSMS::decodeUcs2(bytes);
    check(GsmSMS::decodeUcs2(GsmSMS::encodeUcs2(text)) == text);

    QByteArray digits;
    for (int i = 0; i < qMin(20, bytes.size()); ++i)
        digits.append(char('0' + quint8(bytes.at(i)) % 10));
    if (digits.isEmpty() || text.isEmpty())
        return;
    const QByteArray pdu = QByteArray::fromHex(GsmSMS::encodeSubmitPdu('+' + digits, text));
    const int addressOctets = (digits.size() + 1) / 2;
    const int userData = 5 + addressOctets + 3;
    check(pdu.left(3) == QByteArray::fromHex("000100") && quint8(pdu.at(3)) == digits.size() &&
          quint8(pdu.at(4)) == 0x91);
    check(GsmSMS::decodeSemiOctets(pdu.mid(5, addressOctets).toHex()) == digits);
    const QString sent = GsmSMS::decodeUcs2(pdu.mid(userData));
    check(quint8(pdu.at(userData - 1)) == sent.size() * 2);
    // Whole up to 70 units; a longer text is cut, never inside a pair.
    const bool pairAtCut =
        text.size() > 70 && text.at(69).isHighSurrogate() && text.at(70).isLowSurrogate();
    check(sent == text.left(pairAtCut ? 69 : 70));
    // Anything that is not a number never makes a PDU.
    check(GsmSMS::isDialable(bytes) || GsmSMS::encodeSubmitPdu(bytes, text).isEmpty());
}

void checkUssd(const QByteArray &bytes)
{
    const QString request = QString::fromLatin1(bytes.constData(), bytes.size());
    QByteArray septets;
    QByteArray packed;
    const bool encodable = Gsm7Alphabet::encode(request, septets);
    check(GsmSMS::encodeUssd(bytes, packed) == encodable);
    if (bytes.isEmpty() || !encodable)
        return;
    QString text;
    check(GsmSMS::decodeUssd({"0", '"' + packed.toHex() + '"', "15"}, text));
    // Whole octet runs that end in '@' or CR are ambiguous by design: the
    // last septet reads as the fill (and a CR of its own is sent twice).
    const bool ambiguous =
        septets.size() % 8 == 0 && (septets.endsWith('\0') || septets.endsWith('\r'));
    check(ambiguous || text == request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    checkDeliver(bytes);
    checkSeptets(bytes);
    checkUcs2AndSubmit(bytes);
    checkUssd(bytes);
    if (size >= 7)
        GsmSMS::decodeTimestamp(bytes.left(7).toHex());
    return 0;
}
