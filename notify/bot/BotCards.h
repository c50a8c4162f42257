#pragma once

#include "notify/bot/BotView.h"
#include "notify/bot/BotViewInputs.h"
#include "notify/bot/TelegramMenuItem.h"

#include <QString>

#include <optional>

// The control card of one zone, partition or relay, opened from a list:
// its state, the command buttons the chat may use, chart buttons for a zone
// that measures, and the way back to the list. The number's text as it
// came is repeated in every button, so that a refresh shows the same card.
class BotCards {
public:
    // Nothing for an object the chat does not see.
    static std::optional<BotView> card(const BotViewInputs &in, TelegramMenuItem list,
                                       quint16 number, const QString &numberText);

private:
    static std::optional<BotView> zoneCard(const BotViewInputs &in, quint16 zone, const QString &s);
    static std::optional<BotView> partCard(const BotViewInputs &in, quint8 part, const QString &s);
    static std::optional<BotView> relayCard(const BotViewInputs &in, quint8 relay,
                                            const QString &s);
    static QString zoneLine(const BotViewInputs &in, quint16 zone, const QString &number);
};
