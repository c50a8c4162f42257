#pragma once

#include <QImage>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

class Clock;
class QThread;

// The cameras' addresses and snapshot widths, and the grabs that run: one
// short-lived thread with one SimpleRtspToImage per camera at a time, so one
// grab answers every request made until it gives its picture or error.
// Lives in the worker thread; the grabs report back to it through queued
// signals only.
class RtspToImage : public QObject {
    Q_OBJECT
public:
    explicit RtspToImage(Clock &clock, QObject *parent = nullptr);
    // Stops every grab and waits for its thread: a grab blocked in the media
    // library is interrupted, so this takes about 200 ms at most per grab.
    ~RtspToImage() override;

    // Replaces the addresses and widths; running grabs go on. An address
    // that is not an RTSP URL is refused: its camera has no address, and the
    // refusals come back one line per camera (empty when there are none).
    QString setCameras(const QMap<quint8, QUrl> &urls, const QMap<quint8, quint16> &widths);
    bool hasUrl(quint8 camera) const { return urls.contains(camera); }

public slots:
    // True when a grab of the camera runs or was started, so that the
    // request will be answered; false for a camera without an address, whose
    // requests nobody would ever answer.
    bool requestImage(uchar camera);

signals:
    void signalImage(uchar canal, QImage image);
    void signalError(uchar canal, QString strError);

private slots:
    void grabImage(const QImage &image);
    void grabError(const QString &strError);

private:
    static uchar cameraOf(const QThread *thread);
    QThread *answered();
    void stop(QThread *thread);

    Clock &clock;
    QMap<quint8, QUrl> urls;
    QMap<quint8, quint16> widths;
    QMap<quint8, QThread *> grabs;
};
