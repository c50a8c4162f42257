/*
 * Persists the OpcUaSettings record at Paths::opcua in the shared settings form, the bare tied
 * fields of one data stream.
 */
#include "service/settings/OpcUaSettings.h"

#include "core/Paths.h"
#include "service/settings/SettingsFile.h"

QByteArray OpcUaSettings::toBytes() const
{
    return SettingsFile::encode(fields(*this));
}

bool OpcUaSettings::fromBytes(const QByteArray &data)
{
    return SettingsFile::decode(data, *this);
}

void OpcUaSettings::load()
{
    // Missing, empty and damaged files all end in a default-constructed record; only a whole
    // decode keeps what was read.
    if (SettingsFile::load(Paths::opcua, [this](const QByteArray &data) {
            return fromBytes(data);
        }) != SettingsFile::Load::Loaded)
        *this = OpcUaSettings();
}

bool OpcUaSettings::save() const
{
    return SettingsFile::save(Paths::opcua, toBytes());
}

bool OpcUaSettings::operator==(const OpcUaSettings &other) const
{
    return fields(*this) == fields(other);
}
