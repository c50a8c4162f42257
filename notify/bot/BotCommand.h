#pragma once

#include <QString>

// A text message to the bot read as one of its commands: "/help", "/start",
// "/menu", "/stop" (each a prefix, in any case) or "/" with a number of
// events to show. Anything else is no command.
class BotCommand {
public:
    enum class Kind { None, Help, Start, Menu, Stop, Count };

    // The most events a live event list shows.
    static constexpr quint16 maxCount = 50;

    static BotCommand parse(const QString &text);

    Kind kind = Kind::None;
    // Count: 1 to maxCount.
    quint16 count = 0;
};
