#pragma once

// What the answer to a POST request does when it is the bot's own message.
enum class TelegramReplyKind : int {
    Nothing = 0,
    // TelegramBot::messageSent is emitted.
    MessageSent = 1,
    // The message becomes the chat's live list message.
    ListMessage = 2,
    // The message becomes the chat's inline menu message.
    MenuMessage = 3,
};
