#include "service/monitoring/HistoryRecorder.h"

#include "core/Clock.h"
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"
#include "panel/model/HistoryFiles.h"
#include "settings/HistorySettings.h"

namespace {

HistoryRecorder::Record appendRecord(SimpleFileDB &file, const QByteArray &bytes)
{
    const int index = file.append(bytes);
    if (index < 0)
        return {};
    return {index, bytes};
}

} // namespace

HistoryRecorder::HistoryRecorder(Clock &clock, HistoryFiles &files, const HistorySettings &settings)
    : clock(clock), files(files), settings(settings)
{
}

bool HistoryRecorder::records(quint16 nSh) const
{
    return settings.thresholds.contains(nSh);
}

// A last record stamped after now (the clock was set back) holds further
// records back until the clock has passed it.
bool HistoryRecorder::periodPassed(quint16 nSh, quint32 lastTime, qint64 now) const
{
    const qint64 period = qint64(settings.periods.value(nSh)) * 60;
    return now - qint64(lastTime) >= period;
}

HistoryRecorder::Record HistoryRecorder::appendAdc(quint16 nSh, qint16 value)
{
    const qint64 now = clock.now().toSecsSinceEpoch();
    SimpleFileDB *file = files.adcFile(nSh, true);
    if (file == nullptr)
        return {};
    if (file->count > 0) {
        AdcC2000PP last;
        last.fromByteArray(file->record(file->count - 1));
        // The threshold counts hundredths of the converted value, a raw unit
        // is 1/256 of it: change >= threshold × 2.56, in whole numbers.
        const qint64 change = qAbs(int(value) - int(last.adc));
        const qint64 threshold = settings.thresholds.value(nSh);
        if (change * 100 < threshold * 256 && !periodPassed(nSh, last.time, now))
            return {};
    }
    AdcC2000PP record;
    record.time = quint32(now);
    record.adc = value;
    return appendRecord(*file, record.toByteArray());
}

// The file keeps the low 32 bits, so the change is measured on them: a
// counter past 2^32 would otherwise differ from its stored value at every
// reading and grow the history without end. A value below the stored one
// wraps to a huge change and is recorded at once.
HistoryRecorder::Record HistoryRecorder::appendCounter(quint16 nSh, quint64 counter)
{
    const qint64 now = clock.now().toSecsSinceEpoch();
    SimpleFileDB *file = files.counterFile(nSh, true);
    if (file == nullptr)
        return {};
    if (file->count > 0) {
        CounterC2000PP last;
        last.fromByteArray(file->record(file->count - 1));
        const quint64 change = quint64(quint32(counter)) - last.counter;
        const quint64 threshold = settings.thresholds.value(nSh);
        if (change < threshold && !periodPassed(nSh, last.time, now))
            return {};
    }
    CounterC2000PP record;
    record.time = quint32(now);
    record.counter = counter;
    return appendRecord(*file, record.toByteArray());
}
