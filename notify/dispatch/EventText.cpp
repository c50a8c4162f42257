/*
 * Builds every text form of an event through eventToString, which adds the pieces in a fixed
 * order. The public forms differ only in the flags they pass: listLine matches mailText, and
 * shortListLine matches telegramText.
 */
#include "notify/dispatch/EventText.h"

#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"
#include "panel/model/EventVocabulary.h"
#include "panel/model/EventWording.h"

#include <QLocale>

namespace {

const QString separator = QStringLiteral(", ");

// Digits the same whatever the machine's locale.
QString formatted(const QDateTime &when, const char *format)
{
    // The C locale keeps the digits the same on any machine; each part is wrapped in square
    // brackets.
    return QStringLiteral("[%1]").arg(QLocale::c().toString(when, QLatin1String(format)));
}

} // namespace

QString EventText::eventToString(const EventC2000PP &event, const ConfigC2000PP &config, bool icon,
                                 bool date, bool time, bool number)
{
    QString text;
    if (icon)
        text += pictogram(event.code);
    text += stamp(event, date, time);
    text += QLatin1Char(' ') + EventVocabulary::eventText(event.code);
    const QString object = EventWording::eventObjectText(event, config);
    if (!object.isEmpty())
        text += separator + object;
    const QString part = EventWording::eventPartText(event, config);
    if (!part.isEmpty())
        text += QStringLiteral(", Раздел ") + part;
    // An object without a name is shown by its number.
    const QString objectNumber =
        number || object.isEmpty() ? EventWording::eventObjectNumber(event) : QString();
    if (!objectNumber.isEmpty())
        text += separator + objectNumber;
    const QString user = EventWording::eventUserText(event, config);
    if (!user.isEmpty())
        text += separator + user;
    return text;
}

QString EventText::mailText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    return eventToString(event, config, true, true, true, true);
}

QString EventText::smsText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    return eventToString(event, config, false, false, false, false);
}

QString EventText::telegramText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    return eventToString(event, config, true, false, true, true);
}

QString EventText::listLine(const EventC2000PP &event, const ConfigC2000PP &config)
{
    return eventToString(event, config, true, true, true, true);
}

QString EventText::shortListLine(const EventC2000PP &event, const ConfigC2000PP &config)
{
    return eventToString(event, config, true, false, true, true);
}

QString EventText::pictogram(quint8 code)
{
    const QString own = EventVocabulary::ownEmoji(code);
    // The code's own emoji is used first; its group's emoji is the fallback.
    return own.isEmpty() ? EventVocabulary::groupEmoji(code) : own;
}

QString EventText::stamp(const EventC2000PP &event, bool date, bool time)
{
    // With neither date nor time the stamp is empty, with no asterisk either.
    if (!date && !time)
        return QString();
    QString text;
    // Either of the two time flag bits adds a leading '*'.
    if (event.flags & (EventC2000PP::flagTimeBit0 | EventC2000PP::flagTimeBit1))
        text += QLatin1Char('*');
    const QDateTime when = event.dateTime();
    // With both asked, the date part comes first, then "[hh:mm:ss]".
    if (date)
        text += formatted(when, EventVocabulary::dateFormat);
    if (time)
        text += formatted(when, "hh:mm:ss");
    return text;
}
