/*
 * Persists the Telegram record at Paths::tlgBot and also builds the byte form that toMessageBytes
 * hands out.
 */
#include "service/settings/TelegramSettings.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray TelegramSettings::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

QByteArray TelegramSettings::toMessageBytes(const QByteArray &inserted) const
{
    // The message form splices inserted between the encodings of botFields and chatFields; a data
    // stream writes no header of its own, so the parts join into one continuous field sequence.
    return SettingsFile::encode(botFields(*this)) + inserted +
           SettingsFile::encode(chatFields(*this));
}

bool TelegramSettings::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void TelegramSettings::load()
{
    if (SettingsFile::load(Paths::tlgBot, [this](const QByteArray &data) {
            return fromBytes(data);
        }) != SettingsFile::Load::Loaded)
        *this = TelegramSettings();
}

bool TelegramSettings::save() const
{
    return SettingsFile::save(Paths::tlgBot, toBytes());
}

bool TelegramSettings::operator==(const TelegramSettings &other) const
{
    return fields(*this) == fields(other);
}
