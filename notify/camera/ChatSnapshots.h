#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMultiMap>
#include <QObject>
#include <QString>

class CameraSettings;
class RtspToImage;
class TelegramBot;

// The snapshots the bot's chats wait for, per camera: from a zone event and
// from the bot's camera buttons alike. A request starts the camera's grab or
// joins the one that runs; the grab's picture goes as a photo, or its error
// as a message, to every chat that waits for the camera, which are then
// forgotten: one entry per request, so a chat that asked twice gets the
// photo twice. The photo of an alarm goes as the alarm's text does, ahead of
// the bot's other messages. A camera without an address keeps no request, since no grab
// would ever answer it. Each picture is encoded as JPEG here, once, and
// handed on to whoever else waits for the camera. Worker thread only.
class ChatSnapshots : public QObject {
    Q_OBJECT
public:
    ChatSnapshots(RtspToImage &rtsp, TelegramBot &bot, const CameraSettings &settings,
                  QObject *parent = nullptr);

    // Forgets every chat's request: the settings were loaded afresh.
    void clear();

public slots:
    // False, with nothing kept, for a camera without an address.
    bool requestSnapshot(quint8 camera, qint64 chat, bool alarm = false);
    // A grab's picture, the same JPEG to everyone who waits.
    void relayImage(uchar camera, const QImage &image);
    // A grab's failure.
    void relayError(uchar camera, const QString &text);

signals:
    // Emitted before the chats are sent the photo; pictureBytes is the size
    // of the decoded picture, not the JPEG's.
    void snapshotEncoded(quint8 camera, const QByteArray &jpeg, int pictureBytes);
    // Emitted before the chats are sent the error.
    void snapshotFailed(quint8 camera, const QString &text);

private:
    struct Waiting {
        qint64 chat;
        bool alarm;
    };

    QList<Waiting> takeChats(quint8 camera);
    static QByteArray jpegOf(const QImage &image);

    RtspToImage &rtsp;
    TelegramBot &bot;
    const CameraSettings &settings;
    QMultiMap<quint8, Waiting> chats;
};
