#pragma once

#include <QString>

class ConfigC2000PP;
struct EventC2000PP;

// The one text form of a panel event, shared by mail, SMS, the bot's
// messages and its live event lists, so that a person reads an event the
// same way whichever way it reached them. The pieces that name zones,
// relays, partitions and users come from the panel configuration.
class EventText {
public:
    // The code's pictogram when icon is on; "*" for an event whose time came
    // with either of its two flag bits, then the date and the time in
    // brackets as asked; the event's text; the object, the partition, the
    // object's number (shown whenever the object has no name) and the user,
    // each after ", ".
    static QString eventToString(const EventC2000PP &event, const ConfigC2000PP &config, bool icon,
                                 bool date, bool time, bool number);

    // The forms of the callers: everything for mail, nothing but the words
    // for SMS, no date in a chat message.
    static QString mailText(const EventC2000PP &event, const ConfigC2000PP &config);
    static QString smsText(const EventC2000PP &event, const ConfigC2000PP &config);
    static QString telegramText(const EventC2000PP &event, const ConfigC2000PP &config);
    // A line of a chat's live event list, with its date and without it.
    static QString listLine(const EventC2000PP &event, const ConfigC2000PP &config);
    static QString shortListLine(const EventC2000PP &event, const ConfigC2000PP &config);

private:
    static QString pictogram(quint8 code);
    static QString stamp(const EventC2000PP &event, bool date, bool time);
};
