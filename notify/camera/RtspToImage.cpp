#include "notify/camera/RtspToImage.h"

#include "notify/camera/CameraUrl.h"
#include "notify/camera/SimpleRtspToImage.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <QStringList>
#include <QThread>
#include <QVariant>

#include <algorithm>

namespace {

constexpr char cameraProperty[] = "Canal";
constexpr int minWidth = 320;
// Two waits of this length per grab at destruction.
constexpr int stopWaitMs = 100;

} // namespace

RtspToImage::RtspToImage(Clock &clock, QObject *parent) : QObject(parent), clock(clock)
{
    av_log_set_level(AV_LOG_QUIET);
    avformat_network_init();
}

// Grabs that have answered may still be ending, so every grab thread is
// stopped, not only those of `grabs`.
RtspToImage::~RtspToImage()
{
    const QList<QThread *> threads = findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread *thread : threads) {
        thread->requestInterruption();
        thread->quit();
    }
    for (QThread *thread : threads)
        stop(thread);
    avformat_network_deinit();
}

// The media library checks the interruption at least every 100 ms while it
// waits for the network; only a name look-up of the camera's host can hold
// it longer, and a running thread is never deleted.
void RtspToImage::stop(QThread *thread)
{
    if (thread->wait(stopWaitMs) || thread->wait(stopWaitMs))
        return;
    qCritical("[RtspToImage::~RtspToImage] Снимок камеры %d не прервался за %d мс, ожидание",
              cameraOf(thread), 2 * stopWaitMs);
    thread->wait();
}

QString RtspToImage::setCameras(const QMap<quint8, QUrl> &urls, const QMap<quint8, quint16> &widths)
{
    this->urls.clear();
    this->widths = widths;
    QStringList refusals;
    for (auto it = urls.cbegin(); it != urls.cend(); ++it) {
        if (it.value().isEmpty())
            continue;
        const QString refusal = CameraUrl::refusal(it.key(), it.value());
        if (refusal.isEmpty()) {
            this->urls.insert(it.key(), it.value());
        } else {
            qCritical("[RtspToImage::setCameras] %s", qUtf8Printable(refusal));
            refusals.append(refusal);
        }
    }
    return refusals.join(QLatin1Char('\n'));
}

bool RtspToImage::requestImage(uchar camera)
{
    if (grabs.contains(camera))
        return true;
    if (!urls.contains(camera))
        return false;
    auto *thread = new QThread(this);
    thread->setProperty(cameraProperty, int(camera));
    grabs.insert(camera, thread);
    auto *grabber = new SimpleRtspToImage(urls.value(camera), clock);
    if (widths.contains(camera))
        grabber->scaleTo(std::max(int(widths.value(camera)), minWidth));
    grabber->moveToThread(thread);
    connect(thread, &QThread::started, grabber, &SimpleRtspToImage::start);
    connect(thread, &QThread::finished, grabber, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(grabber, &SimpleRtspToImage::signalImage, this, &RtspToImage::grabImage);
    connect(grabber, &SimpleRtspToImage::signalError, this, &RtspToImage::grabError);
    thread->start();
    return true;
}

uchar RtspToImage::cameraOf(const QThread *thread)
{
    return uchar(thread->property(cameraProperty).toInt());
}

// The camera is free for a new grab as soon as its grab has answered: a
// request made while the old thread still ends would otherwise count as
// answered by a grab that has already given its result.
QThread *RtspToImage::answered()
{
    QThread *thread = sender()->thread();
    grabs.remove(cameraOf(thread));
    thread->quit();
    return thread;
}

void RtspToImage::grabImage(const QImage &image)
{
    emit signalImage(cameraOf(answered()), image);
}

void RtspToImage::grabError(const QString &strError)
{
    emit signalError(cameraOf(answered()), strError);
}
