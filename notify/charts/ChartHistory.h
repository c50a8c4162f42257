#pragma once

#include "notify/charts/ChartRequest.h"

#include <QtGlobal>

#include <optional>

class ConfigC2000PP;
class HistoryFiles;

// Turns the newest part of a zone's ADC or counter history into a chart
// request: the points of the time window, a picture that grows with their
// number, and the axis texts. Runs in the worker thread, beside the files.
class ChartHistory {
public:
    // A chart reads no more records than this, newest first.
    static constexpr int maxRecords = 9999;

    // Nothing when there is nothing to draw: a zone outside the panel
    // configuration, no history file, or fewer than two records newer than
    // `now` (seconds since the epoch) minus `hours`. A missing file is not
    // created.
    static std::optional<ChartRequest> collect(HistoryFiles &files, const ConfigC2000PP &config,
                                               qint64 chat, quint16 zone, quint16 hours,
                                               qint64 now);

private:
    static void sizeFor(ChartRequest &request);
    static void timeAxisFor(ChartRequest &request);
};
