/*
 * Builds a chart request from the newest part of one zone's history file. collect chooses the
 * counter or the ADC file from the zone's selector byte. windowPoints walks that file from the
 * newest record backwards, at most maxRecords of them, and returns the points oldest first with x
 * in milliseconds. sizeFor then picks the picture size and tick counts from the number of points,
 * and timeAxisFor picks the time-axis texts. Fewer than two points give no request at all.
 */
#include "notify/charts/ChartHistory.h"

#include "panel/model/AdcC2000PP.h"
#include "panel/model/AdcConversion.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/CounterC2000PP.h"
#include "panel/model/HistoryFiles.h"

#include <QDateTime>

#include <algorithm>

namespace {

// Times of 24 bits or less were stamped before the panel's clock was set.
constexpr quint32 unsetTime = 16777215;

// One row of the size table. A chart with at least minPoints points takes this row's picture size
// and tick counts.
struct ChartSize {
    int minPoints;
    ushort width;
    ushort height;
    uchar tickCountX;
    uchar tickCountY;
};

// Largest first: the first row whose minimum the point count reaches.
constexpr ChartSize chartSizes[] = {
    {1000, 1920, 1080, 37, 21}, {800, 1600, 900, 31, 17}, {600, 1280, 720, 25, 15},
    {300, 1024, 576, 21, 11},   {0, 720, 576, 15, 11},
};

// The window's records, oldest first; reading goes backwards from the newest
// and ends at the first record of the window's start or older.
template <typename Record, typename Value>
QVector<QPointF> windowPoints(SimpleFileDB &file, qint64 start, Value value)
{
    QVector<QPointF> points;
    // The lowest index read. With 12000 records it is 2001, so the walk reads indexes 11999 down
    // to 2001, which is 9999 records; with 50 records it is 0.
    const int oldest = file.count - std::min(file.count, ChartHistory::maxRecords);
    for (int index = file.count - 1; index >= oldest; --index) {
        Record record;
        record.fromByteArray(file.record(index));
        // A record stamped before the clock was set is skipped, and the walk goes on to older
        // records.
        if (record.time <= unsetTime)
            continue;
        // The first record at or before the window's start is left out and ends the walk.
        if (record.time <= start)
            break;
        // Record times are in seconds; the chart's time axis takes milliseconds.
        points.append(QPointF(qreal(record.time) * 1000, value(record)));
    }
    // The walk went newest first, but the points must rise in time.
    std::reverse(points.begin(), points.end());
    return points;
}

bool oneLocalDate(const QVector<QPointF> &points)
{
    // The local date of the first point; every other point is compared with it.
    const QDate first = QDateTime::fromMSecsSinceEpoch(qint64(points.first().x())).date();
    return std::all_of(points.cbegin(), points.cend(), [&first](const QPointF &point) {
        return QDateTime::fromMSecsSinceEpoch(qint64(point.x())).date() == first;
    });
}

} // namespace

// A counter zone, and a measuring zone whose selector byte is 0, are charted
// from their counter history; every other zone from its ADC history.
std::optional<ChartRequest> ChartHistory::collect(HistoryFiles &files, const ConfigC2000PP &config,
                                                  qint64 chat, quint16 zone, quint16 hours,
                                                  qint64 now)
{
    const int selector = config.getShNum(zone);
    if (selector < 0)
        return std::nullopt;
    // Counter history is used when the zone is listed in shType7List or its selector is 0.
    const bool counter = config.shType7List.contains(zone) || selector == 0;
    SimpleFileDB *file = counter ? files.counterFile(zone, false) : files.adcFile(zone, false);
    if (file == nullptr)
        return std::nullopt;
    // For example, now = 1700000000 and hours = 24 give start = 1699913600.
    const qint64 start = now - qint64(hours) * 3600;
    ChartRequest request;
    if (counter) {
        request.vector = windowPoints<CounterC2000PP>(
            *file, start, [](const CounterC2000PP &record) { return qreal(record.counter); });
        request.titleTextY = QStringLiteral("Счётчик");
    } else {
        request.vector =
            windowPoints<AdcC2000PP>(*file, start, [selector](const AdcC2000PP &record) {
                return AdcConversion::convertAdc(quint8(selector), record.adc);
            });
        request.titleTextY = QStringLiteral("АЦП");
    }
    // A line needs two points, so a single point draws no chart.
    if (request.vector.size() <= 1)
        return std::nullopt;
    request.id = chat;
    // Descriptions are indexed from zero and zones from one.
    request.name = config.shDescriptions.value(zone - 1);
    request.axisFormatY = QStringLiteral("%.2f");
    sizeFor(request);
    timeAxisFor(request);
    return request;
}

void ChartHistory::sizeFor(ChartRequest &request)
{
    const int n = request.vector.size();
    // The last row's minimum is 0, so a row is always found. For example, 700 points miss the 1000
    // and 800 rows and take the 600 row: 1280×720 with 25 and 15 ticks.
    const ChartSize &size = *std::find_if(std::begin(chartSizes), std::end(chartSizes),
                                          [n](const ChartSize &row) { return n >= row.minPoints; });
    request.width = size.width;
    request.height = size.height;
    request.tickCountX = size.tickCountX;
    request.tickCountY = size.tickCountY;
}

void ChartHistory::timeAxisFor(ChartRequest &request)
{
    // Points of one day need only the time; points that span days also show the date.
    if (oneLocalDate(request.vector)) {
        request.titleTextX = QStringLiteral("Время");
        request.axisFormatX = QStringLiteral("hh:mm");
    } else {
        request.titleTextX = QStringLiteral("Дата; время");
        request.axisFormatX = QStringLiteral("dd.MM; hh:mm");
    }
}
