#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QMap>
#include <QString>

#include <tuple>

// The display names of the bot's chats, kept current by the bot
// ("/Base/tlgBotId.bin").
class TelegramChatNames : public SettingsRecord<TelegramChatNames> {
public:
    static constexpr const char *path = Paths::tlgBotId;

    // Chat id → display name.
    QMap<qint64, QString> names;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self) { return std::tie(self.names); }
};
