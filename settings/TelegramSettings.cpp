/*
 * Builds the Telegram settings' message form, with extra bytes spliced between field groups.
 */
#include "settings/TelegramSettings.h"

QByteArray TelegramSettings::toMessageBytes(const QByteArray &inserted) const
{
    return SettingsFile::encode(botFields(*this)) + inserted +
           SettingsFile::encode(chatFields(*this));
}
