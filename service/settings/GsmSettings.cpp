/*
 * Reads and writes the SMS record in the shared settings form; anything but a Loaded result, a
 * missing file included, resets it to defaults, and equality compares the fields in file order.
 */
#include "service/settings/GsmSettings.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray GsmSettings::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

bool GsmSettings::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void GsmSettings::load()
{
    if (SettingsFile::load(Paths::gsm, [this](const QByteArray &data) {
            return fromBytes(data);
        }) != SettingsFile::Load::Loaded)
        *this = GsmSettings();
}

bool GsmSettings::save() const
{
    return SettingsFile::save(Paths::gsm, toBytes());
}

bool GsmSettings::operator==(const GsmSettings &other) const
{
    return fields(*this) == fields(other);
}
