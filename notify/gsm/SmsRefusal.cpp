#include "notify/gsm/SmsRefusal.h"

#include "notify/gsm/AtReply.h"

namespace {

using Kind = SmsRefusal::Kind;
using Result = AtReply::Final;

constexpr Result cms = Result::CmsError;
constexpr Result cme = Result::CmeError;
constexpr Kind passes = Kind::Passing;
constexpr Kind ends = Kind::Final;

// A code range and, for modems that spell their errors out, a text that
// such a refusal contains (matched regardless of case; the longest match
// wins, so "unknown subscriber" is not taken for "unknown").
struct Row {
    Result code;
    int first;
    int last;
    const char *text;
    Kind kind;
};

// clang-format off
constexpr Row rows[] = {
    // RP-causes (TS 24.011 E.2). Any other below 128 counts as 41.
    {cms,   1,   1, "unassigned",                          ends},
    {cms,   8,   8, "operator determined barring",         ends},
    {cms,  10,  10, "call barred",                         ends},
    {cms,  21,  21, "short message transfer rejected",     ends},
    {cms,  27,  27, "destination out of order",            passes},
    // The sender unknown to the visited network: registration mends it.
    {cms,  28,  28, "unidentified subscriber",             passes},
    {cms,  29,  29, "facility rejected",                   ends},
    {cms,  30,  30, "unknown subscriber",                  ends},
    {cms,  38,  38, "network out of order",                passes},
    {cms,  41,  41, "temporary failure",                   passes},
    {cms,  42,  42, "congestion",                          passes},
    {cms,  47,  47, "resources unavailable",               passes},
    {cms,  50,  50, "facility not subscribed",             ends},
    {cms,  69,  69, "facility not implemented",            ends},
    {cms,  81,  81, "invalid short message transfer",      passes},
    {cms,  95,  95, "semantically incorrect message",      ends},
    {cms,  96,  96, "invalid mandatory information",       ends},
    {cms,  97,  97, "message type non-existent",           ends},
    {cms,  98,  98, "not compatible with short message",   passes},
    {cms,  99,  99, "information element non-existent",    ends},
    {cms, 111, 111, "protocol error",                      passes},
    {cms, 127, 127, "interworking",                        passes},
    // TP-FCS (TS 23.040 9.2.3.22): the TP-PID, the coding, the command or
    // the TPDU itself refused.
    {cms, 128, 191, nullptr,                               ends},
    {cms, 192, 192, "SC busy",                             passes},
    {cms, 193, 193, "no SC subscription",                  ends},
    {cms, 194, 194, "SC system failure",                   passes},
    {cms, 195, 195, "invalid SME address",                 ends},
    {cms, 195, 195, "invalid destination",                 ends},
    {cms, 196, 196, "destination SME barred",              ends},
    {cms, 197, 197, "duplicate",                           ends},
    {cms, 198, 199, "TP-VP",                               ends},
    {cms, 212, 212, "toolkit busy",                        passes},
    // TS 27.005 3.2.5.
    {cms, 300, 300, "ME failure",                          passes},
    {cms, 301, 301, "SMS service of ME reserved",          passes},
    {cms, 302, 302, "operation not allowed",               passes},
    {cms, 303, 303, "operation not supported",             ends},
    {cms, 304, 304, "invalid PDU",                         ends},
    {cms, 305, 305, "invalid text mode",                   ends},
    {cms, 310, 318, "SIM",                                 passes},
    {cms, 320, 322, "memory",                              passes},
    {cms, 330, 330, "SMSC address unknown",                passes},
    {cms, 331, 331, "no network service",                  passes},
    {cms, 332, 332, "network timeout",                     passes},
    {cms, 500, 500, "unknown error",                       passes},
    // TS 27.007 9.2.
    {cme,   0,   0, "phone failure",                       passes},
    {cme,   3,   3, "operation not allowed",               passes},
    {cme,   4,   4, "operation not supported",             ends},
    {cme,  10,  18, "SIM",                                 passes},
    {cme,  20,  23, "memory",                              passes},
    {cme,  24,  24, "text string too long",                ends},
    {cme,  25,  25, "invalid characters in text",          ends},
    {cme,  26,  26, "dial string too long",                ends},
    {cme,  27,  27, "invalid characters in dial",          ends},
    {cme,  30,  32, "network",                             passes},
    {cme,  50,  50, "incorrect parameters",                ends},
    {cme, 100, 100, "unknown",                             passes},
};
// clang-format on

Kind ofCode(Result code, int number)
{
    for (const Row &row : rows) {
        if (row.code == code && number >= row.first && number <= row.last)
            return row.kind;
    }
    return passes;
}

Kind ofText(const QByteArray &text)
{
    const QByteArray lower = text.toLower();
    Kind kind = passes;
    int longest = 0;
    for (const Row &row : rows) {
        if (!row.text)
            continue;
        const QByteArray key = QByteArray(row.text).toLower();
        if (key.size() > longest && lower.contains(key)) {
            longest = key.size();
            kind = row.kind;
        }
    }
    return kind;
}

} // namespace

SmsRefusal::Kind SmsRefusal::of(const QByteArray &finalLine)
{
    const Result code = AtReply::finalOf(finalLine);
    if (code != cms && code != cme)
        return passes;
    const QByteArray cause = finalLine.mid(finalLine.indexOf(':') + 1).simplified();
    bool number = false;
    const int value = cause.toInt(&number);
    return number ? ofCode(code, value) : ofText(cause);
}
