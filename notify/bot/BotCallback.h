#pragma once

#include "notify/bot/TelegramMenuItem.h"

#include <QString>

// The callback data of one of the bot's inline buttons, read as what it
// asks for. The data comes from outside: every zone, partition, relay and
// camera number is taken only within the panel's own numbering, and
// anything else reads as no action at all.
//
// The codes, compared case-sensitively and in this order: "MM" and the
// nine view codes whole; a view code followed by "P" and a page; a list
// code followed by the number of the object whose card it opens; the zone,
// partition and relay commands; "ZCHART" with two digits of days and a
// zone; "MVC" with a camera.
class BotCallback {
public:
    enum class Action {
        None,
        MainMenu,
        View,
        Card,
        ZoneCommand,
        PartCommand,
        RelayCommand,
        Chart,
        Snapshot,
    };

    // Bytes the Bot API takes as the data of one button.
    static constexpr int maxDataBytes = 64;

    static BotCallback parse(const QString &data);
    // The data of a view's page; page 1 is the view's own code.
    static QString pageData(TelegramMenuItem view, int page);

    Action action = Action::None;
    // View and Card: the view shown, or the list the card was opened from.
    TelegramMenuItem view = TelegramMenuItem::ZoneGrid;
    // View: 1 or more.
    int page = 1;
    // Card and the commands: the zone (1 to 512), partition (1 to 64),
    // relay (1 to 255) or camera (1 to 255).
    quint16 number = 0;
    // Card: the number as it came, to be repeated in the card's buttons;
    // its plain decimal form when it would make their data too long.
    QString numberText;
    // ZoneCommand and PartCommand: the panel's command code.
    quint8 code = 0;
    // RelayCommand.
    bool on = false;
    // Chart: the days asked for, in hours.
    quint16 hours = 0;

private:
    bool parseView(const QString &data);
    bool parseCard(const QString &data);
    bool parseCommand(const QString &data);
    bool parseChart(const QString &data);
    bool parseSnapshot(const QString &data);
};
