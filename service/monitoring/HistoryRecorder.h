#pragma once

#include <QByteArray>

class Clock;
class HistoryFiles;
class HistorySettings;

// When a zone's reading grows its ADC or counter history: a zone is recorded
// while the history-recording settings give it a threshold, and a reading is
// appended when it differs from the last record by that threshold or the
// zone's period has passed since the last record.
class HistoryRecorder {
public:
    // A record as appended: its index in the zone's file and its bytes. The
    // bytes are empty when nothing was appended.
    struct Record {
        int index = -1;
        QByteArray bytes;
    };

    HistoryRecorder(Clock &clock, HistoryFiles &files, const HistorySettings &settings);

    bool records(quint16 nSh) const;
    Record appendAdc(quint16 nSh, qint16 value);
    Record appendCounter(quint16 nSh, quint64 counter);

private:
    bool periodPassed(quint16 nSh, quint32 lastTime, qint64 now) const;

    Clock &clock;
    HistoryFiles &files;
    const HistorySettings &settings;
};
