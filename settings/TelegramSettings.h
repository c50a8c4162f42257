#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <tuple>

// The Telegram bot: its recipients with their filters and menus, the bot's
// token and its proxy ("/Base/tlgBot.bin").
class TelegramSettings : public SettingsRecord<TelegramSettings> {
public:
    static constexpr const char *path = Paths::tlgBot;

    // The recipient list in order; only these chats are served by the bot.
    QList<qint64> chats;
    // Chat → event groups it receives.
    QMap<qint64, QSet<quint8>> groups;
    // Chat → event codes it does not receive.
    QMap<qint64, QSet<quint8>> excludedCodes;
    // Chat → zones it neither sees nor controls.
    QMap<qint64, QSet<quint16>> hiddenZones;
    // Chat → zones it sees but cannot control.
    QMap<qint64, QSet<quint16>> noControlZones;
    // Chat → relays it neither sees nor controls.
    QMap<qint64, QSet<quint8>> hiddenRelays;
    // Events are sent to the chats.
    bool notify = false;
    // The bot polls the Bot API and answers.
    bool botOn = false;
    QByteArray token;
    // Use the SOCKS5 proxy below.
    bool proxy = false;
    QString proxyHost;
    // Used as an unsigned 16-bit number.
    qint16 proxyPort = 0;
    QString proxyUser;
    QString proxyPassword;
    // Chat → cameras whose snapshots it receives.
    QMap<qint64, QSet<quint8>> cameras;
    // Chat → menu-hide bits.
    QMap<qint64, qint32> menuBits;
    // Chat → free note.
    QMap<qint64, QString> chatNotes;

    // The record as the settings message carries it: `inserted` (the bot's
    // status and the chat names) goes between the proxy password and the
    // cameras.
    QByteArray toMessageBytes(const QByteArray &inserted) const;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tuple_cat(botFields(self), chatFields(self));
    }

private:
    // Up to the proxy password.
    template <typename Self> static auto botFields(Self &self)
    {
        return std::tie(self.chats, self.groups, self.excludedCodes, self.hiddenZones,
                        self.noControlZones, self.hiddenRelays, self.notify, self.botOn, self.token,
                        self.proxy, self.proxyHost, self.proxyPort, self.proxyUser,
                        self.proxyPassword);
    }

    template <typename Self> static auto chatFields(Self &self)
    {
        return std::tie(self.cameras, self.menuBits, self.chatNotes);
    }
};
