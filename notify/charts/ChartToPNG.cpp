/*
 * Draws a chart request as a line chart and encodes it as PNG bytes. lineChart puts one series on
 * a value axis and a date-time axis, and widenFlatRanges widens any axis whose data has a single
 * value. renderPng places the chart in a temporary scene the size of the picture, paints it into a
 * pixmap and saves that as PNG. slotConvert rebuilds the request from its queued arguments,
 * renders it and emits the result, which is empty when encoding failed. documentName turns the
 * sending time into a file name.
 */
#include "notify/charts/ChartToPNG.h"

#include <QBuffer>
#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGraphicsScene>
#include <QLineSeries>
#include <QPainter>
#include <QPixmap>
#include <QValueAxis>

#include <algorithm>

using namespace QtCharts;

namespace {

// Widening for a range of one value: a flat series, or points of one time.
constexpr qreal flatValueMargin = 1;
// One minute either side of a single time.
constexpr qint64 flatTimeMarginMs = 60000;
// The chart's own rounded margin falls outside the picture on every side.
constexpr int hiddenMargin = 10;

// The axis is created without a parent; addAxis hands it to the chart.
QValueAxis *valueAxis(const ChartRequest &request)
{
    auto *axis = new QValueAxis;
    axis->setTickCount(request.tickCountY);
    axis->setLabelFormat(request.axisFormatY);
    axis->setTitleText(request.titleTextY);
    return axis;
}

QDateTimeAxis *timeAxis(const ChartRequest &request)
{
    auto *axis = new QDateTimeAxis;
    // Labels are turned a quarter turn, so a long date-time label takes only its text height along
    // the axis.
    axis->setLabelsAngle(-90);
    axis->setTickCount(request.tickCountX);
    axis->setFormat(request.axisFormatX);
    axis->setTitleText(request.titleTextX);
    return axis;
}

// A range whose ends are equal draws nothing at all, not even the labels.
void widenFlatRanges(const QVector<QPointF> &points, QValueAxis *values, QDateTimeAxis *times)
{
    // Needs at least one point: the dereferences below assume the range is not empty.
    const auto [lowY, highY] =
        std::minmax_element(points.cbegin(), points.cend(),
                            [](const QPointF &a, const QPointF &b) { return a.y() < b.y(); });
    // For example, a flat series at 5 gets the range 4 to 6.
    if (lowY->y() == highY->y())
        values->setRange(lowY->y() - flatValueMargin, lowY->y() + flatValueMargin);
    const auto [lowX, highX] =
        std::minmax_element(points.cbegin(), points.cend(),
                            [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
    if (lowX->x() == highX->x()) {
        // A single time t is shown from t − 60000 ms to t + 60000 ms.
        const qint64 at = qint64(lowX->x());
        times->setRange(QDateTime::fromMSecsSinceEpoch(at - flatTimeMarginMs),
                        QDateTime::fromMSecsSinceEpoch(at + flatTimeMarginMs));
    }
}

QChart *lineChart(const ChartRequest &request)
{
    auto *chart = new QChart;
    auto *series = new QLineSeries;
    series->replace(request.vector);
    chart->addSeries(series);
    chart->legend()->hide();
    QValueAxis *values = valueAxis(request);
    chart->addAxis(values, Qt::AlignLeft);
    QDateTimeAxis *times = timeAxis(request);
    chart->addAxis(times, Qt::AlignBottom);
    series->attachAxis(values);
    series->attachAxis(times);
    // Runs last, on axes already attached to the series, so the widened range is the one that
    // remains set.
    widenFlatRanges(request.vector, values, times);
    // For a width of 720 the chart spans x = −10 to 730, a width of 740, so the rounded border
    // lies outside the picture.
    chart->setGeometry(-hiddenMargin, -hiddenMargin, request.width + 2 * hiddenMargin,
                       request.height + 2 * hiddenMargin);
    return chart;
}

} // namespace

QByteArray ChartToPNG::renderPng(const ChartRequest &request)
{
    // The scene is on the stack, so the chart and everything it owns go away when renderPng
    // returns.
    QGraphicsScene scene;
    // The scene rectangle matches the pixmap, so rendering maps the scene one to one.
    scene.setSceneRect(0, 0, request.width, request.height);
    // The scene owns the chart, and the chart its series and axes.
    scene.addItem(lineChart(request));
    QPixmap pixmap(request.width, request.height);
    {
        // The painter is scoped so that it ends before the pixmap is saved.
        QPainter painter(&pixmap);
        scene.render(&painter, QRectF(), QRectF(), Qt::KeepAspectRatio);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A failed encoding leaves no partial bytes behind: the result is empty.
    if (!pixmap.save(&buffer, "png"))
        png.clear();
    return png;
}

QString ChartToPNG::documentName(const QDateTime &sent)
{
    // For example, "2024-03-03_14-05-09.png".
    return sent.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")) + QStringLiteral(".png");
}

void ChartToPNG::slotConvert(qlonglong id, const QString &name, const QVector<QPointF> &vector,
                             ushort width, ushort height, uchar tickCountX, uchar tickCountY,
                             const QString &titleTextX, const QString &titleTextY,
                             const QString &axisFormatX, const QString &axisFormatY)
{
    // An empty point list emits nothing, unlike an encoding failure.
    if (vector.isEmpty())
        return;
    const QByteArray png = renderPng({id, name, vector, width, height, tickCountX, tickCountY,
                                      titleTextX, titleTextY, axisFormatX, axisFormatY});
    // The chat that asked is told, by an empty result, rather than left
    // waiting.
    if (png.isEmpty())
        qCritical("[ChartToPNG::slotConvert] График %dx%d не удалось сохранить в PNG", width,
                  height);
    // Emitted even when png is empty, so the asking chat always gets an answer.
    emit signalResult(id, name, png);
}
