#include "app/OrvikConfig.h"

#include "app/SettingsBackup.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "service/settings/ScenarioFile.h"
#include "service/settings/SettingsBlock.h"
#include "service/settings/SettingsFile.h"

QByteArray OrvikConfig::backup()
{
    SettingsBackup parts;
    parts.serverSettings = SettingsBlock::settingsToByteArray(serverSettings.settings());
    parts.portSettings = SettingsBlock::settingsToByteArray(&modbus.settings);
    parts.panelConfig = c2000pp.config;
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesBeforeScenario)
        parts.*part.second = SettingsFile::read(part.first);
    // No scenario runs yet, so the stored one is the one in use.
    parts.scenario = ScenarioFile::decode(SettingsFile::read(Paths::scenario));
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesAfterScenario)
        parts.*part.second = SettingsFile::read(part.first);
    return parts.toByteArray();
}

// A file that cannot be written is reported by its writer and the rest goes
// on; the load then takes whatever that file holds.
bool OrvikConfig::restoreSettings(const QByteArray &blob)
{
    const std::optional<SettingsBackup> parts = SettingsBackup::fromByteArray(blob);
    if (!parts || !SettingsBlock::parse(parts->serverSettings) ||
        !SettingsBlock::parse(parts->portSettings))
        return false;
    SettingsBlock::settingsFromByteArray(serverSettings.settings(), parts->serverSettings);
    SettingsBlock::settingsFromByteArray(&modbus.settings, parts->portSettings);
    ConfigC2000PP config = parts->panelConfig;
    if (!config.image.isEmpty())
        config.save(baseDir() + Paths::configPP);
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesBeforeScenario)
        SettingsFile::save(part.first, parts.value().*part.second);
    SettingsFile::save(Paths::scenario, ScenarioFile::encode(parts->scenario));
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesAfterScenario)
        SettingsFile::save(part.first, parts.value().*part.second);
    // The load restarts both channel servers, the requester's among them,
    // which must not happen inside the delivery of this very request.
    QMetaObject::invokeMethod(this, &OrvikConfig::loadSettings, Qt::QueuedConnection);
    return true;
}
