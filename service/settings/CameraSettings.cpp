/*
 * Stores the camera record through SettingsFile: the tied fields give both the byte form and the
 * comparison, and load falls back to a default record on a missing or damaged file.
 */
#include "service/settings/CameraSettings.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray CameraSettings::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

bool CameraSettings::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void CameraSettings::load()
{
    if (SettingsFile::load(Paths::tlgBotRTSP, [this](const QByteArray &data) {
            return fromBytes(data);
        }) != SettingsFile::Load::Loaded)
        *this = CameraSettings();
}

bool CameraSettings::save() const
{
    return SettingsFile::save(Paths::tlgBotRTSP, toBytes());
}

bool CameraSettings::operator==(const CameraSettings &other) const
{
    return fields(*this) == fields(other);
}
