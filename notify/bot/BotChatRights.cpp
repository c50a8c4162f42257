/*
 * Answers, for one chat, which zones, partitions and relays it sees and which zones and partitions
 * it controls, from per-chat sets copied out of the Telegram settings at construction. A
 * partition's rights follow from its zones, and the list methods filter the configuration's lists
 * by these answers.
 */
#include "notify/bot/BotChatRights.h"

#include "panel/model/ConfigC2000PP.h"
#include "settings/TelegramSettings.h"

#include <algorithm>

// A chat with no entry gets empty sets and zero bits, so every zone and relay counts as seen, and
// every zone as controlled.
BotChatRights::BotChatRights(const TelegramSettings &settings, qint64 chat)
    : isListed(settings.chats.contains(chat)), bits(uint(settings.menuBits.value(chat))),
      hiddenZones(settings.hiddenZones.value(chat)),
      noControlZones(settings.noControlZones.value(chat)),
      hiddenRelays(settings.hiddenRelays.value(chat)), cameraSet(settings.cameras.value(chat))
{
}

bool BotChatRights::seesZone(quint16 zone) const
{
    return !hiddenZones.contains(zone);
}

bool BotChatRights::controlsZone(quint16 zone) const
{
    // A hidden zone is never controlled, even when it is missing from the no-control set.
    return seesZone(zone) && !noControlZones.contains(zone);
}

bool BotChatRights::seesRelay(quint8 relay) const
{
    return !hiddenRelays.contains(relay);
}

bool BotChatRights::seesPart(const ConfigC2000PP &config, quint8 part) const
{
    const QSet<quint16> zones = config.partZones(part);
    // A partition with no zones is neither seen nor controlled, and one hidden zone hides the
    // whole partition.
    return !zones.isEmpty() &&
           std::all_of(zones.begin(), zones.end(), [this](quint16 zone) { return seesZone(zone); });
}

bool BotChatRights::controlsPart(const ConfigC2000PP &config, quint8 part) const
{
    const QSet<quint16> zones = config.partZones(part);
    return !zones.isEmpty() && std::all_of(zones.begin(), zones.end(),
                                           [this](quint16 zone) { return controlsZone(zone); });
}

QList<quint16> BotChatRights::zones(const ConfigC2000PP &config) const
{
    QList<quint16> seen;
    for (quint16 zone : config.shList) {
        if (seesZone(zone))
            seen.append(zone);
    }
    return seen;
}

QList<quint8> BotChatRights::parts(const ConfigC2000PP &config) const
{
    QList<quint8> seen;
    for (quint8 part : config.partList) {
        if (seesPart(config, part))
            seen.append(part);
    }
    return seen;
}

QList<quint8> BotChatRights::relays(const ConfigC2000PP &config) const
{
    QList<quint8> seen;
    for (quint8 relay : config.rlList) {
        if (seesRelay(relay))
            seen.append(relay);
    }
    return seen;
}
