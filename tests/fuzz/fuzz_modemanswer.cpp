// What a modem sends, in any pieces, through the driver's line reader and
// the readers of single answer lines (the SMS refusal's class among them):
// nothing overruns, every line is bounded and clean, and every value read
// stays in its range.
#include "notify/gsm/AtReply.h"
#include "notify/gsm/GsmSMS.h"
#include "notify/gsm/ModemLineReader.h"
#include "notify/gsm/SmsRefusal.h"
#include "tests/fuzz/QuietJournal.h"

#include <cstdint>
#include <cstdlib>

namespace {

void checkLine(const QByteArray &line)
{
    if (line.isEmpty() || line.size() > ModemLineReader::maxLine || line != line.trimmed() ||
        line.contains('\r') || line.contains('\n'))
        abort();
    const AtReply::Final final = AtReply::finalOf(line);
    AtReply::findError({line}, "ERROR:");
    // Only a cause can make a refusal final.
    const SmsRefusal::Kind refusal = SmsRefusal::of(line);
    if (refusal == SmsRefusal::Kind::Final && final != AtReply::Final::CmsError &&
        final != AtReply::Final::CmeError)
        abort();
    QByteArray name;
    QList<QByteArray> fields;
    if (!AtReply::splitReply(line, name, fields))
        return;
    if (!name.startsWith('+') || !name.endsWith(':'))
        abort();
    const int level = AtReply::levelOf(fields);
    const int registration = AtReply::registrationOf(fields);
    if (level < 0 || level > 100 || registration < -1 || registration > 5 ||
        AtReply::storageIndexOf(fields) < -1)
        abort();
    AtReply::operatorOf(fields);
    QString text;
    GsmSMS::decodeUssd(fields, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    // The first byte chooses the size of the pieces the rest arrives in.
    const int step = size > 0 ? 1 + data[0] % 32 : 1;
    ModemLineReader reader;
    int items = 0;
    for (int at = 0; at < bytes.size(); at += step) {
        for (const ModemLineReader::Item &item : reader.feed(bytes.mid(at, step))) {
            ++items;
            if (item.kind == ModemLineReader::Item::Kind::Line)
                checkLine(item.text);
        }
    }
    // At most one line or prompt per byte.
    if (items > bytes.size())
        abort();
    return 0;
}
