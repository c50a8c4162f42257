#pragma once

#include "notify/bot/TelegramMenuItem.h"
#include "notify/telegram/TelegramBot.h"

#include <QList>
#include <QString>

#include <optional>

// The bot's main menu: nine views, each a button whose callback data is the
// view's code, less those a chat's menu-hide bits hide.
class TelegramMainMenu {
public:
    static constexpr int itemCount = 9;
    static constexpr int columns = 3;

    static QString label(TelegramMenuItem item);
    // The view's code, also the callback data that opens it.
    static QString code(TelegramMenuItem item);
    static std::optional<TelegramMenuItem> itemOfCode(const QString &code);
    static QList<TelegramMenuItem> items();

    // The items left visible, left to right in rows of three; no row at all
    // when every item is hidden.
    static TelegramBot::ButtonRows tlgMainMenu(uint hideBits);
    // The text that goes above those rows.
    static QString title(const TelegramBot::ButtonRows &rows);
};
