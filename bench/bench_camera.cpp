// Camera snapshot benchmark: GStreamer's RTSP server on loopback
// (tools/rtspserver), one camera, one snapshot at a time; first the snapshot
// component alone, then the real server binary beside the panel simulator
// and the fake Bot API over TLS.
//
// It measures
// - a snapshot request to the image in the worker thread, for a 640x480
//   MJPEG stream and a 1280x720 H.264 stream;
// - the process's resident memory over 1,000 snapshots, after a warm-up, to
//   show that frames, pictures, codec contexts and grab threads do not pile
//   up;
// - in the server: a configuration client's request (15, 20) to the picture
//   (15, 21) at the client; a chat's camera button (pressed at the fake Bot
//   API) and a zone's alarm (entered at the panel simulator) to the photo at
//   the fake Bot API;
// - the server's resident memory over 1,000 camera-button snapshots sent as
//   photos, after a warm-up.
// Timing never fails a run; the figures are printed for comparison.

#include "bench/BenchLoop.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "notify/camera/RtspToImage.h"
#include "settings/CameraSettings.h"
#include "settings/TelegramSettings.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr quint8 camera = 1;
constexpr int boundMs = 20000;
constexpr int latencySamples = 50;
constexpr int warmUp = 50;
constexpr int memorySnapshots = 1000;
constexpr int memoryStep = 250;

using BenchLoop::msSince;
using BenchLoop::print;
using BenchLoop::spinUntil;

constexpr quint8 configCanal = 1;
constexpr qint8 telegramCode = 15;
constexpr quint8 sendMessage = 10;
constexpr quint8 snapshotRequest = 20;
constexpr quint8 snapshotImage = 21;
constexpr quint8 snapshotError = 22;
constexpr qint64 chat = 1001;
constexpr int serverSamples = 30;

long residentKiB()
{
    return long(AppRunner::memoryKiB(QCoreApplication::applicationPid(), "VmRSS"));
}

int grabThreads(const RtspToImage &rtsp)
{
    return rtsp.findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly).size();
}

// Milliseconds from the request to the picture, or -1 for an error or none
// within the bound. Returns once the grab's thread is gone.
double snapshot(RtspToImage &rtsp)
{
    double ms = -1;
    bool ended = false;
    QElapsedTimer elapsed;
    const auto image = QObject::connect(&rtsp, &RtspToImage::signalImage, [&] {
        ms = BenchLoop::msSince(elapsed);
        ended = true;
    });
    const auto error = QObject::connect(&rtsp, &RtspToImage::signalError, [&] { ended = true; });
    elapsed.start();
    rtsp.requestImage(camera);
    BenchLoop::spinUntil([&] { return ended; }, boundMs);
    QObject::disconnect(image);
    QObject::disconnect(error);
    BenchLoop::spinUntil([&] { return grabThreads(rtsp) == 0; }, boundMs);
    return ms;
}

void latency(RtspTestServer &server, const QString &path, const QString &what)
{
    SystemClock clock;
    RtspToImage rtsp(clock);
    rtsp.setCameras({{camera, server.url(path)}}, {});
    std::vector<double> samples;
    for (int i = 0; i < latencySamples; ++i) {
        const double ms = snapshot(rtsp);
        if (ms >= 0)
            samples.push_back(ms);
    }
    print(QStringLiteral("%1: request to image: %2, %3 failed")
              .arg(what, BenchLoop::figures(samples))
              .arg(latencySamples - int(samples.size())));
}

void memory(RtspTestServer &server)
{
    SystemClock clock;
    RtspToImage rtsp(clock);
    rtsp.setCameras({{camera, server.url("/mjpeg")}}, {{camera, 320}});
    int failed = 0;
    for (int i = 0; i < warmUp; ++i)
        failed += snapshot(rtsp) < 0 ? 1 : 0;
    const long base = residentKiB();
    print(QStringLiteral("memory: RSS after %1 warm-up snapshots: %2 KiB").arg(warmUp).arg(base));
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 1; i <= memorySnapshots; ++i) {
        failed += snapshot(rtsp) < 0 ? 1 : 0;
        if (i % memoryStep != 0)
            continue;
        const long now = residentKiB();
        print(
            QStringLiteral("memory: RSS after %1 snapshots: %2 KiB (%3 KiB), %4 grab threads left")
                .arg(i)
                .arg(now)
                .arg(now - base)
                .arg(grabThreads(rtsp)));
    }
    print(QStringLiteral("memory: %1 snapshots in %2 s, %3 failed")
              .arg(memorySnapshots)
              .arg(elapsed.elapsed() / 1000.0, 0, 'f', 1)
              .arg(failed));
}

// The real server with one camera on the MJPEG stream, watching zone 5, and
// one chat that takes its snapshots.
class ServerBench {
public:
    explicit ServerBench(RtspTestServer &rtsp) : rtsp(rtsp) {}

    bool start();
    void stop() { rig.stop(); }
    void latency();
    void memory();

private:
    // The picture's or the error's push to the local client, in ms; -1 for an
    // error or none within the bound.
    double clientSnapshot();
    // From `ask` to the next photo at the Bot API, in ms; -1 for none.
    double photoAfter(const std::function<void()> &ask);
    void pressButton();
    // Prints the figures of serverSamples samples; a negative one failed.
    void sampled(const QString &what, const std::function<double()> &sample);
    long serverKiB() const { return long(rig.app.memoryKiB("VmRSS")); }

    RtspTestServer &rtsp;
    QTemporaryDir dir;
    std::unique_ptr<TestCertificates> certificates;
    FakeBotApi api;
    ServerRig rig{false};
    int photos = 0;
};

bool ServerBench::start()
{
    certificates = std::make_unique<TestCertificates>(dir.path());
    if (!dir.isValid() || !certificates->create() ||
        !api.start(certificates->serverCertificate(), certificates->serverKey())) {
        print(QStringLiteral("the fake Bot API did not start"));
        return false;
    }
    QObject::connect(&api, &FakeBotApi::callReceived, [this](const QString &method) {
        if (method == QLatin1String("sendPhoto"))
            ++photos;
    });
    TelegramSettings bot;
    bot.chats = {chat};
    bot.cameras = {{chat, {camera}}};
    bot.notify = true;
    bot.botOn = true;
    bot.token = api.service().token;
    CameraSettings cameras;
    cameras.names = {{camera, QStringLiteral("Вход")}};
    cameras.urls = {{camera, rtsp.url(QStringLiteral("/mjpeg"))}};
    cameras.zoneCameras.insert(5, camera);
    QDir().mkpath(rig.basePath("/Base"));
    if (!rig.app.writeBotEndpoint(api.url(), certificates->caFile()) ||
        !rig.app.writeFile(Paths::tlgBot, bot.toBytes()) ||
        !rig.app.writeFile(Paths::tlgBotRTSP, cameras.toBytes()) || !rig.start()) {
        print(QStringLiteral("the server did not start"));
        return false;
    }
    // The camera buttons sit on the bot's own messages.
    rig.send(configCanal,
             LocalCanalClient::message(telegramCode, sendMessage, chat, QStringLiteral("Меню")));
    if (!spinUntil([this] { return api.callCount("sendMessage") > 0; }, boundMs)) {
        print(QStringLiteral("the bot did not connect"));
        return false;
    }
    return true;
}

double ServerBench::clientSnapshot()
{
    QElapsedTimer elapsed;
    elapsed.start();
    rig.send(configCanal, LocalCanalClient::message(telegramCode, snapshotRequest, qint8(camera)));
    QByteArray payload;
    while (rig.take(configCanal, telegramCode, payload, boundMs)) {
        const quint8 sub = payload.size() > 1 ? quint8(payload.at(1)) : 0;
        if (sub == snapshotImage)
            return msSince(elapsed);
        if (sub == snapshotError)
            return -1;
    }
    return -1;
}

double ServerBench::photoAfter(const std::function<void()> &ask)
{
    const int before = photos;
    QElapsedTimer elapsed;
    elapsed.start();
    ask();
    return spinUntil([&] { return photos > before; }, boundMs) ? msSince(elapsed) : -1;
}

void ServerBench::pressButton()
{
    api.service().injectCallback(chat, QStringLiteral("MVC%1").arg(camera));
}

// The bot polls the Bot API every 500 ms: a press waits for the next poll.
// The panel link reads its event log at least every 750 ms.
void ServerBench::latency()
{
    sampled(QStringLiteral("request (15, 20) -> picture (15, 21) at the client"),
            [this] { return clientSnapshot(); });
    sampled(QStringLiteral("camera button -> photo at the Bot API"),
            [this] { return photoAfter([this] { pressButton(); }); });
    sampled(QStringLiteral("zone alarm at the panel -> photo at the Bot API"), [this] {
        return photoAfter([this] {
            PanelEvent fire;
            fire.code = 44;
            fire.zone = 5;
            rig.panel.model().pushEvent(fire);
        });
    });
}

void ServerBench::sampled(const QString &what, const std::function<double()> &sample)
{
    std::vector<double> samples;
    for (int i = 0; i < serverSamples; ++i) {
        const double ms = sample();
        if (ms >= 0)
            samples.push_back(ms);
    }
    print(QStringLiteral("server: %1: %2").arg(what, BenchLoop::figures(samples)));
}

void ServerBench::memory()
{
    int failed = 0;
    for (int i = 0; i < warmUp; ++i)
        failed += photoAfter([this] { pressButton(); }) < 0 ? 1 : 0;
    const long base = serverKiB();
    print(QStringLiteral("server memory: RSS after %1 warm-up snapshots: %2 KiB")
              .arg(warmUp)
              .arg(base));
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 1; i <= memorySnapshots; ++i) {
        failed += photoAfter([this] { pressButton(); }) < 0 ? 1 : 0;
        if (i % memoryStep != 0)
            continue;
        const long now = serverKiB();
        print(QStringLiteral("server memory: RSS after %1 snapshots: %2 KiB (%3 KiB)")
                  .arg(i)
                  .arg(now)
                  .arg(now - base));
    }
    print(QStringLiteral("server memory: %1 photos in %2 s, %3 failed")
              .arg(memorySnapshots)
              .arg(elapsed.elapsed() / 1000.0, 0, 'f', 1)
              .arg(failed));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    RtspTestServer server;
    if (!server.start()) {
        print(QStringLiteral("the RTSP test server did not start"));
        return 0;
    }
    latency(server, QStringLiteral("/mjpeg"), QStringLiteral("MJPEG 640x480"));
    latency(server, QStringLiteral("/h264"), QStringLiteral("H.264 1280x720"));
    memory(server);
    ServerBench bench(server);
    if (bench.start()) {
        bench.latency();
        bench.memory();
    }
    bench.stop();
    return 0;
}
