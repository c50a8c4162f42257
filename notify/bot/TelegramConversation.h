#pragma once

#include "notify/bot/ChatBotInputs.h"
#include "notify/bot/TelegramEventList.h"

#include <QDate>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>

class ChatNameBook;

// What the bot answers to the text messages of its chats: the help, the
// reply keyboard, the main menu, and a live event list that a chat opens
// with "/" and a number and closes with "/stop". Only chats of the
// recipient list are served; any other is told so, at most once a minute,
// and nothing more.
class TelegramConversation : public QObject {
    Q_OBJECT
public:
    TelegramConversation(const ChatBotInputs &inputs, ChatNameBook &names,
                         QObject *parent = nullptr);

    // The chat's live list as a message: edited in place, or sent anew when
    // asked or when it has scrolled out of sight.
    void sendTlgEventList(qint64 chat, bool sendNew);
    // 0 for a chat without a live list.
    quint8 eventListSize(qint64 chat) const;

public slots:
    void slotTlgMessageReceived(qlonglong chat_id, const QString &msg, const QString &first_name,
                                const QString &last_name);
    // A new event the chat sees: into its live list, if it keeps one.
    void liveListEvent(qint64 chat, const QDate &date, const QString &line,
                       const QString &shortLine);

private:
    void showEvents(qint64 chat, quint8 count);
    bool refusalDue(qint64 chat);
    QDateTime now() const;

    ChatBotInputs in;
    ChatNameBook &names;
    QMap<qint64, TelegramEventList> eventLists;
    // The chats refused within the last minute, oldest first.
    QQueue<QPair<QDateTime, qint64>> refusals;
    QSet<qint64> refused;
};
