/*
 * Persists the MQTT record at Paths::mqtt; encode and decode walk fields() in the same order, so
 * reordering it changes the file format.
 */
#include "service/settings/MqttSettings.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray MqttSettings::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

bool MqttSettings::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void MqttSettings::load()
{
    if (SettingsFile::load(Paths::mqtt, [this](const QByteArray &data) {
            return fromBytes(data);
        }) != SettingsFile::Load::Loaded)
        *this = MqttSettings();
}

bool MqttSettings::save() const
{
    return SettingsFile::save(Paths::mqtt, toBytes());
}

bool MqttSettings::operator==(const MqttSettings &other) const
{
    return fields(*this) == fields(other);
}
