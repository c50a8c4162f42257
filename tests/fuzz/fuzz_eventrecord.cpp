// Event records from a hostile panel, answered to the link's record read
// with any number of registers up to the record length it asked for, under
// old and new firmware. Whatever the registers: a record with a code is
// reported once, with that code, and acknowledged with its own number at
// once; one without a code or shorter than asked is neither reported nor
// acknowledged, and is read again after the filler reads.
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/QuietJournal.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr quint16 firmwares[] = {132, 133, 201};
constexpr int eventRecord = 46264;

bool recordReadPending(const FakePanelLink &link)
{
    return !link.pending.isEmpty() && !link.pending.first().write &&
           link.pending.first().unit.startAddress() == eventRecord;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput::setUp();
    FuzzInput in(data, size);
    const int length = 2 + in.byte() % 124;
    const quint16 firmware = firmwares[in.byte() % 3];
    C2000PPProbe pp;
    pp.configure({{3, 0, 1, 1}, {4, 3, 1, 6}, {5, 3, 2, 4}}, {1, 2}, {1, 2});
    pp.lastHour = in.byte();
    pp.clockWritable = in.byte() & 1;
    FakePanelLink link(pp);
    link.model.firmware = firmware;
    link.model.counts = {8, 40, 4, 0, 0, 0, quint16(2 * length)};
    link.identify();
    int reported = 0;
    EventC2000PP event;
    QObject::connect(&pp, &C2000PP::eventReceived, &pp, [&](const EventC2000PP &e) {
        ++reported;
        event = e;
    });
    link.model.events = {{1, 24}};
    for (int i = 0; i < 100 && !recordReadPending(link); ++i)
        link.step();
    if (!recordReadPending(link) || int(link.pending.first().unit.valueCount()) != length)
        abort();

    const QVector<quint16> record = in.words(in.byte(), length);
    link.reply(record);
    const bool usable = record.size() >= length && (record.at(1) & 0xFF) != 0;
    const QString next = link.pending.isEmpty() ? QString() : link.pending.first().text();
    if (usable) {
        if (reported != 1 || event.code != (record.at(1) & 0xFF) ||
            next != QStringLiteral("wh46163=%1").arg(record.at(0)) ||
            (event.flags & EventC2000PP::flagStoredBeforeLink))
            abort();
    } else if (reported != 0 || next != QStringLiteral("rh46152x2")) {
        abort();
    }
    if (link.maxInFlight != 1)
        abort();
    return 0;
}
