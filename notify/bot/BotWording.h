#pragma once

#include <QDateTime>
#include <QString>

class ConfigC2000PP;
class StateC2000PP;

// The pieces the bot's menus and cards are written with, and the bound of
// a message's text.
class BotWording {
public:
    // Characters (UTF-16 units) the Bot API takes in one message.
    static constexpr int maxText = 4096;
    // A reading older than this shows when it arrived.
    static constexpr qint64 freshSeconds = 60;

    // The code's own pictogram; empty for a code without one.
    static QString stateEmoji(quint8 code);
    static QString relayEmoji(bool on);
    // "включено" or "выключено".
    static QString relayStateText(bool on);
    // " [dd.MM.yyyy, hh:mm:ss]": every view carries it, so a refresh always
    // changes the message.
    static QString stamp(const QDateTime &now);

    // A zone that measures: ADC (types 6 and 8) or counter (type 7).
    static bool measures(int type);
    static bool counts(int type) { return type == 7; }
    // The zone's last ADC value or counter, with the time it arrived when
    // that is not fresh; empty while it has none or measures nothing.
    static QString zoneValue(const ConfigC2000PP &config, const StateC2000PP &state, quint16 zone,
                             const QDateTime &now);

    // The text cut to fit one message, at a line break where one is near,
    // with a last line that says there is more; a text that fits is left as
    // it is.
    static QString fitted(const QString &text);
};
