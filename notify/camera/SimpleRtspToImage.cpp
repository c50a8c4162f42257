#include "notify/camera/SimpleRtspToImage.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "notify/camera/CameraUrl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <QThread>

#include <memory>

namespace {

// Below an RTSP session lie only these protocols, and the address is only
// ever read as RTSP: no file, pipe or playlist behind a camera's address.
constexpr char protocols[] = "rtp,srtp,udp,tcp,tls";
constexpr char formats[] = "rtsp";
// Every attempt to open and the reading of packets together end this long
// after the first attempt; an address that does not open is tried this many
// times, this far apart; a frame must come within this many packets.
constexpr int timeLimitMs = 10000;
constexpr int retryMs = 200;
constexpr int attemptsAllowed = 10;
constexpr int packetsAllowed = 20;
// Past the time limit the grab ends with its error at the next turn of the
// event loop.
constexpr int giveUpMs = 20;
constexpr quint8 allAttemptsMade = 255;
// Narrower targets are not worth scaling to.
constexpr int minScaledWidth = 64;
constexpr int rgbRowAlignment = 4;

struct PacketFree {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

struct ScalerFree {
    void operator()(SwsContext *scaler) const { sws_freeContext(scaler); }
};

} // namespace

SimpleRtspToImage::SimpleRtspToImage(const QUrl &url, Clock &clock, QObject *parent)
    : QObject(parent), url(CameraUrl::encoded(url)), clock(clock),
      retryTimer(clock.createTimer(this))
{
    retryTimer->setSingleShot(true);
    retryTimer->setTimerType(Qt::CoarseTimer);
    connect(retryTimer, &ClockTimer::timeout, this, &SimpleRtspToImage::retryDue);
    prepareFormat();
}

SimpleRtspToImage::~SimpleRtspToImage()
{
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
}

void SimpleRtspToImage::scaleTo(int width)
{
    scale = true;
    this->width = width;
}

void SimpleRtspToImage::start()
{
    if (attempts == 0)
        attempt();
}

void SimpleRtspToImage::retryDue()
{
    if (attempts >= attemptsAllowed)
        emit signalError(QStringLiteral("Не удалось открыть адрес."));
    else
        attempt();
}

int SimpleRtspToImage::interrupted(void *grabber)
{
    return static_cast<const SimpleRtspToImage *>(grabber)->stopWanted() ? 1 : 0;
}

bool SimpleRtspToImage::stopWanted() const
{
    return thread()->isInterruptionRequested() || (startedMs >= 0 && elapsedMs() > timeLimitMs);
}

qint64 SimpleRtspToImage::elapsedMs() const
{
    return clock.monotonicMs() - startedMs;
}

// A failed open frees the context, so every attempt may need a new one.
void SimpleRtspToImage::prepareFormat()
{
    if (format != nullptr)
        return;
    format = avformat_alloc_context();
    if (format == nullptr)
        return;
    format->interrupt_callback.callback = &SimpleRtspToImage::interrupted;
    format->interrupt_callback.opaque = this;
}

void SimpleRtspToImage::attempt()
{
    // Nobody waits for the picture of a grab that is being stopped.
    if (thread()->isInterruptionRequested())
        return;
    if (++attempts == 1)
        startedMs = clock.monotonicMs();
    if (openInput())
        grab();
    else
        retryLater();
}

bool SimpleRtspToImage::openInput()
{
    prepareFormat();
    if (format == nullptr)
        return false;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", protocols, 0);
    av_dict_set(&options, "format_whitelist", formats, 0);
    const int result = avformat_open_input(&format, url.constData(), nullptr, &options);
    av_dict_free(&options);
    return result >= 0;
}

void SimpleRtspToImage::retryLater()
{
    if (elapsedMs() < timeLimitMs) {
        retryTimer->start(retryMs);
    } else {
        attempts = allAttemptsMade;
        retryTimer->start(giveUpMs);
    }
}

void SimpleRtspToImage::grab()
{
    QString error = decodeFrame();
    if (error.isEmpty()) {
        const QImage image = toImage(error);
        if (error.isEmpty()) {
            emit signalImage(image);
            return;
        }
    }
    emit signalError(error);
}

QString SimpleRtspToImage::decodeFrame()
{
    int stream = -1;
    const QString error = openDecoder(stream);
    if (!error.isEmpty())
        return error;
    frame = av_frame_alloc();
    if (frame == nullptr)
        return QStringLiteral("Не удалось выделить память для AVFrame.");
    if (!readFrame(stream))
        return QStringLiteral("Видеокадр не декодирован.");
    return {};
}

QString SimpleRtspToImage::openDecoder(int &stream)
{
    const AVCodec *codec = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream == AVERROR_DECODER_NOT_FOUND)
        return QStringLiteral("Для видеопотока нет подходящего декодера.");
    if (stream < 0)
        return QStringLiteral("Не найден видеопоток.");
    decoder = avcodec_alloc_context3(codec);
    if (decoder == nullptr)
        return QStringLiteral("Не удалось выделить память для AVCodecContext.");
    if (avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) < 0)
        return QStringLiteral("Не удалось задать параметры AVCodecContext.");
    if (avcodec_open2(decoder, codec, nullptr) < 0)
        return QStringLiteral("Не удалось инициализировать AVCodecContext.");
    return {};
}

// Packets of other streams count towards the limit too: a camera that sends
// only sound must not keep the grab reading.
bool SimpleRtspToImage::readFrame(int stream)
{
    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet)
        return false;
    for (int read = 0; read < packetsAllowed; ++read) {
        if (av_read_frame(format, packet.get()) < 0)
            return false;
        const bool decoded = packet->stream_index == stream &&
                             avcodec_send_packet(decoder, packet.get()) >= 0 &&
                             avcodec_receive_frame(decoder, frame) >= 0;
        av_packet_unref(packet.get());
        if (decoded)
            return true;
    }
    return false;
}

// The size comes from the decoded frame: the stream's parameters may not
// know it before the first frame.
QImage SimpleRtspToImage::toImage(QString &error)
{
    const int sourceWidth = frame->width;
    const int sourceHeight = frame->height;
    int targetHeight = sourceHeight;
    if (scale && width >= minScaledWidth && width < sourceWidth)
        targetHeight = int(float(sourceHeight) * float(width) / float(sourceWidth));
    else
        width = sourceWidth;
    const std::unique_ptr<SwsContext, ScalerFree> scaler(
        sws_getContext(sourceWidth, sourceHeight, AVPixelFormat(frame->format), width, targetHeight,
                       AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    uint8_t *rgb[4] = {};
    int lines[4] = {};
    if (!scaler ||
        av_image_alloc(rgb, lines, width, targetHeight, AV_PIX_FMT_RGB24, rgbRowAlignment) < 0) {
        error = QStringLiteral("Не удалось создать контекст масштабирования.");
        return {};
    }
    sws_scale(scaler.get(), frame->data, frame->linesize, 0, sourceHeight, rgb, lines);
    // The picture owns the RGB buffer alone and frees it with its last copy,
    // in whichever thread that is; the decoded frame stays with this object.
    return QImage(rgb[0], width, targetHeight, lines[0], QImage::Format_RGB888, &av_free, rgb[0]);
}
