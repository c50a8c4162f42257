#pragma once

#include "notify/telegram/TelegramCargo.h"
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
    TelegramCargo cargo = TelegramCargo::Reply;
    // A live list's new text: one still waiting for the same message takes
    // the newer text instead of a second request.
    bool listUpdate = false;
    // Failures on the way, since the first of them.
    int failures = 0;
    // The clock's monotonic time of the first failure; -1 before any.
    qint64 failingSinceMs = -1;
    // Not sent before this monotonic time; 0 when it may go at once.
    qint64 notBeforeMs = 0;

    // Sent as a multipart form rather than as JSON.
    bool isUpload() const;
    // The chat the call is about; 0 when it names none.
    qint64 chat() const;
    bool isAlarm() const { return cargo == TelegramCargo::Alarm; }
    // Sent again after a failure on the way.
    bool carriesEvent() const { return cargo >= TelegramCargo::Event; }
    // The same live list message: this one's text may replace the other's.
    bool foldsInto(const TelegramRequest &waiting) const;
};
