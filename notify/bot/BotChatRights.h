#pragma once

#include "notify/bot/TelegramMenuItem.h"

#include <QList>
#include <QSet>

class ConfigC2000PP;
class TelegramSettings;

// What one chat may see and do through the bot, as its settings stand: only
// a chat of the recipient list is served at all; it sees the zones and
// relays it does not hide and the partitions all of whose zones it sees,
// and it commands those of them that hold no zone it may not control. The
// menu-hide bits hide views, never commands.
class BotChatRights {
public:
    BotChatRights(const TelegramSettings &settings, qint64 chat);

    bool listed() const { return isListed; }
    uint hideBits() const { return bits; }
    bool hides(TelegramMenuItem item) const { return bits & (1u << int(item)); }

    bool seesZone(quint16 zone) const;
    bool controlsZone(quint16 zone) const;
    bool seesRelay(quint8 relay) const;
    // A partition without zones is no partition the chat can see.
    bool seesPart(const ConfigC2000PP &config, quint8 part) const;
    bool controlsPart(const ConfigC2000PP &config, quint8 part) const;
    bool takesCamera(quint8 camera) const { return cameraSet.contains(camera); }
    const QSet<quint8> &cameras() const { return cameraSet; }

    // The configured objects the chat sees, in ascending order.
    QList<quint16> zones(const ConfigC2000PP &config) const;
    QList<quint8> parts(const ConfigC2000PP &config) const;
    QList<quint8> relays(const ConfigC2000PP &config) const;

private:
    bool isListed;
    uint bits;
    QSet<quint16> hiddenZones;
    QSet<quint16> noControlZones;
    QSet<quint8> hiddenRelays;
    QSet<quint8> cameraSet;
};
