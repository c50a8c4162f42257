/*
 * Tracks which configuration clients of the local and TCP canals wait for a snapshot of each
 * camera, in one multimap per canal. requestForClient starts or joins a grab through RtspToImage.
 * The ChatSnapshots signals snapshotEncoded and snapshotFailed are relayed to every client waiting
 * on that camera, and those entries are then removed. A client that leaves a canal loses its
 * entries in that canal's map only.
 */
#include "config/CameraSnapshots.h"

#include "config/ConfigProtocol.h"
#include "config/TelegramCommands.h"
#include "core/WireMessage.h"
#include "notify/camera/ChatSnapshots.h"
#include "notify/camera/RtspToImage.h"

#include <iterator>

namespace {

using Sub = TelegramCommands::TelegramCommand;

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return WireMessage::build(ConfigProtocol::ConfigCommand::Telegram, qint8(sub), fields...);
}

void forgetClient(QMultiMap<quint8, qintptr> &waiting, qintptr client)
{
    // erase returns the following iterator, so the loop stays valid while it removes the client's
    // entries for every camera.
    for (auto it = waiting.begin(); it != waiting.end();)
        it = it.value() == client ? waiting.erase(it) : std::next(it);
}

} // namespace

CameraSnapshots::CameraSnapshots(ConfigProtocol &protocol, RtspToImage &rtsp, ChatSnapshots &chats,
                                 QObject *parent)
    : QObject(parent), protocol(protocol), rtsp(rtsp), chats(chats)
{
    // A descriptor is reused by a later connection, which asked for nothing.
    connect(&protocol.local, &CanalClients::left, this,
            [this](qintptr client) { forgetClient(localClients, client); });
    connect(&protocol.tcp, &CanalClients::left, this,
            [this](qintptr client) { forgetClient(tcpClients, client); });
    connect(&chats, &ChatSnapshots::snapshotEncoded, this, &CameraSnapshots::relayImage);
    connect(&chats, &ChatSnapshots::snapshotFailed, this, &CameraSnapshots::relayError);
}

QMultiMap<quint8, qintptr> &CameraSnapshots::waitingOn(CanalClients &canal)
{
    // Any canal that is not the local one maps to the TCP clients.
    return &canal == &protocol.local ? localClients : tcpClients;
}

// The grab is asked first: a request is kept only when a grab will answer
// it. A grab reports back through queued signals, so it cannot answer before
// the request is kept.
bool CameraSnapshots::requestForClient(CanalClients &canal, qintptr client, quint8 camera)
{
    // When the grab is refused, nothing is stored, so no entry can wait forever.
    if (!rtsp.requestImage(camera))
        return false;
    // Each request adds an entry. A client that asks for camera 3 twice before the picture arrives
    // is therefore sent it twice.
    waitingOn(canal).insert(camera, client);
    return true;
}

void CameraSnapshots::clear()
{
    chats.clear();
    localClients.clear();
    tcpClients.clear();
}

void CameraSnapshots::relayImage(quint8 camera, const QByteArray &jpeg, int pictureBytes)
{
    // pictureBytes is passed on unchanged beside the JPEG.
    sendToClients(camera, message(Sub::SnapshotImage, qint8(camera), jpeg, pictureBytes));
}

void CameraSnapshots::relayError(quint8 camera, const QString &text)
{
    sendToClients(camera, message(Sub::SnapshotError, qint8(camera), text));
}

// The local clients first.
void CameraSnapshots::sendToClients(quint8 camera, const QByteArray &message)
{
    // The local canal is served first, then the TCP canal.
    for (CanalClients *canal : {&protocol.local, &protocol.tcp}) {
        QMultiMap<quint8, qintptr> &waiting = waitingOn(*canal);
        // The client list is copied and the camera's entries are removed before sending. A request
        // made after this point waits for the next grab.
        const QList<qintptr> clients = waiting.values(camera);
        waiting.remove(camera);
        for (qintptr client : clients)
            canal->send(client, message);
    }
}
