#pragma once

#include <QJsonObject>
#include <QString>

// One object of a Bot API answer, read the way the bot reads it: as the
// bot's own identity (the answer to getMe), or as an update or a message of
// the bot's own. The fields an object lacks keep their defaults.
class TelegramUpdate {
public:
    static TelegramUpdate fromJson(const QJsonObject &object);

    // A JSON number truncated to a whole number; `fallback` for anything
    // else, a fraction-free value out of range included.
    static qint64 wholeNumber(const QJsonValue &value, qint64 fallback);

    // As the bot's identity.
    bool isBot = false;
    qint64 userId = 0;
    QString userName;

    bool hasUpdateId = false;
    qint32 updateId = 0;
    // The data of a pressed inline button.
    QString callbackData;

    // A message was found: that of the update, of its callback, or the
    // object itself when it is a message (the answer to a send).
    bool hasMessage = false;
    bool edited = false;
    bool hasChat = false;
    // 0 without a chat.
    qint64 chatId = 0;
    bool hasMessageId = false;
    int messageId = 0;
    // A private chat's names; a group's title and its type.
    QString firstName;
    QString lastName;
    bool hasSender = false;
    qint64 senderId = 0;
    bool hasText = false;
    QString text;

private:
    void readMessage(const QJsonObject &message);
    void readChat(const QJsonObject &chat);
};
