#pragma once

#include <QString>

class LogFile;

// The journal of what the bot's chats asked for ("telegram_in.log"): one
// stamped line "[chat] text" per command. The text is the chat's own, so
// its control characters and line breaks become spaces: no message can
// write a line of its own into the journal.
class BotJournal {
public:
    static void write(LogFile &log, qint64 chat, const QString &text);
    static QString cleaned(QString text);
};
