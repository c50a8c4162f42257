#pragma once

#include <QByteArray>
#include <QDateTime>

// SMS samples for the codec and driver tests. Where they come from:
// - SUBMIT "0001000b912143658709F10008020041", the USSD packings of "*100#"
//   and "*102*1#" and the time-zone octets 21/29: worked out by hand from
//   3GPP TS 23.040 and TS 23.038.
// - "hellohello", "How are you?", "This is a message": the long-standing
//   public examples of 3GPP TS 23.038 section 6.1.2.1 packing; the DELIVERs
//   "07916407058099F9..." (sender +46705930301, "TEST") and
//   "07917283010010F5..." (sender type 0xC8, "hellohello") are the public
//   tutorial vectors of 3GPP TS 23.040; "0681678968986811..." and
//   "0001000C912491010110..." are public SMS-SUBMIT examples.
// - Every other DELIVER was made once with python3-gammu 3.2.4 (Debian 12),
//   gammu.EncodePDU(sms, Layout='Deliver') with the number, text, coding,
//   class and user-data header of the row, SMSC +79168999100 and time stamp
//   2024-05-17 13:45:07 (zone 0), and is kept here (and in the tests) as
//   data. Gammu's own
//   decoder was not used for 7-bit texts with extension characters (it
//   miscounts them); the texts are the ones given to its encoder. The
//   DCS 0x10 / 0x18 and TP-MTI 10 rows are gammu rows with that one octet
//   changed by hand.
// - The SUBMIT rows for "+79161234567", 20 digits and "7" were decoded with
//   gammu.DecodePDU(pdu, SMSC=True), which gave back number and text.
namespace SmsSamples {

inline const QByteArray gammuUcs2 =
    "07919761989901f0000b919761214365f70008425071315470001c041f043e0436043004400020043200200437"
    "043e043d043500200035";
inline const QByteArray gammuAlphanumeric =
    "07919761989901f0000dd0cde231687c3a010000425071315470002ac2303bec9eeb403118cc558381e475310800"
    "daa0f09b1468c3cb6f7ca04d0fb42983222001";
inline const QByteArray gammuNational =
    "07919761989901f0000b819861214365f700004250713154700008ee303dfd7687d9";
inline const QByteArray gammuSeptetPart1 =
    "07919761989901f0400b919761214365f700004250713154700010050003420201e061391df4769741";
inline const QByteArray gammuSeptetPart2 =
    "07919761989901f0400b919761214365f70000425071315470000e050003420202c26e32887e7f03";
inline const QByteArray gammuUcs2Ref1234Part1 =
    "07919761989901f0400b919761214365f70008425071315470002106080412340201041f0435044004320430044f"
    "00200447043004410442044c0020";
inline const QByteArray gammuUcs2Ref1234Part2 =
    "07919761989901f0400b919761214365f70008425071315470001f0608041234020204320442043e04400430044f"
    "00200447043004410442044c";
inline const QByteArray gammuUcs2Ref1235Part1 =
    "07919761989901f0400b919761214365f700084250713154700015060804123502010434044004430433043e0435"
    "0020";
inline const QByteArray gammuUcs2Ref1235Part2 =
    "07919761989901f0400b919761214365f700084250713154700019060804123502020441043e043e043104490435"
    "043d04380435";
inline const QByteArray gammuOtherSenderRef1234Part1 =
    "07919761989901f0400b919730550500f000084250713154700013060804123402010447044304360430044f0020";

inline const QDateTime gammuTime(QDate(2024, 5, 17), QTime(13, 45, 7), Qt::OffsetFromUTC, 0);

} // namespace SmsSamples
