/*
 * Reads a button's callback data into one action and its numbers. parse tries the main-menu code,
 * then each parser in turn: views, cards, commands, charts, snapshots; the first that accepts
 * wins. Each parser matches a prefix, reads the decimal rest and bounds it by the panel's
 * numbering; a zero number refuses the data. Anything refused yields a default callback whose
 * action is None.
 */
#include "notify/bot/BotCallback.h"

#include "notify/bot/TelegramMainMenu.h"
#include "panel/model/ConfigC2000PP.h"

#include <cstddef>

namespace {

// The longest code a card puts in front of the number it repeats.
constexpr int longestCardPrefix = 8;
// Separates a view code from its page number, as in a code followed by "P3".
constexpr char pageMark = 'P';
// Digits of days right after "ZCHART"; the zone number follows them.
constexpr int daysLength = 2;

enum class Kind { Zone, Part, Relay };

struct Prefix {
    const char *text;
    Kind kind;
    quint8 code;
};

struct CardPrefix {
    const char *text;
    TelegramMenuItem list;
    Kind kind;
};

// Each card prefix records the list the card was opened from, which ends up in view.
const CardPrefix cardPrefixes[] = {
    {"MZT", TelegramMenuItem::ZoneGrid, Kind::Zone},
    {"MZL", TelegramMenuItem::ZoneList, Kind::Zone},
    {"MZA", TelegramMenuItem::Alarms, Kind::Zone},
    {"MPT", TelegramMenuItem::PartGrid, Kind::Part},
    {"MPL", TelegramMenuItem::PartList, Kind::Part},
    {"MRT", TelegramMenuItem::RelayGrid, Kind::Relay},
    {"MRL", TelegramMenuItem::RelayList, Kind::Relay},
};

// The last field is the panel's command code for zones and partitions; for relays, nonzero means
// on.
const Prefix commandPrefixes[] = {
    {"ZARM", Kind::Zone, 24},  {"ZDISARM", Kind::Zone, 109}, {"ZON", Kind::Zone, 111},
    {"ZOFF", Kind::Zone, 112}, {"PARM", Kind::Part, 24},     {"PDISARM", Kind::Part, 109},
    {"RLON", Kind::Relay, 1},  {"RLOFF", Kind::Relay, 0},
};

// A failed read is 0, which no action takes.
quint16 decimal(const QString &text)
{
    bool ok = false;
    const quint16 value = text.toUShort(&ok, 10);
    // Leading zeros read as usual, so "007" gives 7, while "", "x" or "70000" give 0.
    return ok ? value : 0;
}

// Partitions and relays are numbered by the low byte; 0 out of range.
quint16 objectNumber(Kind kind, quint16 value)
{
    switch (kind) {
    case Kind::Zone:
        return value <= ConfigC2000PP::zoneCount ? value : 0;
    case Kind::Part:
        // For example, 258 keeps its low byte 2, which is partition 2 when within partCount.
        return (value & 0xFF) <= ConfigC2000PP::partCount ? value & 0xFF : 0;
    case Kind::Relay:
        // Only 0 and multiples of 256 are refused here; for example, 256 gives 0.
        return value & 0xFF;
    }
    return 0;
}

bool takesPrefix(const QString &data, const char *prefix, QString &rest)
{
    if (!data.startsWith(QLatin1String(prefix)))
        return false;
    rest = data.mid(int(qstrlen(prefix)));
    return true;
}

// The first entry of the table whose text begins the data, and the data
// after it; null when none does.
template <typename Entry, std::size_t count>
const Entry *matchedPrefix(const Entry (&table)[count], const QString &data, QString &rest)
{
    for (const Entry &entry : table) {
        if (takesPrefix(data, entry.text, rest))
            return &entry;
    }
    return nullptr;
}

} // namespace

BotCallback BotCallback::parse(const QString &data)
{
    BotCallback callback;
    if (data == QLatin1String("MM")) {
        callback.action = Action::MainMenu;
        return callback;
    }
    if (callback.parseView(data) || callback.parseCard(data) || callback.parseCommand(data) ||
        callback.parseChart(data) || callback.parseSnapshot(data))
        return callback;
    // A fresh object, so fields a failed parser set, such as a page, are not returned.
    return BotCallback();
}

QString BotCallback::pageData(TelegramMenuItem view, int page)
{
    const QString code = TelegramMainMenu::code(view);
    // For example, page 3 gives the code plus "P3"; page 1 and below give the bare code.
    return page <= 1 ? code : code + QLatin1Char(pageMark) + QString::number(page);
}

// A whole code, or a code with its page. A page code is tried before the
// cards, though no card number begins with a letter.
bool BotCallback::parseView(const QString &data)
{
    for (TelegramMenuItem item : TelegramMainMenu::items()) {
        const QString code = TelegramMainMenu::code(item);
        if (data == code) {
            action = Action::View;
            view = item;
            return true;
        }
        if (data.startsWith(code + QLatin1Char(pageMark))) {
            page = decimal(data.mid(code.size() + 1));
            // A bad or zero page ends the view search; the other parsers still get the data.
            if (page == 0)
                return false;
            action = Action::View;
            view = item;
            return true;
        }
    }
    return false;
}

bool BotCallback::parseCard(const QString &data)
{
    QString rest;
    const CardPrefix *prefix = matchedPrefix(cardPrefixes, data, rest);
    if (!prefix)
        return false;
    number = objectNumber(prefix->kind, decimal(rest));
    if (number == 0)
        return false;
    action = Action::Card;
    view = prefix->list;
    // For example, with "MZL007" the rest "007" is 3 bytes, and 3 plus 8 fits in 64, so "007" is
    // kept; a rest too long is replaced by its plain decimal, "7".
    const bool fits = rest.toUtf8().size() + longestCardPrefix <= maxDataBytes;
    numberText = fits ? rest : QString::number(decimal(rest));
    return true;
}

bool BotCallback::parseCommand(const QString &data)
{
    QString rest;
    const Prefix *prefix = matchedPrefix(commandPrefixes, data, rest);
    if (!prefix)
        return false;
    number = objectNumber(prefix->kind, decimal(rest));
    if (number == 0)
        return false;
    switch (prefix->kind) {
    case Kind::Zone:
        action = Action::ZoneCommand;
        code = prefix->code;
        break;
    case Kind::Part:
        action = Action::PartCommand;
        code = prefix->code;
        break;
    case Kind::Relay:
        action = Action::RelayCommand;
        // RLON has code 1 and RLOFF has code 0.
        on = prefix->code != 0;
        break;
    }
    return true;
}

bool BotCallback::parseChart(const QString &data)
{
    QString rest;
    if (!takesPrefix(data, "ZCHART", rest))
        return false;
    const quint16 days = decimal(rest.left(daysLength));
    // For example, "ZCHART0712" gives days 7, zone 12 and 168 hours; two digits allow at most 99
    // days, or 2376 hours.
    number = objectNumber(Kind::Zone, decimal(rest.mid(daysLength)));
    if (days == 0 || number == 0)
        return false;
    action = Action::Chart;
    hours = quint16(days * 24);
    return true;
}

bool BotCallback::parseSnapshot(const QString &data)
{
    QString rest;
    if (!takesPrefix(data, "MVC", rest))
        return false;
    // Cameras keep only the low byte, with no upper bound from the configuration.
    number = decimal(rest) & 0xFF;
    if (number == 0)
        return false;
    action = Action::Snapshot;
    return true;
}
