// Camera snapshot benchmark: RtspToImage against GStreamer's RTSP server on
// loopback (tools/rtspserver), one camera, one snapshot at a time.
//
// It measures
// - a snapshot request to the image in the worker thread, for a 640x480
//   MJPEG stream and a 1280x720 H.264 stream;
// - the process's resident memory over 1,000 snapshots, after a warm-up, to
//   show that frames, pictures, codec contexts and grab threads do not pile
//   up.
// Timing never fails a run; the figures are printed for comparison.

#include "bench/BenchLoop.h"
#include "notify/camera/RtspToImage.h"
#include "tests/support/RtspTestServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <vector>

namespace {

constexpr quint8 camera = 1;
constexpr int boundMs = 20000;
constexpr int latencySamples = 50;
constexpr int warmUp = 50;
constexpr int memorySnapshots = 1000;
constexpr int memoryStep = 250;

using BenchLoop::print;

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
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
    RtspToImage rtsp;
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
    RtspToImage rtsp;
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
    return 0;
}
