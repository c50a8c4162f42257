/*
 * Writes one journal line per chat command, with the chat's text flattened to a single line first.
 */
#include "notify/bot/BotJournal.h"

#include "core/LogFile.h"

void BotJournal::write(LogFile &log, qint64 chat, const QString &text)
{
    // One pass: the text may hold "%1" of its own.
    log.write(QStringLiteral("[%1] %2").arg(QString::number(chat), cleaned(text)), true);
}

QString BotJournal::cleaned(QString text)
{
    // Control characters such as tabs and newlines, and Unicode line and paragraph separators,
    // each become one space.
    for (QChar &c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return text;
}
