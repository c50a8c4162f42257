// A hostile panel answering every request of the link as it likes: any
// values, up to as many as asked for, for every register the link reads
// (identification, counts, states, readings, relays, events, the clock,
// configuration pages), exceptions, failures, lost links, with the timers,
// the link's clock and commands coming in between. Whatever it does, the
// link never has two requests in flight, asks an unidentified panel nothing
// but its identity, and keeps its counts sane.
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/QuietJournal.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int maxSteps = 3000;

QVector<quint16> readAnswer(FuzzInput &in, const FakePanelLink::Request &request)
{
    QVector<quint16> values = in.words(in.byte(), int(request.unit.valueCount()));
    const auto type = request.unit.registerType();
    if (type == QModbusDataUnit::Coils || type == QModbusDataUnit::DiscreteInputs) {
        for (quint16 &value : values)
            value &= 1;
    }
    return values;
}

void answer(FuzzInput &in, FakePanelLink &link)
{
    const FakePanelLink::Request request = link.pending.first();
    switch (in.byte() % 8) {
    case 0:
        link.exception(in.byte());
        break;
    case 1:
        link.fail(in.byte() & 1 ? QModbusDevice::TimeoutError : QModbusDevice::ReplyAbortedError);
        break;
    default:
        link.reply(request.write ? request.unit.values() : readAnswer(in, request));
        break;
    }
}

void disturb(FuzzInput &in, C2000PPProbe &pp, FakePanelLink &link)
{
    const quint8 what = in.byte();
    switch (what % 10) {
    case 0:
        pp.secondTick();
        break;
    case 1:
        pp.hourTick();
        break;
    case 2:
        pp.testClock.advance(100 * in.byte());
        pp.elapsedMs = 10 * in.byte();
        break;
    case 3:
        pp.controlSh(in.word() % 600, in.byte());
        break;
    case 4:
        pp.controlPart(in.byte(), in.byte());
        break;
    case 5:
        pp.controlRelay(in.byte(), in.byte() & 1);
        break;
    case 6:
        pp.readConfiguration(in.byte() & 1);
        break;
    case 7:
        link.dropLink();
        link.connectLink();
        break;
    default:
        pp.minuteTick();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput::setUp();
    FuzzInput in(data, size);
    C2000PPProbe pp;
    QList<ZoneSpec> zones;
    for (quint16 z = 1; z <= 24; ++z)
        zones.append({z, quint8(z / 8), quint8(1 + z % 3), quint8(z % 4 == 0 ? 6 : 4 + z % 5)});
    pp.configure(zones, {1, 2, 3, 200}, {1, 2, 3}, in.byte() & 1);
    FakePanelLink link(pp);
    bool strayRequest = false;
    const auto watch = [&](const QModbusDataUnit &unit) {
        strayRequest = strayRequest || (pp.version == 0 && unit.startAddress() != 46152);
    };
    QObject::connect(&pp, &C2000PP::sendReadRequest, &pp, watch);
    QObject::connect(&pp, &C2000PP::sendWriteRequest, &pp, watch);
    link.connectLink();
    for (int step = 0; step < maxSteps && !in.atEnd(); ++step) {
        if (in.byte() % 4 == 0)
            disturb(in, pp, link);
        else if (!link.pending.isEmpty())
            answer(in, link);
        if (strayRequest || link.pending.size() > 1 || pp.unread < 0 || pp.storedAtLink < -1 ||
            (pp.eventRegs != 0 && (pp.eventRegs < 2 || pp.eventRegs > 125)))
            abort();
    }
    return 0;
}
