#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <tuple>

// The display names of the bot's chats, kept current by the bot
// ("/Base/tlgBotId.bin").
class TelegramChatNames {
public:
    // Chat id → display name.
    QMap<qint64, QString> names;

    QByteArray toBytes() const;
    // Takes the record only when `data` holds a whole, sound one.
    bool fromBytes(const QByteArray &data);
    // The stored record; the defaults when the file is missing, empty or
    // damaged (the last with a critical message).
    void load();
    bool save() const;

    bool operator==(const TelegramChatNames &other) const;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self) { return std::tie(self.names); }
};
