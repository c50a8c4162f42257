#pragma once

#include "notify/bot/ChatBotInputs.h"
#include "notify/bot/ChatNameBook.h"
#include "notify/bot/TelegramConversation.h"
#include "notify/bot/TelegramInlineMenus.h"

#include <QObject>

// The bot's side of its chats: the book of their names, the answers to
// their text messages with their live event lists, and the inline menus
// with their controls. The owner connects the Bot API client's signals,
// the dispatch's live-list events and the commands, charts and snapshots
// asked for.
class ChatBot : public QObject {
    Q_OBJECT
public:
    explicit ChatBot(const ChatBotInputs &inputs, QObject *parent = nullptr);

    ChatNameBook names;
    TelegramConversation conversation;
    TelegramInlineMenus menus;
};
