#include "config/CameraSnapshots.h"

#include "config/ConfigProtocol.h"
#include "config/TelegramCommands.h"
#include "core/WireMessage.h"
#include "notify/camera/RtspToImage.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/CameraSettings.h"

#include <QBuffer>

#include <iterator>

namespace {

using Sub = TelegramCommands::TelegramCommand;

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return WireMessage::build(ConfigProtocol::ConfigCommand::Telegram, qint8(sub), fields...);
}

void forgetClient(QMultiMap<quint8, qintptr> &waiting, qintptr client)
{
    for (auto it = waiting.begin(); it != waiting.end();)
        it = it.value() == client ? waiting.erase(it) : std::next(it);
}

} // namespace

CameraSnapshots::CameraSnapshots(ConfigProtocol &protocol, RtspToImage &rtsp, TelegramBot &bot,
                                 const CameraSettings &settings, QObject *parent)
    : QObject(parent), protocol(protocol), rtsp(rtsp), bot(bot), settings(settings)
{
    // A descriptor is reused by a later connection, which asked for nothing.
    connect(&protocol.local, &CanalClients::left, this,
            [this](qintptr client) { forgetClient(localClients, client); });
    connect(&protocol.tcp, &CanalClients::left, this,
            [this](qintptr client) { forgetClient(tcpClients, client); });
}

QMultiMap<quint8, qintptr> &CameraSnapshots::waitingOn(CanalClients &canal)
{
    return &canal == &protocol.local ? localClients : tcpClients;
}

// The grab is asked first: a request is kept only when a grab will answer
// it. A grab reports back through queued signals, so it cannot answer before
// the request is kept.
bool CameraSnapshots::requestForClient(CanalClients &canal, qintptr client, quint8 camera)
{
    if (!rtsp.requestImage(camera))
        return false;
    waitingOn(canal).insert(camera, client);
    return true;
}

bool CameraSnapshots::requestSnapshot(quint8 camera, qint64 chat)
{
    if (!rtsp.requestImage(camera))
        return false;
    chats.insert(camera, chat);
    return true;
}

void CameraSnapshots::clear()
{
    chats.clear();
    localClients.clear();
    tcpClients.clear();
}

// An empty photo would be refused by the Bot API, and an empty picture tells
// a client nothing: a picture that does not encode is a failed snapshot.
void CameraSnapshots::relayImage(uchar camera, const QImage &image)
{
    const QByteArray jpeg = jpegOf(image);
    if (jpeg.isEmpty()) {
        qCritical("[CameraSnapshots::relayImage] Снимок камеры %u не сжат в JPEG и не отправлен",
                  camera);
        relayError(camera, QStringLiteral("Снимок не удалось сжать в JPEG."));
        return;
    }
    sendToClients(camera,
                  message(Sub::SnapshotImage, qint8(camera), jpeg, int(image.sizeInBytes())));
    const QString caption = settings.names.value(camera);
    const QList<qint64> waiting = takeChats(camera);
    for (qint64 chat : waiting)
        bot.sendPhoto(chat, caption, jpeg);
}

void CameraSnapshots::relayError(uchar camera, const QString &text)
{
    sendToClients(camera, message(Sub::SnapshotError, qint8(camera), text));
    // One pass: a camera's name may hold "%1" of its own.
    const QString line = QStringLiteral("%1: %2").arg(settings.names.value(camera), text);
    const QList<qint64> waiting = takeChats(camera);
    for (qint64 chat : waiting)
        bot.sendMessage(chat, line);
}

// The local clients first.
void CameraSnapshots::sendToClients(quint8 camera, const QByteArray &message)
{
    for (CanalClients *canal : {&protocol.local, &protocol.tcp}) {
        QMultiMap<quint8, qintptr> &waiting = waitingOn(*canal);
        const QList<qintptr> clients = waiting.values(camera);
        waiting.remove(camera);
        for (qintptr client : clients)
            canal->send(client, message);
    }
}

QList<qint64> CameraSnapshots::takeChats(quint8 camera)
{
    const QList<qint64> waiting = chats.values(camera);
    chats.remove(camera);
    return waiting;
}

QByteArray CameraSnapshots::jpegOf(const QImage &image)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPG"))
        return {};
    return jpeg;
}
