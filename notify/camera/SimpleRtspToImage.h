#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>

class Clock;
class ClockTimer;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;

// One snapshot of one RTSP camera, in a thread of its own: opens the stream
// (again and again while it does not open, within the time limit), decodes
// one video frame, scales it and hands it over as an RGB image, or one error
// text. Every blocking call of the media library is bounded by the time
// limit and ends early when the thread is asked to stop
// (QThread::requestInterruption).
class SimpleRtspToImage : public QObject {
    Q_OBJECT
public:
    SimpleRtspToImage(const QUrl &url, Clock &clock, QObject *parent = nullptr);
    ~SimpleRtspToImage() override;

    // Wider pictures are scaled down to this width; narrower ones stay.
    void scaleTo(int width);

public slots:
    // The first attempt; does nothing once an attempt has been made.
    void start();

signals:
    void signalImage(QImage image);
    void signalError(QString strError);

private:
    void retryDue();
    qint64 elapsedMs() const;
    static int interrupted(void *grabber);
    bool stopWanted() const;
    void prepareFormat();
    void attempt();
    bool openInput();
    void retryLater();
    void grab();
    QString decodeFrame();
    QString openDecoder(int &stream);
    bool readFrame(int stream);
    QImage toImage(QString &error);

    QByteArray url;
    // Read from the media library's interruption check as well.
    const Clock &clock;
    // The clock's monotonic time of the first attempt; -1 before it.
    qint64 startedMs = -1;
    ClockTimer *retryTimer;
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    AVFrame *frame = nullptr;
    bool scale = false;
    int width = 0;
    quint8 attempts = 0;
};
