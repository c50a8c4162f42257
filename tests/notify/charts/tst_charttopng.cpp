#include "notify/charts/ChartToPNG.h"

#include <QChart>
#include <QLineSeries>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <mutex>

using namespace QtCharts;

// Qt's offscreen platform never frees its screens; the leak checker's
// suppression of them needs whole allocation stacks, which the fast unwinder
// cannot take through Qt's libraries.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace {

constexpr int waitMs = 15000;
constexpr qint64 hourMs = 3600 * 1000;
// Dark enough to be text, not grid or axis lines.
constexpr int darkGray = 100;

struct Result {
    qlonglong id;
    QString description;
    QByteArray data;
    QThread *thread;
};

// What the chart library draws a first series in by default.
QColor seriesColour()
{
    QChart chart;
    auto *series = new QLineSeries;
    chart.addSeries(series);
    return series->pen().color();
}

bool isSeries(QRgb pixel, const QColor &colour)
{
    constexpr int tolerance = 40;
    return qAbs(qRed(pixel) - colour.red()) <= tolerance &&
           qAbs(qGreen(pixel) - colour.green()) <= tolerance &&
           qAbs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Where the series lies, and its pixels per column.
struct Trace {
    QRect box;
    QVector<int> columns;
    int pixels = 0;
};

Trace traceOf(const QImage &image)
{
    const QColor colour = seriesColour();
    Trace trace;
    trace.columns.resize(image.width());
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!isSeries(image.pixel(x, y), colour))
                continue;
            ++trace.columns[x];
            ++trace.pixels;
            trace.box |= QRect(x, y, 1, 1);
        }
    }
    return trace;
}

// The mean row of the series' pixels in a column, -1 when there are none.
int seriesRow(const QImage &image, int x)
{
    const QColor colour = seriesColour();
    int sum = 0;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        if (isSeries(image.pixel(x, y), colour)) {
            sum += y;
            ++count;
        }
    }
    return count == 0 ? -1 : sum / count;
}

int darkPixels(const QImage &image, const QRect &area)
{
    int dark = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            dark += qGray(image.pixel(x, y)) < darkGray ? 1 : 0;
    }
    return dark;
}

QSize pngHeaderSize(const QByteArray &png)
{
    const auto word = [&png](int at) {
        return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(png.constData() + at));
    };
    return QSize(int(word(16)), int(word(20)));
}

ChartRequest request(const QVector<QPointF> &points, const QString &format = "hh:mm")
{
    return {42, "Зона 4", points, 720, 576, 15, 11, "Время", "АЦП", format, QStringLiteral("%.2f")};
}

// Unevenly spaced over 23 hours, with a jump from 0 to 10 at 2.01 hours.
QVector<QPointF> stepPoints(qint64 spanMs)
{
    const qint64 start = QDateTime(QDate(2024, 3, 3), QTime(0, 30)).toMSecsSinceEpoch();
    const QVector<qreal> hours{0, 1, 2, 2.01, 5, 10, 23};
    QVector<QPointF> points;
    for (qreal h : hours)
        points.append({qreal(start + qint64(h * spanMs / 23)), h < 2.005 ? 0.0 : 10.0});
    return points;
}

} // namespace

// The worker thread's side of a chart: the signal that carries a request.
class ChartRequester : public QObject {
    Q_OBJECT
signals:
    void signalConvert(qlonglong id, QString name, QVector<QPointF> vector, ushort width,
                       ushort height, uchar tickCountX, uchar tickCountY, QString titleTextX,
                       QString titleTextY, QString axisFormatX, QString axisFormatY);
};

class tst_ChartToPNG : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void pictureShowsTheData_data();
    void pictureShowsTheData();
    void flatSeriesStillDrawn_data();
    void flatSeriesStillDrawn();
    void timeFormatShapesTheAxis();
    void emptyRequestDrawsNothing();
    void unencodablePictureHandedBackEmpty();
    void drawnInMainThreadAndReturned();
    void documentNamedBySendingTime();
};

void tst_ChartToPNG::initTestCase()
{
    qRegisterMetaType<QVector<QPointF>>("QVector<QPointF>");
}

void tst_ChartToPNG::pictureShowsTheData_data()
{
    QTest::addColumn<qint64>("spanMs");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QSize>("size");

    QTest::newRow("ADC over a day") << 23 * hourMs << QStringLiteral("hh:mm") << QSize(720, 576);
    QTest::newRow("counter over a week, large")
        << 7 * 23 * hourMs << QStringLiteral("dd.MM; hh:mm") << QSize(1920, 1080);
}

void tst_ChartToPNG::pictureShowsTheData()
{
    QFETCH(qint64, spanMs);
    QFETCH(QString, format);
    QFETCH(QSize, size);

    ChartRequest chart = request(stepPoints(spanMs), format);
    chart.width = ushort(size.width());
    chart.height = ushort(size.height());
    const QByteArray png = ChartToPNG::renderPng(chart);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(pngHeaderSize(png), size);
    const QImage image = QImage::fromData(png, "PNG");
    QCOMPARE(image.size(), size);

    // The chart covers the picture to its corners.
    for (const QPoint &corner :
         {QPoint(0, 0), QPoint(size.width() - 1, 0), QPoint(0, size.height() - 1),
          QPoint(size.width() - 1, size.height() - 1)})
        QCOMPARE(QColor(image.pixel(corner)), QColor(Qt::white));

    // The jump lies where its time says, not where its index would put it
    // (3 of 6).
    const Trace trace = traceOf(image);
    QVERIFY2(trace.pixels > 500, qPrintable(QString::number(trace.pixels)));
    const int jump = int(std::max_element(trace.columns.cbegin(), trace.columns.cend()) -
                         trace.columns.cbegin());
    QVERIFY(trace.columns.at(jump) > trace.box.height() / 2);
    const qreal at = qreal(jump - trace.box.left()) / trace.box.width();
    QVERIFY2(qAbs(at - 2.01 / 23) < 0.01, qPrintable(QString::number(at)));
    // Low values at the bottom, high values at the top.
    const int tenth = trace.box.height() / 10;
    QVERIFY(seriesRow(image, trace.box.left() + 2) > trace.box.bottom() - tenth);
    QVERIFY(seriesRow(image, trace.box.right() - 2) < trace.box.top() + tenth);

    // Labels and titles are drawn: left of the plot and below it.
    const QRect leftBand(0, trace.box.top(), trace.box.left() - 5, trace.box.height());
    const QRect bottomBand(trace.box.left(), trace.box.bottom() + 5, trace.box.width(),
                           size.height() - trace.box.bottom() - 6);
    QVERIFY2(darkPixels(image, leftBand) > 300,
             qPrintable(QString::number(darkPixels(image, leftBand))));
    QVERIFY2(darkPixels(image, bottomBand) > 300,
             qPrintable(QString::number(darkPixels(image, bottomBand))));
}

void tst_ChartToPNG::flatSeriesStillDrawn_data()
{
    QTest::addColumn<QVector<QPointF>>("points");
    // Two equal points make no line to see, but the axes must still show.
    QTest::addColumn<bool>("line");

    const qreal t = qreal(QDateTime(QDate(2024, 3, 3), QTime(12, 0)).toMSecsSinceEpoch());
    QTest::newRow("all values equal")
        << QVector<QPointF>{{t, 5}, {t + hourMs, 5}, {t + 2 * hourMs, 5}} << true;
    QTest::newRow("all times equal") << QVector<QPointF>{{t, 1}, {t, 2}, {t, 3}} << true;
    QTest::newRow("one point twice") << QVector<QPointF>{{t, 7}, {t, 7}} << false;
}

void tst_ChartToPNG::flatSeriesStillDrawn()
{
    QFETCH(QVector<QPointF>, points);
    QFETCH(bool, line);

    const QImage image = QImage::fromData(ChartToPNG::renderPng(request(points)), "PNG");
    QCOMPARE(image.size(), QSize(720, 576));
    if (line)
        QVERIFY2(traceOf(image).pixels > 300, qPrintable(QString::number(traceOf(image).pixels)));
    // The value axis keeps its labels and title left of the plot, the time
    // axis its labels below it.
    const QRect leftBand(0, 0, 100, 576);
    const QRect bottomBand(100, 450, 620, 126);
    QVERIFY2(darkPixels(image, leftBand) > 300,
             qPrintable(QString::number(darkPixels(image, leftBand))));
    QVERIFY2(darkPixels(image, bottomBand) > 300,
             qPrintable(QString::number(darkPixels(image, bottomBand))));
}

// Longer time labels, turned upright, take more room below the plot.
void tst_ChartToPNG::timeFormatShapesTheAxis()
{
    const QVector<QPointF> points = stepPoints(23 * hourMs);
    const QImage times = QImage::fromData(ChartToPNG::renderPng(request(points, "hh:mm")), "PNG");
    const QImage dates =
        QImage::fromData(ChartToPNG::renderPng(request(points, "dd.MM; hh:mm")), "PNG");
    const int timesBottom = traceOf(times).box.bottom();
    const int datesBottom = traceOf(dates).box.bottom();
    QVERIFY2(timesBottom - datesBottom > 20,
             qPrintable(QStringLiteral("%1 %2").arg(timesBottom).arg(datesBottom)));
}

void tst_ChartToPNG::emptyRequestDrawsNothing()
{
    ChartToPNG chart;
    QSignalSpy results(&chart, &ChartToPNG::signalResult);
    chart.slotConvert(1, "Зона", {}, 720, 576, 15, 11, "Время", "АЦП", "hh:mm", "%.2f");
    QCOMPARE(results.count(), 0);
}

// The chat that asked is answered even when the picture cannot be had.
void tst_ChartToPNG::unencodablePictureHandedBackEmpty()
{
    ChartToPNG chart;
    QSignalSpy results(&chart, &ChartToPNG::signalResult);
    chart.slotConvert(7, "Зона", stepPoints(23 * hourMs), 0, 0, 15, 11, "Время", "АЦП", "hh:mm",
                      "%.2f");
    QCOMPARE(results.count(), 1);
    QCOMPARE(results.first().at(0).toLongLong(), 7);
    QCOMPARE(results.first().at(1).toString(), QString("Зона"));
    QVERIFY(results.first().at(2).toByteArray().isEmpty());
}

// Requests come from the worker thread, are drawn in the main thread and
// their results go back queued, each with its own chat and caption.
void tst_ChartToPNG::drawnInMainThreadAndReturned()
{
    class Worker : public QObject {
    public:
        std::mutex lock;
        QVector<Result> results;
    };

    ChartToPNG chart;
    QThread workerThread;
    Worker worker;
    ChartRequester requester;
    worker.moveToThread(&workerThread);
    requester.moveToThread(&workerThread);
    connect(&requester, &ChartRequester::signalConvert, &chart, &ChartToPNG::slotConvert);
    std::mutex drawLock;
    QVector<QThread *> drawnIn;
    connect(&chart, &ChartToPNG::signalResult, &chart, [&] {
        std::lock_guard<std::mutex> guard(drawLock);
        drawnIn.append(QThread::currentThread());
    });
    connect(&chart, &ChartToPNG::signalResult, &worker,
            [&worker](qlonglong id, const QString &description, const QByteArray &data) {
                std::lock_guard<std::mutex> guard(worker.lock);
                worker.results.append({id, description, data, QThread::currentThread()});
            });
    workerThread.start();
    const QVector<QPointF> points = stepPoints(23 * hourMs);
    QMetaObject::invokeMethod(&requester, [&requester, points] {
        emit requester.signalConvert(7, "Зона 7", points, 720, 576, 15, 11, "Время", "АЦП", "hh:mm",
                                     "%.2f");
        emit requester.signalConvert(-100123, QString(), points, 1024, 576, 21, 11, "Время",
                                     "Счётчик", "hh:mm", "%.2f");
    });
    const auto resultCount = [&worker] {
        std::lock_guard<std::mutex> guard(worker.lock);
        return worker.results.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(resultCount(), 2, waitMs);
    workerThread.quit();
    QVERIFY(workerThread.wait(waitMs));

    QCOMPARE(drawnIn, (QVector<QThread *>{QThread::currentThread(), QThread::currentThread()}));
    QCOMPARE(worker.results.at(0).id, qlonglong(7));
    QCOMPARE(worker.results.at(0).description, QStringLiteral("Зона 7"));
    QCOMPARE(QImage::fromData(worker.results.at(0).data, "PNG").size(), QSize(720, 576));
    QCOMPARE(worker.results.at(1).id, qlonglong(-100123));
    QVERIFY(worker.results.at(1).description.isEmpty());
    QCOMPARE(QImage::fromData(worker.results.at(1).data, "PNG").size(), QSize(1024, 576));
    for (const Result &result : qAsConst(worker.results))
        QCOMPARE(result.thread, &workerThread);
}

void tst_ChartToPNG::documentNamedBySendingTime()
{
    QCOMPARE(ChartToPNG::documentName(QDateTime(QDate(2024, 3, 3), QTime(14, 5, 9))),
             QStringLiteral("2024-03-03_14-05-09.png"));
}

QTEST_MAIN(tst_ChartToPNG)
#include "tst_charttopng.moc"
