// The real server beside the panel simulator, GStreamer's RTSP server on
// loopback and the fake Bot API over TLS (trusted through the test's
// authority in the installation's "[Tls] CaFile", named by "[Telegram]
// ApiUrl"). A zone's alarm takes a snapshot of its camera, which reaches as
// a photo the chats whose camera set holds the camera and no other; a
// configuration client's request is answered with the picture on either
// channel; a camera that refuses, hangs or stays silent ends with an error
// within the grab's bound; a stop while a grab hangs is prompt and clean;
// addresses that are not RTSP URLs that parse are refused and nothing is
// stored; and the camera's credentials reach no file under "log".
#include "core/Paths.h"
#include "settings/CameraSettings.h"
#include "settings/TelegramSettings.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/ConfigMessages.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSize>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

Q_DECLARE_METATYPE(RtspTestServer::Mode)

namespace {

constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr quint8 monitoringCanal = ServerRig::monitoringCanal;
constexpr qint8 newEvent = 12;

constexpr qint8 botCode = 15;
constexpr quint8 sendMessage = 10;
constexpr quint8 setCameras = 17;
constexpr quint8 getCameras = 18;
constexpr quint8 cameras = 19;
constexpr quint8 snapshot = 20;
constexpr quint8 snapshotImage = 21;
constexpr quint8 snapshotError = 22;

// The entrance camera watches zone 5 behind the RTSP server's login; the
// other camera is set by each test.
constexpr quint8 entrance = 1;
constexpr quint8 other = 2;
// Both chats take alarms; only the first takes the entrance camera.
constexpr qint64 watchingChat = 1001;
constexpr qint64 otherChat = 1002;
const QString entranceName = QStringLiteral("Вход");

// Without the interruption a stop would wait for the hanging grab's own
// limit, 10 s after it began.
constexpr int stopBoundMs = 7000;

template <typename... Fields> QByteArray message(quint8 sub, const Fields &...fields)
{
    return LocalCanalClient::message(botCode, sub, fields...);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Width and height from the JPEG's frame header; none for bytes that are
// not a whole JPEG (the server's pictures are baseline or progressive).
QSize jpegSize(const QByteArray &jpeg)
{
    if (!jpeg.startsWith("\xFF\xD8") || !jpeg.endsWith("\xFF\xD9"))
        return {};
    const auto byte = [&jpeg](int at) { return int(uchar(jpeg.at(at))); };
    for (int at = 2; at + 8 < jpeg.size() && byte(at) == 0xFF;
         at += 2 + (byte(at + 2) << 8 | byte(at + 3))) {
        const int marker = byte(at + 1);
        if (marker >= 0xC0 && marker <= 0xC2)
            return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
    }
    return {};
}

// A record of raw fields: an address that does not parse can only be sent
// as the bytes that stand for it.
QByteArray camerasWithRawUrl(const CameraSettings &record, quint8 camera, const QByteArray &url)
{
    QMap<quint8, QByteArray> urls;
    for (auto it = record.urls.cbegin(); it != record.urls.cend(); ++it)
        urls.insert(it.key(), it.value().toEncoded());
    urls.insert(camera, url);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(LocalCanalClient::streamVersion);
    out << record.names << urls << record.widths << record.zoneCameras << record.alarmOnly;
    return bytes;
}

} // namespace

class TestCameraRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void photoOnPanelAlarm();
    void snapshotOnRequest();
    void snapshotOnCameraButton();
    void failingCameraEndsWithError_data();
    void failingCameraEndsWithError();
    void stopDuringGrabIsPrompt();
    void refusedAddressStoresNothing_data();
    void refusedAddressStoresNothing();

private:
    CameraSettings cameraRecord() const;
    bool start(bool overTcp = false);
    // Sets the other camera to the address and waits for the broadcast.
    bool setOtherCamera(const QUrl &url);
    QList<FakeBotApiCall> photosTo(qint64 chat) const;
    // A message from the tool goes out after everything the bot was given
    // before it: once it has arrived, so has all that.
    bool botSettled();
    bool noCredentialsInLogs() const;

    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    RtspTestServer rtsp;
    std::unique_ptr<FakeBotApi> api;
    std::unique_ptr<ServerRig> rig;
    std::unique_ptr<ConfigMessages> messages;
    bool stopped = false;
};

void TestCameraRun::initTestCase()
{
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
    QVERIFY(rtsp.start());
}

void TestCameraRun::init()
{
    api = std::make_unique<FakeBotApi>();
    QVERIFY(api->start(certificates->serverCertificate(), certificates->serverKey()));
    stopped = false;
}

void TestCameraRun::cleanup()
{
    if (rig) {
        QVERIFY(noCredentialsInLogs());
        if (!stopped)
            QVERIFY(rig->stop());
    }
    messages.reset();
    rig.reset();
    api.reset();
}

CameraSettings TestCameraRun::cameraRecord() const
{
    CameraSettings record;
    record.names = {{entrance, entranceName}, {other, QStringLiteral("Двор")}};
    record.urls = {{entrance, rtsp.url("/auth", RtspTestServer::user, RtspTestServer::password)}};
    record.zoneCameras.insert(5, entrance);
    return record;
}

bool TestCameraRun::start(bool overTcp)
{
    TelegramSettings bot;
    bot.chats = {watchingChat, otherChat};
    bot.cameras = {{watchingChat, {entrance}}, {otherChat, {other}}};
    bot.notify = true;
    bot.botOn = true;
    bot.token = api->service().token;
    rig = std::make_unique<ServerRig>(overTcp);
    QDir().mkpath(rig->basePath("/Base"));
    if (!rig->app.writeBotEndpoint(api->url(), certificates->caFile()) ||
        !writeFile(rig->basePath(Paths::tlgBot), bot.toBytes()) ||
        !writeFile(rig->basePath(Paths::tlgBotRTSP), cameraRecord().toBytes()) || !rig->start())
        return false;
    messages = std::make_unique<ConfigMessages>(*rig, false, QList<qint8>{botCode});
    return rig->app.waitFor([this] { return api->callCount("getUpdates") > 0; }, bound);
}

bool TestCameraRun::setOtherCamera(const QUrl &url)
{
    CameraSettings record = cameraRecord();
    record.urls.insert(other, url);
    const int broadcasts = messages->of(botCode, cameras).size();
    rig->send(configCanal, message(setCameras) + record.toBytes());
    return messages->waitFor(botCode, cameras, broadcasts + 1);
}

QList<FakeBotApiCall> TestCameraRun::photosTo(qint64 chat) const
{
    QList<FakeBotApiCall> found;
    const QList<FakeBotApiCall> calls = api->calls("sendPhoto");
    for (const FakeBotApiCall &call : calls) {
        if (call.fields.value("chat_id").toString() == QString::number(chat))
            found.append(call);
    }
    return found;
}

bool TestCameraRun::botSettled()
{
    const int before = api->callCount("sendMessage");
    rig->send(configCanal, message(sendMessage, watchingChat, QStringLiteral("Проверка связи")));
    return rig->app.waitFor([&] { return api->callCount("sendMessage") > before; }, bound);
}

bool TestCameraRun::noCredentialsInLogs() const
{
    const QList<QByteArray> secrets = {RtspTestServer::password.toUtf8(), "p%40ss", "secret"};
    QDirIterator files(rig->basePath("/log"), QDir::Files, QDirIterator::Subdirectories);
    int seen = 0;
    while (files.hasNext()) {
        const QByteArray content = readFile(files.next());
        ++seen;
        for (const QByteArray &secret : secrets) {
            if (content.contains(secret)) {
                qWarning("%s holds a camera's credentials", qPrintable(files.filePath()));
                return false;
            }
        }
    }
    return seen > 0;
}

// The alarm of zone 5 goes to both chats; the entrance camera's picture, of
// the stream's own size, only to the chat whose camera set holds it.
void TestCameraRun::photoOnPanelAlarm()
{
    QVERIFY(start());
    PanelEvent fire;
    fire.code = 44;
    fire.zone = 5;
    rig->panel.model().pushEvent(fire);
    QByteArray push;
    QVERIFY(rig->take(monitoringCanal, newEvent, push, bound));
    QVERIFY(rig->app.waitFor([this] { return !photosTo(watchingChat).isEmpty(); }, bound));
    QVERIFY(botSettled());

    QCOMPARE(photosTo(watchingChat).size(), 1);
    QVERIFY(photosTo(otherChat).isEmpty());
    QCOMPARE(api->calls("sendMessage").size(), 3);
    const FakeBotApiCall photo = photosTo(watchingChat).first();
    QCOMPARE(photo.fields.value("caption").toString(), entranceName);
    QCOMPARE(photo.part("photo").contentType, QByteArray("image/jpeg"));
    QCOMPARE(jpegSize(photo.part("photo").body), QSize(640, 480));
}

// Both channels' clients ask while one grab runs; each gets the JPEG and
// the decoded picture's size, from one session at the camera.
void TestCameraRun::snapshotOnRequest()
{
    QVERIFY(start());
    QVERIFY(rig->connectOther());
    ConfigMessages tcpMessages(*rig, true, {botCode});
    const int sessions = rtsp.clients();
    rig->send(configCanal, message(snapshot, qint8(entrance)));
    rig->tcp.sendSealed(configCanal, message(snapshot, qint8(entrance)));
    QVERIFY(messages->waitFor(botCode, snapshotImage));
    QVERIFY(tcpMessages.waitFor(botCode, snapshotImage));

    const QByteArray image = messages->of(botCode, snapshotImage).first();
    QCOMPARE(tcpMessages.of(botCode, snapshotImage).first(), image);
    qint8 code = 0;
    quint8 sub = 0;
    qint8 camera = 0;
    QByteArray jpeg;
    int size = 0;
    QVERIFY(LocalCanalClient::readMessage(image, code, sub, camera, jpeg, size));
    QCOMPARE(camera, qint8(entrance));
    QCOMPARE(jpegSize(jpeg), QSize(640, 480));
    QCOMPARE(size, 640 * 480 * 3);
    QCOMPARE(rtsp.clients() - sessions, 1);
}

// A chat's camera button takes the picture for that chat, when its camera
// set holds the camera; a press for another camera takes none.
void TestCameraRun::snapshotOnCameraButton()
{
    QVERIFY(start());
    // The buttons sit on the bot's own messages.
    for (qint64 chat : {watchingChat, otherChat})
        rig->send(configCanal, message(sendMessage, chat, QStringLiteral("Меню")));
    QVERIFY(rig->app.waitFor([this] { return api->callCount("sendMessage") == 2; }, bound));
    const int sessions = rtsp.clients();
    api->service().injectCallback(otherChat, QStringLiteral("MVC1"));
    api->service().injectCallback(watchingChat, QStringLiteral("MVC1"));
    QVERIFY(rig->app.waitFor([this] { return !photosTo(watchingChat).isEmpty(); }, bound));
    QVERIFY(botSettled());

    QCOMPARE(photosTo(watchingChat).size(), 1);
    QVERIFY(photosTo(otherChat).isEmpty());
    QCOMPARE(jpegSize(photosTo(watchingChat).first().part("photo").body), QSize(640, 480));
    QCOMPARE(rtsp.clients() - sessions, 1);
}

void TestCameraRun::failingCameraEndsWithError_data()
{
    QTest::addColumn<RtspTestServer::Mode>("mode");
    QTest::addColumn<QString>("error");

    const QString cannotOpen = QStringLiteral("Не удалось открыть адрес.");
    QTest::newRow("refused") << RtspTestServer::Mode::Refuse << cannotOpen;
    QTest::newRow("hanging") << RtspTestServer::Mode::Hang << cannotOpen;
    QTest::newRow("silent after play")
        << RtspTestServer::Mode::Silent << QStringLiteral("Видеокадр не декодирован.");
}

void TestCameraRun::failingCameraEndsWithError()
{
    QFETCH(RtspTestServer::Mode, mode);
    QFETCH(QString, error);

    RtspTestServer failing;
    QVERIFY(failing.start(mode));
    QVERIFY(start());
    QVERIFY(setOtherCamera(failing.url("/x")));
    QElapsedTimer elapsed;
    elapsed.start();
    rig->send(configCanal, message(snapshot, qint8(other)));
    QVERIFY(messages->waitFor(botCode, snapshotError));
    QCOMPARE(messages->of(botCode, snapshotError).first(),
             message(snapshotError, qint8(other), error));
    QVERIFY2(elapsed.elapsed() < bound, qPrintable(QString::number(elapsed.elapsed())));
}

// SIGTERM while a grab hangs inside the media library: the grab is
// interrupted and the server ends in order well before the grab's limit.
void TestCameraRun::stopDuringGrabIsPrompt()
{
    RtspTestServer hanging;
    QVERIFY(hanging.start(RtspTestServer::Mode::Hang));
    QVERIFY(start());
    QVERIFY(setOtherCamera(hanging.url("/x")));
    rig->send(configCanal, message(snapshot, qint8(other)));
    QVERIFY(rig->app.waitFor([&] { return hanging.clients() > 0; }, bound));

    QElapsedTimer elapsed;
    elapsed.start();
    rig->app.sendSignal(SIGTERM);
    QVERIFY(rig->app.waitForExit(bound));
    stopped = true;
    QVERIFY2(elapsed.elapsed() < stopBoundMs, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(rig->app.exitStatus(), 0);
    QVERIFY(!rig->app.hasFaultReport());
}

void TestCameraRun::refusedAddressStoresNothing_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("not rtsp") << QByteArray("http://user:secret@127.0.0.1/live")
                              << QStringLiteral(
                                     "Камера 2: адрес отклонён, допустимы только rtsp и rtsps.");
    QTest::newRow("does not parse") << QByteArray("rtsp://user:secret@[::1/live")
                                    << QStringLiteral("Камера 2: адрес не распознан.");
}

// The requester alone hears why; the file and the record in force stay.
void TestCameraRun::refusedAddressStoresNothing()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, refusal);

    QVERIFY(start());
    const QByteArray stored = readFile(rig->basePath(Paths::tlgBotRTSP));
    rig->send(configCanal, message(setCameras) + camerasWithRawUrl(cameraRecord(), other, url));
    QVERIFY(messages->waitFor(botCode, snapshotError));
    QCOMPARE(messages->of(botCode, snapshotError).first(),
             message(snapshotError, qint8(other), refusal));
    rig->send(configCanal, message(getCameras));
    QVERIFY(messages->waitFor(botCode, cameras));
    QCOMPARE(messages->of(botCode, cameras).first(), message(cameras) + cameraRecord().toBytes());
    QCOMPARE(readFile(rig->basePath(Paths::tlgBotRTSP)), stored);
}

QTEST_GUILESS_MAIN(TestCameraRun)
#include "tst_camerarun.moc"
