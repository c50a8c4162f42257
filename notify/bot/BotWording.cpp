/*
 * Holds the formatting rules the bot's views share: pictograms, relay words, the time stamp, which
 * zone types carry a value, a zone's value with its age, and cutting text to one message.
 */
#include "notify/bot/BotWording.h"

#include "panel/model/AdcConversion.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventVocabulary.h"
#include "panel/model/StateC2000PP.h"

#include <QLocale>

QString BotWording::stateEmoji(quint8 code)
{
    return EventVocabulary::ownEmoji(code);
}

QString BotWording::relayEmoji(bool on)
{
    return on ? QStringLiteral("🟡") : QStringLiteral("⚪");
}

QString BotWording::relayStateText(bool on)
{
    return on ? QStringLiteral("включено") : QStringLiteral("выключено");
}

// Digits the same whatever the machine's locale.
QString BotWording::stamp(const QDateTime &now)
{
    return QStringLiteral(" [%1]").arg(
        QLocale::c().toString(now, QStringLiteral("dd.MM.yyyy, hh:mm:ss")));
}

bool BotWording::measures(int type)
{
    return type == 6 || type == 7 || type == 8;
}

QString BotWording::zoneValue(const ConfigC2000PP &config, const StateC2000PP &state, quint16 zone,
                              const QDateTime &now)
{
    const int type = config.getShType(zone);
    QString value;
    // A type-7 zone takes only its counter. Without a counter it shows nothing, even if it has an
    // ADC value.
    if (counts(type) && state.hasShCounter(zone))
        value = QString::number(state.shCounter(zone));
    else if (measures(type) && !counts(type) && state.hasShAdc(zone))
        value = AdcConversion::shAdcText(zone, state.shAdc(zone), &config);
    if (value.isEmpty())
        return value;
    const QDateTime updated = state.shLastUpdate(zone);
    // A reading with no valid time, or one dated after now, gets no time. One older than 60
    // seconds gets " [hh:mm:ss]".
    if (updated.isValid() && updated.secsTo(now) > freshSeconds)
        value +=
            QStringLiteral(" [%1]").arg(QLocale::c().toString(updated, QStringLiteral("hh:mm:ss")));
    return value;
}

QString BotWording::fitted(const QString &text)
{
    if (text.size() <= maxText)
        return text;
    const QString more = QStringLiteral("\n…");
    // Room is kept for the "\n…" tail, so the result never exceeds maxText.
    QString cut = text.left(maxText - more.size());
    // At a line break, unless that would leave little of a long line.
    const int lineEnd = cut.lastIndexOf(QLatin1Char('\n'));
    // Take 5000 characters with a break at 4000: the cut ends at 4000 and the result has 4002
    // characters. With no break past the half, the cut stays at 4094 but drops a trailing high
    // surrogate, so no pair is split.
    if (lineEnd > maxText / 2)
        cut.truncate(lineEnd);
    else if (cut.at(cut.size() - 1).isHighSurrogate())
        cut.chop(1);
    return cut + more;
}
