/*
 * Fixes the layout of the settings blob and reads and writes it. The two FilePart arrays give the
 * file parts and their order. toByteArray, fromByteArray and SettingsArchive all walk them, so any
 * change to them changes the blob format.
 */
#include "config/SettingsBackup.h"

#include "core/BoundedStreamReader.h"
#include "core/DataStream.h"
#include "core/Paths.h"

#include <QDataStream>

// The array order is the blob order. Moving or adding an entry makes blobs written before the
// change fail to read, either short or with bytes left over.
const std::array<SettingsBackup::FilePart, 6> SettingsBackup::filesBeforeScenario{{
    {Paths::descriptions, &SettingsBackup::descriptions},
    {Paths::configADC, &SettingsBackup::history},
    {Paths::mail, &SettingsBackup::mail},
    {Paths::gsm, &SettingsBackup::gsm},
    {Paths::tlgBot, &SettingsBackup::telegram},
    {Paths::tlgBotId, &SettingsBackup::chatNames},
}};

const std::array<SettingsBackup::FilePart, 3> SettingsBackup::filesAfterScenario{{
    {Paths::tlgBotRTSP, &SettingsBackup::cameras},
    {Paths::mqtt, &SettingsBackup::mqtt},
    {Paths::opcua, &SettingsBackup::opcua},
}};

QByteArray SettingsBackup::toByteArray() const
{
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    // The version must match on both sides; the reader sets the same one.
    out.setVersion(DataStream::streamVersion);
    out << serverSettings << portSettings << panelConfig;
    for (const FilePart &part : filesBeforeScenario)
        out << this->*part.second;
    out << scenario;
    for (const FilePart &part : filesAfterScenario)
        out << this->*part.second;
    return blob;
}

std::optional<SettingsBackup> SettingsBackup::fromByteArray(const QByteArray &blob)
{
    SettingsBackup parts;
    QDataStream in(blob);
    in.setVersion(DataStream::streamVersion);
    // Every part except the panel configuration is read through this reader.
    BoundedStreamReader reader(in);
    bool ok = reader.read(parts.serverSettings) && reader.read(parts.portSettings);
    // An image that does not decode reads as empty and is simply not
    // restored; only a stream that breaks refuses the blob.
    if (ok) {
        in >> parts.panelConfig;
        ok = in.status() == QDataStream::Ok;
    }
    // Through the && chain, a part that fails to read stops every read after it.
    for (const FilePart &part : filesBeforeScenario)
        ok = ok && reader.read(parts.*part.second);
    ok = ok && reader.read(parts.scenario);
    for (const FilePart &part : filesAfterScenario)
        ok = ok && reader.read(parts.*part.second);
    // A blob with bytes left over is refused just like a short one.
    if (!ok || !in.atEnd())
        return std::nullopt;
    return parts;
}
