// The settings blocks of a restored backup: whatever the bytes, parsing
// never loads a user type, follows a time-zone name or reserves memory for a
// claimed count, and a block it takes, set into an INI settings file and
// written out again, parses and sets the same way a second time.
#include "settings/SettingsBlock.h"
#include "tests/fuzz/FuzzDir.h"

#include <QSettings>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// The block that a settings file holding `block` gives in a backup.
QByteArray throughFile(const QString &fileName, const QByteArray &block)
{
    QSettings settings(fileName, QSettings::IniFormat);
    if (!SettingsBlock::settingsFromByteArray(&settings, block))
        abort();
    return SettingsBlock::settingsToByteArray(&settings);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(quiet);
    const QByteArray block(reinterpret_cast<const char *>(data), int(size));
    if (!SettingsBlock::parse(block))
        return 0;
    const FuzzDir dir;
    const QByteArray once = throughFile(dir.path() + "/first.ini", block);
    if (!SettingsBlock::parse(once) || throughFile(dir.path() + "/second.ini", once) != once)
        abort();
    return 0;
}
