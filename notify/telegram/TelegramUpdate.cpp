/*
 * Reads a Bot API JSON object into the flat fields of TelegramUpdate, tolerating absent or
 * mistyped keys. fromJson takes the identity fields, the update id and a callback's button data.
 * It then finds the message, whether nested under "message", the callback itself or the object as
 * a message, and readMessage fills its id, sender and text, handing the chat to readChat. Every
 * number passes through wholeNumber, so a non-number or out-of-range value yields the caller's
 * fallback instead of an overflowing cast.
 */
#include "notify/telegram/TelegramUpdate.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// 2^63: the first double beyond qint64.
constexpr double int64Bound = 9223372036854775808.0;

QJsonObject objectAt(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isObject() ? value.toObject() : QJsonObject();
}

bool hasObject(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).isObject();
}

} // namespace

qint64 TelegramUpdate::wholeNumber(const QJsonValue &value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    // Truncating first lets the range test catch NaN and infinity; 2^63 is refused, since qint64
    // tops out at 2^63-1, while -2^63 itself is accepted.
    const double number = std::trunc(value.toDouble());
    if (!std::isfinite(number) || number >= int64Bound || number < -int64Bound)
        return fallback;
    return qint64(number);
}

TelegramUpdate TelegramUpdate::fromJson(const QJsonObject &object)
{
    TelegramUpdate update;
    update.isBot = object.value(QLatin1String("is_bot")).toBool();
    update.userId = wholeNumber(object.value(QLatin1String("id")), 0);
    update.userName = object.value(QLatin1String("username")).toString();

    // The fallback, qint64's minimum, lies below qint32's range, so a missing update_id leaves
    // hasUpdateId false instead of reading as 0.
    const qint64 updateId =
        wholeNumber(object.value(QLatin1String("update_id")), std::numeric_limits<qint64>::min());
    update.hasUpdateId = updateId >= std::numeric_limits<qint32>::min() &&
                         updateId <= std::numeric_limits<qint32>::max();
    update.updateId = update.hasUpdateId ? qint32(updateId) : 0;

    const bool isCallback = hasObject(object, "callback_query");
    // callbackData is set before readMessage runs, so readChat skips the names for a callback
    // whose data is non-empty.
    const QJsonObject current = isCallback ? objectAt(object, "callback_query") : object;
    if (isCallback)
        update.callbackData = current.value(QLatin1String("data")).toString();
    if (hasObject(current, "message"))
        update.readMessage(objectAt(current, "message"));
    else if (current.contains(QLatin1String("message_id")) || isCallback)
        update.readMessage(current);
    return update;
}

void TelegramUpdate::readMessage(const QJsonObject &message)
{
    hasMessage = true;
    edited = message.contains(QLatin1String("edit_date"));
    const qint64 id =
        wholeNumber(message.value(QLatin1String("message_id")), std::numeric_limits<qint64>::min());
    hasMessageId = id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max();
    messageId = hasMessageId ? int(id) : 0;
    if (hasObject(message, "chat"))
        readChat(objectAt(message, "chat"));
    if (hasObject(message, "from")) {
        hasSender = true;
        senderId = wholeNumber(objectAt(message, "from").value(QLatin1String("id")), 0);
    }
    const QJsonValue textValue = message.value(QLatin1String("text"));
    hasText = textValue.isString();
    text = textValue.toString();
}

void TelegramUpdate::readChat(const QJsonObject &chat)
{
    hasChat = true;
    chatId = wholeNumber(chat.value(QLatin1String("id")), 0);
    if (!callbackData.isEmpty())
        return;
    const QString type = chat.value(QLatin1String("type")).toString();
    if (type == QLatin1String("private")) {
        firstName = chat.value(QLatin1String("first_name")).toString();
        lastName = chat.value(QLatin1String("last_name")).toString();
    } else {
        firstName = chat.value(QLatin1String("title")).toString();
        lastName = type;
    }
}
