/*
 * Gathers every server setting into a SettingsBackup and writes one back. backup takes the server
 * and port settings from the objects in memory, the panel configuration from the panel, each file
 * part in blob order from disk, and the scenario from the engine. restore checks the whole blob
 * and both settings blocks before it writes anything. It then writes in the same order.
 */
#include "config/SettingsArchive.h"

#include "config/SettingsBackup.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "fronts/scenario/JSEngine.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "settings/ServerSettings.h"
#include "settings/SettingsBlock.h"
#include "settings/SettingsFile.h"

SettingsArchive::SettingsArchive(const ConfigInputs &inputs) : inputs(inputs) {}

QByteArray SettingsArchive::backup() const
{
    SettingsBackup parts;
    // Built from the settings now held in memory, not from the files on disk.
    parts.serverSettings = SettingsBlock::settingsToByteArray(inputs.serverSettings.settings());
    parts.portSettings = SettingsBlock::settingsToByteArray(&inputs.modbus.settings);
    parts.panelConfig = inputs.panel.config;
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesBeforeScenario)
        parts.*part.second = SettingsFile::read(part.first);
    parts.scenario = inputs.scripts.getScript(QString());
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesAfterScenario)
        parts.*part.second = SettingsFile::read(part.first);
    return parts.toByteArray();
}

// A file that cannot be written is reported by its writer and the rest goes
// on; the load then takes whatever that file holds.
bool SettingsArchive::restore(const QByteArray &blob) const
{
    // Nothing is touched unless the blob reads whole and both settings blocks parse.
    const std::optional<SettingsBackup> parts = SettingsBackup::fromByteArray(blob);
    if (!parts || !SettingsBlock::parse(parts->serverSettings) ||
        !SettingsBlock::parse(parts->portSettings))
        return false;
    SettingsBlock::settingsFromByteArray(inputs.serverSettings.settings(), parts->serverSettings);
    SettingsBlock::settingsFromByteArray(&inputs.modbus.settings, parts->portSettings);
    ConfigC2000PP config = parts->panelConfig;
    // An empty image, as from a panel configuration that did not decode, leaves the panel file on
    // disk as it is.
    if (!config.image.isEmpty())
        config.save(baseDir() + Paths::configPP);
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesBeforeScenario)
        SettingsFile::save(part.first, parts.value().*part.second);
    // Run by the load that follows.
    inputs.scripts.saveFile(parts->scenario, QString(), false);
    for (const SettingsBackup::FilePart &part : SettingsBackup::filesAfterScenario)
        SettingsFile::save(part.first, parts.value().*part.second);
    return true;
}
