#include "core/SystemClock.h"
#include "notify/camera/CameraUrl.h"
#include "notify/camera/RtspToImage.h"
#include "tests/support/RtspTestServer.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

Q_DECLARE_METATYPE(RtspTestServer::Mode)

namespace {

// A grab ends within 10 s; the rest is room for a busy machine.
constexpr int grabBoundMs = 10000;
constexpr int marginMs = 5000;
constexpr int waitMs = grabBoundMs + marginMs;
// The interruption ends a blocked grab within about 200 ms.
constexpr int stopBoundMs = 2000;
constexpr quint8 camera = 3;

const QString cannotOpen = QStringLiteral("Не удалось открыть адрес.");

// Every process message of the test run, to show that no address with its
// credentials ever reaches one.
QStringList &messages()
{
    static QStringList all;
    return all;
}

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages().append(text);
}

// The host's clock and timers, with leaps ahead that a test makes: a grab
// blocked on a camera that never answers meets its time limit at once. The
// grabs read it from threads of their own.
class LeapingClock : public Clock {
public:
    qint64 monotonicMs() const override { return host.monotonicMs() + leapMs.load(); }
    QDateTime now() const override { return host.now().addMSecs(leapMs.load()); }
    ClockTimer *createTimer(QObject *parent) override { return host.createTimer(parent); }
    void leap(qint64 ms) { leapMs += ms; }

private:
    SystemClock host;
    std::atomic<qint64> leapMs{0};
};

int grabThreads(const RtspToImage &rtsp)
{
    return rtsp.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly).size();
}

bool near(QRgb a, QRgb b)
{
    constexpr int tolerance = 48;
    return qAbs(qRed(a) - qRed(b)) < tolerance && qAbs(qGreen(a) - qGreen(b)) < tolerance &&
           qAbs(qBlue(a) - qBlue(b)) < tolerance;
}

// Colour bars: two rows of the bars must match column by column, or the
// rows were read with a wrong stride and the picture is skewed.
int skewedColumns(const QImage &image)
{
    const int upper = image.height() / 10;
    const int lower = image.height() / 2;
    int skewed = 0;
    for (int x = 0; x < image.width(); ++x) {
        if (!near(image.pixel(x, upper), image.pixel(x, lower)))
            ++skewed;
    }
    return skewed;
}

} // namespace

class tst_RtspToImage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void snapshot_data();
    void snapshot();
    void requestsWhileGrabbingShareOneGrab();
    void passwordWithReservedCharacters();
    void failureEndsWithError_data();
    void failureEndsWithError();
    void stopDuringGrabIsPrompt_data();
    void stopDuringGrabIsPrompt();
    void onlyRtspAddressesTaken_data();
    void onlyRtspAddressesTaken();

private:
    LeapingClock clock;
    RtspTestServer server;
};

void tst_RtspToImage::initTestCase()
{
    qInstallMessageHandler(collectMessage);
    QVERIFY(server.start());
}

void tst_RtspToImage::cleanupTestCase()
{
    qInstallMessageHandler(nullptr);
    for (const QString &message : qAsConst(messages())) {
        QVERIFY2(!message.contains(RtspTestServer::password), qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("p%40ss")), qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("secret")), qPrintable(message));
    }
}

void tst_RtspToImage::snapshot_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("width");
    QTest::addColumn<QSize>("size");

    QTest::newRow("no width setting keeps the stream's size") << "/mjpeg" << 0 << QSize(640, 480);
    QTest::newRow("width 100 is raised to 320") << "/mjpeg" << 100 << QSize(320, 240);
    QTest::newRow("never enlarged") << "/mjpeg" << 4000 << QSize(640, 480);
    QTest::newRow("odd width, rows padded") << "/mjpeg" << 321 << QSize(321, 240);
    QTest::newRow("h264, height truncated") << "/h264" << 500 << QSize(500, 281);
}

void tst_RtspToImage::snapshot()
{
    QFETCH(QString, path);
    QFETCH(int, width);
    QFETCH(QSize, size);

    QImage image;
    {
        RtspToImage rtsp(clock);
        QMap<quint8, quint16> widths;
        if (width != 0)
            widths.insert(camera, quint16(width));
        QVERIFY(rtsp.setCameras({{camera, server.url(path)}}, widths).isEmpty());
        QSignalSpy images(&rtsp, &RtspToImage::signalImage);
        QSignalSpy errors(&rtsp, &RtspToImage::signalError);
        QVERIFY(rtsp.requestImage(camera));
        QVERIFY2(images.wait(waitMs), qPrintable(errors.value(0).value(1).toString()));
        QCOMPARE(images.at(0).at(0).value<uchar>(), uchar(camera));
        image = images.at(0).at(1).value<QImage>();
        // The grabber and its frame are gone; the picture outlives them.
        QTRY_COMPARE_WITH_TIMEOUT(grabThreads(rtsp), 0, waitMs);
    }
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), QImage::Format_RGB888);
    QCOMPARE(image.sizeInBytes(), qsizetype(image.bytesPerLine()) * size.height());
    QCOMPARE(image.bytesPerLine() % 4, 0);
    // White on the left of the bars, blue on the right: red, green and blue
    // in their places.
    const int y = image.height() / 4;
    const QRgb left = image.pixel(image.width() / 14, y);
    const QRgb right = image.pixel(image.width() * 13 / 14, y);
    QVERIFY2(qRed(left) > 150 && qGreen(left) > 150 && qBlue(left) > 150,
             qPrintable(QString::number(left, 16)));
    QVERIFY2(qRed(right) < 80 && qGreen(right) < 80 && qBlue(right) > 150,
             qPrintable(QString::number(right, 16)));
    QVERIFY2(skewedColumns(image) < image.width() / 50,
             qPrintable(QString::number(skewedColumns(image))));
}

void tst_RtspToImage::requestsWhileGrabbingShareOneGrab()
{
    RtspToImage rtsp(clock);
    rtsp.setCameras({{camera, server.url("/mjpeg")}}, {});
    QSignalSpy images(&rtsp, &RtspToImage::signalImage);
    const int before = server.clients();
    QVERIFY(rtsp.requestImage(camera));
    QVERIFY(rtsp.requestImage(camera));
    QCOMPARE(grabThreads(rtsp), 1);
    QVERIFY(images.wait(waitMs));
    QTRY_COMPARE_WITH_TIMEOUT(grabThreads(rtsp), 0, waitMs);
    QCOMPARE(images.count(), 1);
    QCOMPARE(server.clients() - before, 1);

    // Once answered, the next request is a new grab.
    QVERIFY(rtsp.requestImage(camera));
    QVERIFY(images.wait(waitMs));
    QCOMPARE(images.count(), 2);
}

void tst_RtspToImage::passwordWithReservedCharacters()
{
    const QUrl url = server.url("/auth", RtspTestServer::user, RtspTestServer::password);
    QVERIFY(CameraUrl::encoded(url).contains("//camera:p%40ss:w%2Frd@127.0.0.1:"));
    RtspToImage rtsp(clock);
    rtsp.setCameras({{camera, url}}, {});
    QSignalSpy images(&rtsp, &RtspToImage::signalImage);
    QSignalSpy errors(&rtsp, &RtspToImage::signalError);
    QVERIFY(rtsp.requestImage(camera));
    QVERIFY2(images.wait(waitMs), qPrintable(errors.value(0).value(1).toString()));
    QCOMPARE(images.at(0).at(1).value<QImage>().size(), QSize(640, 480));
}

void tst_RtspToImage::failureEndsWithError_data()
{
    QTest::addColumn<RtspTestServer::Mode>("mode");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");
    // Connections the failed grab made; -1 when the server cannot tell.
    QTest::addColumn<int>("connections");
    // The clock leaps past the grab's time limit once the camera is reached.
    QTest::addColumn<bool>("leap");

    const QString noFrame = QStringLiteral("Видеокадр не декодирован.");
    QTest::newRow("refused, ten attempts")
        << RtspTestServer::Mode::Refuse << "/x" << QString() << cannotOpen << -1 << false;
    QTest::newRow("closed at once, ten attempts")
        << RtspTestServer::Mode::Close << "/x" << QString() << cannotOpen << 10 << false;
    QTest::newRow("never answers")
        << RtspTestServer::Mode::Hang << "/x" << QString() << cannotOpen << 1 << true;
    QTest::newRow("silent after play")
        << RtspTestServer::Mode::Silent << "/x" << QString() << noFrame << -1 << false;
    QTest::newRow("audio only") << RtspTestServer::Mode::Serve << "/audio" << QString()
                                << QStringLiteral("Не найден видеопоток.") << 1 << false;
    QTest::newRow("wrong password") << RtspTestServer::Mode::Serve << "/auth"
                                    << QStringLiteral("secret-wrong") << cannotOpen << 10 << false;
}

void tst_RtspToImage::failureEndsWithError()
{
    QFETCH(RtspTestServer::Mode, mode);
    QFETCH(QString, path);
    QFETCH(QString, password);
    QFETCH(QString, error);
    QFETCH(int, connections);
    QFETCH(bool, leap);

    RtspTestServer failing;
    QVERIFY(failing.start(mode));
    RtspToImage rtsp(clock);
    rtsp.setCameras({{camera, failing.url(path, RtspTestServer::user, password)}}, {});
    QSignalSpy images(&rtsp, &RtspToImage::signalImage);
    QSignalSpy errors(&rtsp, &RtspToImage::signalError);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(rtsp.requestImage(camera));
    if (leap) {
        QTRY_VERIFY_WITH_TIMEOUT(failing.clients() > 0, waitMs);
        clock.leap(grabBoundMs);
    }
    QVERIFY(errors.wait(waitMs));
    QVERIFY2(elapsed.elapsed() < waitMs, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(errors.at(0).at(0).value<uchar>(), uchar(camera));
    QCOMPARE(errors.at(0).at(1).toString(), error);
    QCOMPARE(images.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(grabThreads(rtsp), 0, waitMs);
    if (connections >= 0)
        QCOMPARE(failing.clients(), connections);

    // The failed grab is over: a new request starts a new one, which the
    // destruction of the component then stops.
    const int before = failing.clients();
    QVERIFY(rtsp.requestImage(camera));
    QCOMPARE(grabThreads(rtsp), 1);
    if (connections >= 0)
        QTRY_VERIFY_WITH_TIMEOUT(failing.clients() > before, waitMs);
}

void tst_RtspToImage::stopDuringGrabIsPrompt_data()
{
    QTest::addColumn<RtspTestServer::Mode>("mode");

    QTest::newRow("blocked opening") << RtspTestServer::Mode::Hang;
    QTest::newRow("blocked reading") << RtspTestServer::Mode::Silent;
}

void tst_RtspToImage::stopDuringGrabIsPrompt()
{
    QFETCH(RtspTestServer::Mode, mode);

    RtspTestServer blocking;
    QVERIFY(blocking.start(mode));
    auto rtsp = std::make_unique<RtspToImage>(clock);
    rtsp->setCameras({{camera, blocking.url("/x")}}, {});
    QVERIFY(rtsp->requestImage(camera));
    QTRY_VERIFY_WITH_TIMEOUT(blocking.clients() > 0, waitMs);
    QElapsedTimer elapsed;
    elapsed.start();
    rtsp.reset();
    QVERIFY2(elapsed.elapsed() < stopBoundMs, qPrintable(QString::number(elapsed.elapsed())));
}

void tst_RtspToImage::onlyRtspAddressesTaken_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("refusal");

    const QString unknown = QStringLiteral("Камера 7: адрес не распознан.");
    const QString notRtsp =
        QStringLiteral("Камера 7: адрес отклонён, допустимы только rtsp и rtsps.");
    QTest::newRow("rtsp") << QUrl("rtsp://user:secret@10.0.0.5:554/live") << true << QString();
    QTest::newRow("rtsps") << QUrl("rtsps://user:secret@cam.local/live") << true << QString();
    QTest::newRow("scheme in capitals") << QUrl("RTSP://10.0.0.5/live") << true << QString();
    QTest::newRow("empty: no camera, no refusal") << QUrl() << false << QString();
    QTest::newRow("http") << QUrl("http://user:secret@10.0.0.5/live") << false << notRtsp;
    QTest::newRow("local file") << QUrl("file:///etc/passwd") << false << unknown;
    QTest::newRow("no host") << QUrl("rtsp:///live") << false << unknown;
    QTest::newRow("does not parse") << QUrl("rtsp://user:secret@[::1/live") << false << unknown;
}

void tst_RtspToImage::onlyRtspAddressesTaken()
{
    QFETCH(QUrl, url);
    QFETCH(bool, taken);
    QFETCH(QString, refusal);

    RtspToImage rtsp(clock);
    QCOMPARE(rtsp.setCameras({{7, url}, {8, QUrl("rtsp://10.0.0.6/live")}}, {}), refusal);
    QCOMPARE(rtsp.hasUrl(7), taken);
    QVERIFY(rtsp.hasUrl(8));
    if (!taken) {
        QVERIFY(!rtsp.requestImage(7));
        QCOMPARE(grabThreads(rtsp), 0);
    }
}

QTEST_GUILESS_MAIN(tst_RtspToImage)
#include "tst_rtsptoimage.moc"
