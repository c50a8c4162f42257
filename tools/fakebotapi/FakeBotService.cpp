/*
 * Answers Bot API calls from in-memory state: answer checks the token path and dispatches on the
 * method to handlers that validate fields and reply through ok or refusal. Sent and injected
 * messages both pass through newMessage, which takes the chat's next id and stores the message, so
 * later edits, deletes and callbacks find it. Injected updates wait in pending with rising ids
 * until a getUpdates offset passes them.
 */
#include "tools/fakebotapi/FakeBotService.h"

#include <QDateTime>
#include <QJsonArray>

#include <cmath>

namespace {

// A text of exactly 4096 characters passes and 4097 is refused; lengths count the UTF-16 units of
// QString.
constexpr int maxTextLength = 4096;
constexpr int maxCaptionLength = 1024;
// Updates past the first 100 stay queued for a later getUpdates.
constexpr int maxUpdatesPerAnswer = 100;

// A chat id as the service takes it: a JSON number or a decimal text.
bool chatIdOf(const QJsonValue &value, qint64 &chatId)
{
    // Well inside qint64, and whole: a float printed as "-1.00123e+12" is no id.
    bool ok = value.isDouble() && std::abs(value.toDouble()) < 1e18 &&
              value.toDouble() == std::trunc(value.toDouble());
    // A number takes the double path, so 12.5 or 1e19 gives false with chatId 0; a string such as
    // "-100" goes through toLongLong, whose own ok replaces the one computed above.
    if (value.isDouble())
        chatId = ok ? qint64(value.toDouble()) : 0;
    else
        chatId = value.toString().toLongLong(&ok);
    // Zero is refused whether it is given as 0 or as "0".
    return ok && chatId != 0;
}

// Empty for a text the service takes.
QString textFault(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("Bad Request: message text is empty");
    if (text.size() > maxTextLength)
        return QStringLiteral("Bad Request: message is too long");
    return QString();
}

// Unreadable values give 0, which no stored message has because ids start at 1.
int messageIdOf(const QJsonValue &value)
{
    return value.isDouble() ? value.toInt() : value.toString().toInt();
}

} // namespace

FakeBotService::Answer FakeBotService::refusal(int status, const QString &description,
                                               const QJsonValue &retryAfter)
{
    QJsonObject body{{"ok", false}, {"error_code", status}, {"description", description}};
    if (!retryAfter.isUndefined())
        body.insert("parameters", QJsonObject{{"retry_after", retryAfter}});
    return {status, body};
}

FakeBotService::Answer FakeBotService::ok(const QJsonValue &result)
{
    return {200, QJsonObject{{"ok", true}, {"result", result}}};
}

FakeBotService::Answer FakeBotService::answer(const FakeBotApiCall &call)
{
    // This is checked before the method, so a wrong token gives 401 even for an unknown method.
    if (call.tokenPath != "bot" + QString::fromLatin1(token))
        return refusal(401, "Unauthorized");
    if (call.method == "getMe")
        return getMe();
    if (call.method == "getUpdates")
        return getUpdates(call);
    if (call.method == "sendMessage")
        return sendMessage(call);
    if (call.method == "editMessageText")
        return editMessageText(call);
    if (call.method == "deleteMessage")
        return deleteMessage(call);
    if (call.method == "sendPhoto")
        return sendFile(call, "photo");
    if (call.method == "sendDocument")
        return sendFile(call, "document");
    return refusal(404, "Not Found");
}

QJsonObject FakeBotService::botUser() const
{
    return {{"id", botId}, {"is_bot", isBot}, {"first_name", "Test"}, {"username", botName}};
}

FakeBotService::Answer FakeBotService::getMe() const
{
    return ok(botUser());
}

FakeBotService::Answer FakeBotService::getUpdates(const FakeBotApiCall &call)
{
    // A missing offset reads as 0 and removes nothing. Updates below the offset are dropped for
    // good; with pending ids 3, 4, 5 and offset 5, only 5 remains, and it is returned again until
    // the offset passes it.
    const int offset = call.queryItem("offset").toInt();
    while (!pending.isEmpty() && pending.first().value("update_id").toInt() < offset)
        pending.removeFirst();
    QJsonArray result;
    for (int i = 0; i < pending.size() && i < maxUpdatesPerAnswer; ++i)
        result.append(pending.at(i));
    return ok(result);
}

void FakeBotService::setChat(const QJsonObject &chat)
{
    chats.insert(qint64(chat.value("id").toDouble()), chat);
}

QJsonObject FakeBotService::chat(qint64 chatId) const
{
    if (chats.contains(chatId))
        return chats.value(chatId);
    // Unset chats are built on each call and are not stored: a positive id gets a private chat,
    // and zero or a negative id gets a supergroup.
    if (chatId > 0)
        return {
            {"id", chatId}, {"type", "private"}, {"first_name", "Иван"}, {"last_name", "Петров"}};
    return {{"id", chatId}, {"type", "supergroup"}, {"title", "Охрана"}};
}

QJsonObject FakeBotService::userOf(qint64 chatId) const
{
    const QJsonObject chatObject = chat(chatId);
    // In a private chat the user shares the chat's id, and elsewhere a fixed user id is used;
    // names fall back to fixed ones when the chat has none, as a supergroup has none.
    const qint64 userId = chatId > 0 ? chatId : 424242;
    return {{"id", userId},
            {"is_bot", false},
            {"first_name", chatObject.value("first_name").toString("Пётр")},
            {"last_name", chatObject.value("last_name").toString("Сидоров")}};
}

QJsonObject FakeBotService::newMessage(qint64 chatId, const QJsonObject &from,
                                       const QJsonObject &content)
{
    // One counter per chat serves both the bot's sends and injected messages, so after id 3 either
    // side gets 4; deleting a message does not give its id back.
    const int id = ++lastIds[chatId];
    QJsonObject message = content;
    message.insert("message_id", id);
    message.insert("from", from);
    message.insert("chat", chat(chatId));
    message.insert("date", QDateTime::currentSecsSinceEpoch());
    messages[chatId].insert(id, message);
    return message;
}

int FakeBotService::injectUpdate(QJsonObject update)
{
    // Ids rise by one across all chats and all update kinds.
    const int id = nextUpdateId++;
    update.insert("update_id", id);
    pending.append(update);
    return id;
}

int FakeBotService::injectMessage(qint64 chatId, const QString &text, const QJsonObject &from)
{
    const QJsonObject message =
        newMessage(chatId, from.isEmpty() ? userOf(chatId) : from, {{"text", text}});
    injectUpdate({{"message", message}});
    return message.value("message_id").toInt();
}

int FakeBotService::injectCallback(qint64 chatId, const QString &data, int messageId)
{
    if (messageId < 0) {
        const QList<QJsonObject> own = botMessages(chatId);
        // With no bot message in the chat, id 0 is used and the callback carries an empty message
        // object.
        messageId = own.isEmpty() ? 0 : own.last().value("message_id").toInt();
    }
    // The callback id equals the update id that injectUpdate is about to assign.
    const QJsonObject callback{{"id", QString::number(nextUpdateId)},
                               {"from", userOf(chatId)},
                               {"chat_instance", "1"},
                               {"data", data},
                               {"message", message(chatId, messageId)}};
    return injectUpdate({{"callback_query", callback}});
}

QJsonObject FakeBotService::message(qint64 chatId, int messageId) const
{
    return messages.value(chatId).value(messageId);
}

QList<QJsonObject> FakeBotService::botMessages(qint64 chatId) const
{
    QList<QJsonObject> own;
    for (const QJsonObject &candidate : messages.value(chatId)) {
        // This compares with the current botId, so changing botId later changes which stored
        // messages count as the bot's.
        if (qint64(candidate.value("from").toObject().value("id").toDouble()) == botId)
            own.append(candidate);
    }
    return own;
}

FakeBotService::Answer FakeBotService::sendMessage(const FakeBotApiCall &call)
{
    qint64 chatId = 0;
    if (!chatIdOf(call.fields.value("chat_id"), chatId))
        return refusal(400, "Bad Request: chat not found");
    const QString text = call.fields.value("text").toString();
    if (!textFault(text).isEmpty())
        return refusal(400, textFault(text));
    QJsonObject content{{"text", text}};
    // The markup is stored as given and is not checked, so a later edit compares against exactly
    // this value.
    if (call.fields.contains("reply_markup"))
        content.insert("reply_markup", call.fields.value("reply_markup"));
    return ok(newMessage(chatId, botUser(), content));
}

FakeBotService::Answer FakeBotService::editMessageText(const FakeBotApiCall &call)
{
    qint64 chatId = 0;
    if (!chatIdOf(call.fields.value("chat_id"), chatId))
        return refusal(400, "Bad Request: chat not found");
    const int id = messageIdOf(call.fields.value("message_id"));
    QJsonObject message = this->message(chatId, id);
    if (message.isEmpty())
        return refusal(400, "Bad Request: message to edit not found");
    const QString text = call.fields.value("text").toString();
    if (!textFault(text).isEmpty())
        return refusal(400, textFault(text));
    const QJsonValue markup = call.fields.value("reply_markup");
    // A missing markup on both sides counts as equal, both being undefined, while omitting a
    // stored markup is a change, and the stored markup is removed below.
    if (message.value("text").toString() == text && message.value("reply_markup") == markup)
        return refusal(400, "Bad Request: message is not modified: specified new message content "
                            "and reply markup are exactly the same as a current content and "
                            "reply markup of the message");
    message.insert("text", text);
    if (markup.isUndefined())
        message.remove("reply_markup");
    else
        message.insert("reply_markup", markup);
    message.insert("edit_date", QDateTime::currentSecsSinceEpoch());
    messages[chatId].insert(id, message);
    return ok(message);
}

FakeBotService::Answer FakeBotService::deleteMessage(const FakeBotApiCall &call)
{
    qint64 chatId = 0;
    if (!chatIdOf(call.fields.value("chat_id"), chatId))
        return refusal(400, "Bad Request: chat not found");
    // remove returns the number of entries taken out, so 0 means no such message, including one
    // already deleted.
    if (messages[chatId].remove(messageIdOf(call.fields.value("message_id"))) == 0)
        return refusal(400, "Bad Request: message to delete not found");
    return ok(true);
}

FakeBotService::Answer FakeBotService::sendFile(const FakeBotApiCall &call, const QByteArray &field)
{
    qint64 chatId = 0;
    if (!chatIdOf(call.fields.value("chat_id"), chatId))
        return refusal(400, "Bad Request: chat not found");
    const FakeBotApiPart file = call.part(field);
    // A part of that name with an empty body is refused like a missing one.
    if (file.body.isEmpty())
        return refusal(400, "Bad Request: there is no " + field + " in the request");
    const QString caption = call.fields.value("caption").toString();
    if (caption.size() > maxCaptionLength)
        return refusal(400, "Bad Request: message caption is too long");
    // Built from the id that newMessage is about to assign: a photo sent to a chat whose last id
    // is 3 gets "photo4" and message id 4.
    const QString fileId = QString::fromLatin1(field) + QString::number(lastMessageId(chatId) + 1);
    const QJsonObject description{{"file_id", fileId},
                                  {"file_name", QString::fromUtf8(file.fileName)},
                                  {"mime_type", QString::fromLatin1(file.contentType)},
                                  {"file_size", file.body.size()}};
    // A photo's content is a one-element array, and a document's is a single object.
    const QJsonValue content =
        field == "photo" ? QJsonValue(QJsonArray{description}) : QJsonValue(description);
    return ok(newMessage(chatId, botUser(), {{"caption", caption}, {field, content}}));
}
