#pragma once

#include <QList>
#include <QObject>
#include <QString>

class TelegramChatNames;
class TelegramSettings;

// The book of the chats' display names ("/Base/tlgBotId.bin"), kept current
// from every message the bot receives or sends, so that the configuration
// tool can show whom a chat id belongs to, and learn the ids of chats that
// write to the bot before they are listed. Anyone may write to a bot: of
// the chats outside the recipient list only the newest are kept, so that
// strangers cannot grow the file without bound.
class ChatNameBook : public QObject {
    Q_OBJECT
public:
    static constexpr int maxStrangers = 100;

    ChatNameBook(TelegramChatNames &names, const TelegramSettings &settings,
                 QObject *parent = nullptr);

signals:
    // A chat's name changed and was stored.
    void chatNameChanged(qint64 chat, const QString &name);

public slots:
    // "first_name last_name", written and announced only when it changed.
    void updateChatName(qlonglong chat, const QString &first_name, const QString &last_name);

private:
    void keepNewestStrangers(qint64 chat);

    TelegramChatNames &book;
    const TelegramSettings &settings;
    // Chats outside the recipient list named since the start, oldest first.
    QList<qint64> strangers;
};
