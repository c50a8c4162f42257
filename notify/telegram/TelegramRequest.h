#pragma once

#include "notify/telegram/TelegramReplyKind.h"

#include <QHttpPart>
#include <QJsonObject>
#include <QString>

// One Bot API call waiting to be sent, or in flight.
class TelegramRequest {
public:
    // The Bot API method name.
    QString method;
    QJsonObject params;
    TelegramReplyKind replyKind = TelegramReplyKind::Nothing;
    // The file of an upload; empty otherwise.
    QHttpPart filePart;
    // Alarm messages are the last to be shed from a full queue.
    bool alarm = false;
    // Times the service has asked the bot to send this again later.
    int rateLimited = 0;

    // Sent as a multipart form rather than as JSON.
    bool isUpload() const;
};
