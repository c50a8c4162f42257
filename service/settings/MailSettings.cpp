/*
 * Persists the mail record at Paths::mail in the shared settings form. load resets to defaults
 * unless the file decodes whole, and operator== compares every tied field, so a field left out of
 * fields() is neither stored nor compared.
 */
#include "service/settings/MailSettings.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray MailSettings::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

bool MailSettings::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void MailSettings::load()
{
    if (SettingsFile::load(Paths::mail, [this](const QByteArray &data) {
            return fromBytes(data);
        }) != SettingsFile::Load::Loaded)
        *this = MailSettings();
}

bool MailSettings::save() const
{
    return SettingsFile::save(Paths::mail, toBytes());
}

bool MailSettings::operator==(const MailSettings &other) const
{
    return fields(*this) == fields(other);
}
