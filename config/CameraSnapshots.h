#pragma once

#include <QByteArray>
#include <QMultiMap>
#include <QObject>
#include <QString>

class CanalClients;
class ChatSnapshots;
class ConfigProtocol;
class RtspToImage;

// The snapshots the configuration clients of both channel servers wait for,
// per camera, beside the chats' own: a request starts the camera's grab or
// joins the one that runs, and the grab's picture (as the chats' JPEG) or
// its error goes to every client that waits for the camera, which are then
// forgotten, one entry per request. A camera without an address keeps no
// request. Worker thread only.
class CameraSnapshots : public QObject {
    Q_OBJECT
public:
    CameraSnapshots(ConfigProtocol &protocol, RtspToImage &rtsp, ChatSnapshots &chats,
                    QObject *parent = nullptr);

    // A configuration client's request; false, with nothing kept, for a
    // camera without an address.
    bool requestForClient(CanalClients &canal, qintptr client, quint8 camera);
    // Forgets every request, the chats' too: the settings were loaded afresh.
    void clear();

private:
    QMultiMap<quint8, qintptr> &waitingOn(CanalClients &canal);
    // (15, 21) to the clients.
    void relayImage(quint8 camera, const QByteArray &jpeg, int pictureBytes);
    // (15, 22) to the clients.
    void relayError(quint8 camera, const QString &text);
    void sendToClients(quint8 camera, const QByteArray &message);

    ConfigProtocol &protocol;
    RtspToImage &rtsp;
    ChatSnapshots &chats;
    QMultiMap<quint8, qintptr> localClients;
    QMultiMap<quint8, qintptr> tcpClients;
};
