#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "notify/charts/ChartHistory.h"
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"
#include "panel/model/HistoryFiles.h"
#include "tools/fixtures/FixtureImage.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The fixture panel's zones: 4 measures with selector 1 (signed), 13 with
// selector 6 (unsigned), 5 is a counter, 20 has selector 0.
constexpr quint16 adcZone = 4;
constexpr quint16 counterZone = 5;
constexpr qint64 chat = -1001234567890;
constexpr quint32 hour = 3600;
// A raw ADC value whose high byte is 0xFF: -1 read signed, 255 unsigned.
constexpr qint16 rawHighFF = qint16(0xFF00);
constexpr quint32 unsetTime = 16777215;

struct Sample {
    quint32 time;
    qint64 value;
};

void setValue(AdcC2000PP &record, qint64 value)
{
    record.adc = qint16(value);
}

void setValue(CounterC2000PP &record, qint64 value)
{
    record.counter = quint64(value);
}

template <typename Record> void appendSamples(SimpleFileDB *file, const QVector<Sample> &samples)
{
    QVERIFY(file != nullptr);
    for (const Sample &sample : samples) {
        Record record;
        record.time = sample.time;
        setValue(record, sample.value);
        QVERIFY(file->append(record.toByteArray()) >= 0);
    }
}

QString adcPath(quint16 zone)
{
    return baseDir() + QString::fromLatin1(Paths::adcHistory).arg(zone, 3, 10, QLatin1Char('0'));
}

} // namespace

Q_DECLARE_METATYPE(QVector<Sample>)

class tst_ChartHistory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void windowReadNewestFirst();
    void historyByZone_data();
    void historyByZone();
    void nothingToDraw_data();
    void nothingToDraw();
    void sizeByPointCount_data();
    void sizeByPointCount();
    void timeAxisByDates_data();
    void timeAxisByDates();

private:
    void writeAdc(quint16 zone, const QVector<Sample> &samples);
    void writeCounter(quint16 zone, const QVector<Sample> &samples);
    std::optional<ChartRequest> collect(quint16 zone, quint16 hours = 24);

    ConfigC2000PP config;
    QTemporaryDir dir;
    std::unique_ptr<HistoryFiles> files;
    // A fixed "now": 2024-03-03 23:00 local time.
    qint64 now = 0;
};

void tst_ChartHistory::initTestCase()
{
    QVERIFY(dir.isValid());
    config = FixtureImage().config();
    QVector<QString> zones(ConfigC2000PP::zoneCount);
    zones[adcZone - 1] = QStringLiteral("Датчик температуры");
    config.setDescriptions(zones, {}, {}, {});
    now = QDateTime(QDate(2024, 3, 3), QTime(23, 0)).toSecsSinceEpoch();
}

void tst_ChartHistory::init()
{
    files.reset();
    QDir(dir.path()).removeRecursively();
    QVERIFY(QDir().mkpath(dir.path() + "/ADC"));
    AppGlobals::setBaseDir(dir.path());
    files = std::make_unique<HistoryFiles>();
}

void tst_ChartHistory::writeAdc(quint16 zone, const QVector<Sample> &samples)
{
    appendSamples<AdcC2000PP>(files->adcFile(zone, true), samples);
}

void tst_ChartHistory::writeCounter(quint16 zone, const QVector<Sample> &samples)
{
    appendSamples<CounterC2000PP>(files->counterFile(zone, true), samples);
}

std::optional<ChartRequest> tst_ChartHistory::collect(quint16 zone, quint16 hours)
{
    // A reader of its own, as the bot's request would open the files.
    HistoryFiles reader;
    return ChartHistory::collect(reader, config, chat, zone, hours, now);
}

// Reading goes from the newest record back to the first one at or before
// the window's start; unset times on the way are skipped.
void tst_ChartHistory::windowReadNewestFirst()
{
    const quint32 t = quint32(now);
    writeAdc(adcZone, {{t - 2 * hour, 0x0700},
                       {t - 24 * hour, 0x0700},
                       {t - 20 * hour, 0x0100},
                       {0, 0x0500},
                       {t - 10 * hour, rawHighFF},
                       {unsetTime, 0x0500},
                       {t - hour, 0x0180}});
    const std::optional<ChartRequest> request = collect(adcZone);
    QVERIFY(request);
    const QVector<QPointF> expected{
        {(t - 20 * hour) * 1000.0, 1}, {(t - 10 * hour) * 1000.0, -1}, {(t - hour) * 1000.0, 1.5}};
    QCOMPARE(request->vector, expected);
    QCOMPARE(request->id, chat);
    QCOMPARE(request->name, QStringLiteral("Датчик температуры"));
    QCOMPARE(request->titleTextY, QStringLiteral("АЦП"));
    QCOMPARE(request->axisFormatY, QStringLiteral("%.2f"));
}

void tst_ChartHistory::historyByZone_data()
{
    QTest::addColumn<quint16>("zone");
    QTest::addColumn<QString>("titleY");
    QTest::addColumn<qreal>("value");
    QTest::addColumn<QString>("caption");

    QTest::newRow("counter zone") << counterZone << QStringLiteral("Счётчик") << 4000000000.0
                                  << QString();
    QTest::newRow("signed selector")
        << adcZone << QStringLiteral("АЦП") << -1.0 << QStringLiteral("Датчик температуры");
    QTest::newRow("unsigned selector")
        << quint16(13) << QStringLiteral("АЦП") << 255.0 << QString();
    // Selector 0: the counter history, whatever the zone's type.
    QTest::newRow("selector 0") << quint16(20) << QStringLiteral("Счётчик") << 4000000000.0
                                << QString();
}

void tst_ChartHistory::historyByZone()
{
    QFETCH(quint16, zone);
    QFETCH(QString, titleY);
    QFETCH(qreal, value);
    QFETCH(QString, caption);

    const quint32 t = quint32(now);
    writeAdc(zone, {{t - 3 * hour, rawHighFF}, {t - 2 * hour, rawHighFF}});
    writeCounter(zone, {{t - 3 * hour, 4000000000}, {t - 2 * hour, 4000000000}});
    const std::optional<ChartRequest> request = collect(zone);
    QVERIFY(request);
    QCOMPARE(request->titleTextY, titleY);
    QCOMPARE(request->vector.size(), 2);
    QCOMPARE(request->vector.at(1).y(), value);
    QCOMPARE(request->name, caption);
}

void tst_ChartHistory::nothingToDraw_data()
{
    QTest::addColumn<quint16>("zone");
    QTest::addColumn<QVector<Sample>>("samples");

    const quint32 t = quint32(now);
    QTest::newRow("one record in the window")
        << adcZone << QVector<Sample>{{t - 30 * hour, 1}, {t - hour, 1}};
    QTest::newRow("all older than the window")
        << adcZone << QVector<Sample>{{t - 30 * hour, 1}, {t - 25 * hour, 1}};
    QTest::newRow("the window's first second is outside")
        << adcZone << QVector<Sample>{{t - 24 * hour, 1}, {t - hour, 1}};
    QTest::newRow("only unset times") << adcZone << QVector<Sample>{{0, 1}, {unsetTime, 1}};
    QTest::newRow("empty file") << adcZone << QVector<Sample>{};
    QTest::newRow("no file") << adcZone << QVector<Sample>();
    QTest::newRow("zone outside the configuration")
        << quint16(600) << QVector<Sample>{{t - 2 * hour, 1}, {t - hour, 1}};
}

void tst_ChartHistory::nothingToDraw()
{
    QFETCH(quint16, zone);
    QFETCH(QVector<Sample>, samples);

    const bool noFile = QByteArray(QTest::currentDataTag()) == "no file";
    if (!noFile)
        writeAdc(zone, samples);
    QVERIFY(!collect(zone));
    QCOMPARE(QFile::exists(adcPath(zone)), !noFile);
}

void tst_ChartHistory::sizeByPointCount_data()
{
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("points");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("ticksX");
    QTest::addColumn<int>("ticksY");

    QTest::newRow("2") << 2 << 2 << QSize(720, 576) << 15 << 11;
    QTest::newRow("299") << 299 << 299 << QSize(720, 576) << 15 << 11;
    QTest::newRow("300") << 300 << 300 << QSize(1024, 576) << 21 << 11;
    QTest::newRow("599") << 599 << 599 << QSize(1024, 576) << 21 << 11;
    QTest::newRow("600") << 600 << 600 << QSize(1280, 720) << 25 << 15;
    QTest::newRow("799") << 799 << 799 << QSize(1280, 720) << 25 << 15;
    QTest::newRow("800") << 800 << 800 << QSize(1600, 900) << 31 << 17;
    QTest::newRow("999") << 999 << 999 << QSize(1600, 900) << 31 << 17;
    QTest::newRow("1000") << 1000 << 1000 << QSize(1920, 1080) << 37 << 21;
    QTest::newRow("10050: the newest 9999") << 10050 << 9999 << QSize(1920, 1080) << 37 << 21;
}

void tst_ChartHistory::sizeByPointCount()
{
    QFETCH(int, records);
    QFETCH(int, points);
    QFETCH(QSize, size);
    QFETCH(int, ticksX);
    QFETCH(int, ticksY);

    QVector<Sample> samples;
    const quint32 first = quint32(now) - quint32(records) * 8;
    for (int i = 0; i < records; ++i)
        samples.append({first + quint32(i) * 8, i});
    writeCounter(counterZone, samples);
    const std::optional<ChartRequest> request = collect(counterZone);
    QVERIFY(request);
    QCOMPARE(request->vector.size(), points);
    QCOMPARE(request->vector.last().y(), qreal(records - 1));
    QCOMPARE(QSize(request->width, request->height), size);
    QCOMPARE(int(request->tickCountX), ticksX);
    QCOMPARE(int(request->tickCountY), ticksY);
}

void tst_ChartHistory::timeAxisByDates_data()
{
    QTest::addColumn<quint16>("hours");
    QTest::addColumn<qint64>("firstAgo");
    QTest::addColumn<QString>("titleX");
    QTest::addColumn<QString>("formatX");

    QTest::newRow("one day, today only")
        << quint16(24) << qint64(22 * hour) << QStringLiteral("Время") << QStringLiteral("hh:mm");
    QTest::newRow("one day over midnight")
        << quint16(24) << qint64(23 * hour + 1800) << QStringLiteral("Дата; время")
        << QStringLiteral("dd.MM; hh:mm");
    QTest::newRow("seven days") << quint16(168) << qint64(160 * hour)
                                << QStringLiteral("Дата; время") << QStringLiteral("dd.MM; hh:mm");
}

void tst_ChartHistory::timeAxisByDates()
{
    QFETCH(quint16, hours);
    QFETCH(qint64, firstAgo);
    QFETCH(QString, titleX);
    QFETCH(QString, formatX);

    writeCounter(counterZone, {{quint32(now - firstAgo), 1}, {quint32(now) - 60, 2}});
    const std::optional<ChartRequest> request = collect(counterZone, hours);
    QVERIFY(request);
    QCOMPARE(request->titleTextX, titleX);
    QCOMPARE(request->axisFormatX, formatX);
}

QTEST_GUILESS_MAIN(tst_ChartHistory)
#include "tst_charthistory.moc"
