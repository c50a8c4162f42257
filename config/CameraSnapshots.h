#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMultiMap>
#include <QObject>
#include <QString>

class CameraSettings;
class CanalClients;
class ConfigProtocol;
class RtspToImage;
class TelegramBot;

// The snapshots that are waited for, per camera: by the bot's chats (a zone
// event, a camera button) and by the configuration clients of both channel
// servers. A request starts the camera's grab or joins the one that runs;
// the grab's picture, or its error, goes to every request of that camera,
// which is then forgotten: one entry per request, so a chat that asked twice
// gets the photo twice. A camera without an address keeps no request, since
// no grab would ever answer it. Worker thread only.
class CameraSnapshots : public QObject {
    Q_OBJECT
public:
    CameraSnapshots(ConfigProtocol &protocol, RtspToImage &rtsp, TelegramBot &bot,
                    const CameraSettings &settings, QObject *parent = nullptr);

    // A configuration client's request; false, with nothing kept, for a
    // camera without an address.
    bool requestForClient(CanalClients &canal, qintptr client, quint8 camera);
    // Forgets every request: the settings were loaded afresh.
    void clear();

public slots:
    // The one entry point for a chat, from a zone event and from the bot's
    // camera buttons alike; false, with nothing kept, for a camera without
    // an address.
    bool requestSnapshot(quint8 camera, qint64 chat);
    // A grab's picture: as JPEG to the clients (15, 21) and as a photo to the
    // chats that wait for it.
    void relayImage(uchar camera, const QImage &image);
    // A grab's failure: (15, 22) to the clients, a message to the chats.
    void relayError(uchar camera, const QString &text);

private:
    QMultiMap<quint8, qintptr> &waitingOn(CanalClients &canal);
    void sendToClients(quint8 camera, const QByteArray &message);
    QList<qint64> takeChats(quint8 camera);
    static QByteArray jpegOf(const QImage &image);

    ConfigProtocol &protocol;
    RtspToImage &rtsp;
    TelegramBot &bot;
    const CameraSettings &settings;
    QMultiMap<quint8, qint64> chats;
    QMultiMap<quint8, qintptr> localClients;
    QMultiMap<quint8, qintptr> tcpClients;
};
