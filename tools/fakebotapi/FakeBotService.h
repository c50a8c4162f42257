#pragma once

#include "tools/fakebotapi/FakeBotApiCall.h"

#include <QJsonObject>
#include <QList>
#include <QMap>

// What the fake Bot API answers: the bot's identity, the chats with their
// messages (ids grow per chat, shared by the bot's sends and the users'
// messages) and the updates waiting to be fetched. Refusals carry the
// service's own descriptions.
class FakeBotService {
public:
    struct Answer {
        int status = 200;
        QJsonObject body;
    };

    // With "parameters": {"retry_after"} when that is defined.
    static Answer refusal(int status, const QString &description,
                          const QJsonValue &retryAfter = QJsonValue::Undefined);

    Answer answer(const FakeBotApiCall &call);

    // Any other token is refused with 401.
    QByteArray token = "123456789:TEST-token_for_the_fake";
    qint64 botId = 5000001;
    QString botName = QStringLiteral("test_bot");
    bool isBot = true;

    // Replaces the chat of that "id"; chats not set are private for positive
    // ids and supergroups for negative ones.
    void setChat(const QJsonObject &chat);
    QJsonObject chat(qint64 chatId) const;

    // A text message from a user (the private chat's own user by default);
    // returns its message id.
    int injectMessage(qint64 chatId, const QString &text, const QJsonObject &from = QJsonObject());
    // A press of an inline button on the bot's message (its last one in the
    // chat by default); returns the update id.
    int injectCallback(qint64 chatId, const QString &data, int messageId = -1);
    // Any update; it is given the next update id, which is returned.
    int injectUpdate(QJsonObject update);
    void setNextUpdateId(int id) { nextUpdateId = id; }

    // 0 for a chat without messages.
    int lastMessageId(qint64 chatId) const { return lastIds.value(chatId); }
    // An empty object when the chat has no such message (or it was deleted).
    QJsonObject message(qint64 chatId, int messageId) const;
    // The bot's messages still standing in the chat, oldest first.
    QList<QJsonObject> botMessages(qint64 chatId) const;

private:
    Answer getMe() const;
    Answer getUpdates(const FakeBotApiCall &call);
    Answer sendMessage(const FakeBotApiCall &call);
    Answer editMessageText(const FakeBotApiCall &call);
    Answer deleteMessage(const FakeBotApiCall &call);
    Answer sendFile(const FakeBotApiCall &call, const QByteArray &field);

    QJsonObject botUser() const;
    QJsonObject userOf(qint64 chatId) const;
    QJsonObject newMessage(qint64 chatId, const QJsonObject &from, const QJsonObject &content);
    static Answer ok(const QJsonValue &result);

    QMap<qint64, QJsonObject> chats;
    QMap<qint64, int> lastIds;
    QMap<qint64, QMap<int, QJsonObject>> messages;
    QList<QJsonObject> pending;
    int nextUpdateId = 1;
};
