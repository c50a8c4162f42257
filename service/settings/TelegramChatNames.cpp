/*
 * Persists the chat-name map at Paths::tlgBotId; load clears it unless the file decodes whole, and
 * since fields() ties only names, equality is plain map equality.
 */
#include "service/settings/TelegramChatNames.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray TelegramChatNames::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

bool TelegramChatNames::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void TelegramChatNames::load()
{
    if (SettingsFile::load(Paths::tlgBotId, [this](const QByteArray &data) {
            return fromBytes(data);
        }) != SettingsFile::Load::Loaded)
        *this = TelegramChatNames();
}

bool TelegramChatNames::save() const
{
    return SettingsFile::save(Paths::tlgBotId, toBytes());
}

bool TelegramChatNames::operator==(const TelegramChatNames &other) const
{
    return fields(*this) == fields(other);
}
