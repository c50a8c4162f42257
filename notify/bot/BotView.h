#pragma once

#include "notify/telegram/TelegramBot.h"

#include <QString>

// What one inline menu shows: its text and its rows of (label, callback
// data) buttons.
struct BotView {
    QString text;
    TelegramBot::ButtonRows rows;
};
