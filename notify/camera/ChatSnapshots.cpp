#include "notify/camera/ChatSnapshots.h"

#include "notify/camera/RtspToImage.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/CameraSettings.h"

#include <QBuffer>

ChatSnapshots::ChatSnapshots(RtspToImage &rtsp, TelegramBot &bot, const CameraSettings &settings,
                             QObject *parent)
    : QObject(parent), rtsp(rtsp), bot(bot), settings(settings)
{
}

// The grab is asked first: a request is kept only when a grab will answer
// it. A grab reports back through queued signals, so it cannot answer before
// the request is kept.
bool ChatSnapshots::requestSnapshot(quint8 camera, qint64 chat, bool alarm)
{
    if (!rtsp.requestImage(camera))
        return false;
    chats.insert(camera, {chat, alarm});
    return true;
}

void ChatSnapshots::clear()
{
    chats.clear();
}

// An empty photo would be refused by the Bot API, and an empty picture tells
// nobody anything: a picture that does not encode is a failed snapshot.
void ChatSnapshots::relayImage(uchar camera, const QImage &image)
{
    const QByteArray jpeg = jpegOf(image);
    if (jpeg.isEmpty()) {
        qCritical("[ChatSnapshots::relayImage] Снимок камеры %u не сжат в JPEG и не отправлен",
                  camera);
        relayError(camera, QStringLiteral("Снимок не удалось сжать в JPEG."));
        return;
    }
    emit snapshotEncoded(camera, jpeg, int(image.sizeInBytes()));
    const QString caption = settings.names.value(camera);
    const QList<Waiting> waiting = takeChats(camera);
    for (const Waiting &request : waiting)
        bot.sendPhoto(request.chat, caption, jpeg, request.alarm);
}

void ChatSnapshots::relayError(uchar camera, const QString &text)
{
    emit snapshotFailed(camera, text);
    // One pass: a camera's name may hold "%1" of its own.
    const QString line = QStringLiteral("%1: %2").arg(settings.names.value(camera), text);
    const QList<Waiting> waiting = takeChats(camera);
    for (const Waiting &request : waiting)
        bot.sendMessage(request.chat, line);
}

QList<ChatSnapshots::Waiting> ChatSnapshots::takeChats(quint8 camera)
{
    const QList<Waiting> waiting = chats.values(camera);
    chats.remove(camera);
    return waiting;
}

QByteArray ChatSnapshots::jpegOf(const QImage &image)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPG"))
        return {};
    return jpeg;
}
