#include "service/settings/HistorySettings.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray HistorySettings::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

bool HistorySettings::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void HistorySettings::load()
{
    // A restore writes an empty file when the backup held none; the settings
    // in force then stay.
    if (SettingsFile::load(Paths::configADC, [this](const QByteArray &data) {
            return fromBytes(data);
        }) == SettingsFile::Load::Corrupt)
        *this = HistorySettings();
}

bool HistorySettings::save() const
{
    return SettingsFile::save(Paths::configADC, toBytes());
}

bool HistorySettings::operator==(const HistorySettings &other) const
{
    return fields(*this) == fields(other);
}
