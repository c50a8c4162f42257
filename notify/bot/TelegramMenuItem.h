#pragma once

#include <QtGlobal>

// The views of the bot's main menu. The value is the item's bit in a chat's
// menu-hide bits, which hide the item and block the view and the cards
// opened from it.
enum class TelegramMenuItem : quint8 {
    ZoneGrid = 0,
    PartGrid = 1,
    RelayGrid = 2,
    ZoneList = 3,
    PartList = 4,
    RelayList = 5,
    Alarms = 6,
    AdcValues = 7,
    Cameras = 8,
};
