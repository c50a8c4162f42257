#pragma once

#include "notify/bot/BotView.h"
#include "notify/bot/BotViewInputs.h"
#include "notify/bot/TelegramMenuItem.h"

#include <QList>
#include <QString>

// The views of the main menu's items: the grids and lists of zones,
// partitions and relays with their states, the zones in alarm, the zones'
// ADC values and counters, and the cameras. Each shows what the chat sees,
// a page at a time when it would not fit one keyboard or one message.
class BotLists {
public:
    static constexpr int gridColumns = 5;
    // Pages stay well within the Bot API's 100 buttons of one keyboard,
    // with the rows that lead away from them.
    static constexpr int gridPageSize = 80;
    static constexpr int listPageSize = 40;
    // Lines of values on one page, well within one message.
    static constexpr int adcPageSize = 30;

    static BotView view(const BotViewInputs &in, TelegramMenuItem view, int page);
    // The data that goes back from a card to the page of the list that holds
    // its object.
    static QString backData(const BotViewInputs &in, TelegramMenuItem list, quint16 number);

private:
    struct Entry {
        quint16 number;
        QString emoji;
        QString description;
        QString state;
    };

    static QList<Entry> entries(const BotViewInputs &in, TelegramMenuItem view);
    static QList<Entry> zoneEntries(const BotViewInputs &in, bool alarmsOnly);
    static QList<Entry> partEntries(const BotViewInputs &in);
    static QList<Entry> relayEntries(const BotViewInputs &in);
    static bool isGrid(TelegramMenuItem view);
    static int pageSize(TelegramMenuItem view);
    static QString title(TelegramMenuItem view);
    static BotView objectView(const BotViewInputs &in, TelegramMenuItem view, int page);
    static BotView adcView(const BotViewInputs &in, int page);
    static BotView cameraView(const BotViewInputs &in, int page);
};
