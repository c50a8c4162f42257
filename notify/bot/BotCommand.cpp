/*
 * Turns a chat's message into a BotCommand. Named commands match as case-insensitive prefixes, so
 * "/HELPME" counts as Help. Otherwise a "/" followed by a number asks for that many events.
 */
#include "notify/bot/BotCommand.h"

BotCommand BotCommand::parse(const QString &text)
{
    static const struct {
        const char *prefix;
        Kind kind;
    } named[] = {{"/help", Kind::Help},
                 {"/start", Kind::Start},
                 {"/menu", Kind::Menu},
                 {"/stop", Kind::Stop}};
    BotCommand command;
    for (const auto &candidate : named) {
        if (text.startsWith(QLatin1String(candidate.prefix), Qt::CaseInsensitive)) {
            command.kind = candidate.kind;
            return command;
        }
    }
    if (!text.startsWith(QLatin1Char('/')))
        return command;
    bool ok = false;
    // Spaces around the number are dropped, so "/ 20 " gives 20. "/70000" overflows quint16, fails
    // to parse and stays None; "/80" is clamped to 50.
    const quint16 count = text.mid(1).simplified().toUShort(&ok, 10);
    if (ok && count != 0) {
        command.kind = Kind::Count;
        command.count = qMin(count, maxCount);
    }
    return command;
}
