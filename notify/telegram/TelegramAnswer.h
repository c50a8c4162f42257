#pragma once

#include "notify/telegram/TelegramUpdate.h"

#include <QByteArray>
#include <QList>
#include <QString>

// A Bot API answer: its objects when "ok" is true, its code, description
// and the wait it asks for when it refuses a request. A body that is not a
// JSON object reads as a refusal without a code.
class TelegramAnswer {
public:
    static TelegramAnswer decode(const QByteArray &body);

    bool ok = false;
    // "result" when an object, else each object of a "result" array, in order.
    QList<TelegramUpdate> objects;
    int errorCode = 0;
    QString description;
    // Seconds; -1 when not given. A wait given that is no whole number of
    // seconds an int holds from 0 up (negative, too large, not a number)
    // reads as the largest int: a wait its reader caps, never a short one.
    int retryAfter = -1;

private:
    // Qt's parser loses the earlier value of a key given twice when that
    // value is an object or an array, and never frees it. No answer of the
    // service repeats a key or escapes one, so such a body is dropped unread.
    static bool mayRepeatAKey(const QByteArray &body);
    void readResult(const QJsonValue &result);
    void readRefusal(const QJsonObject &answer);
};
