// "/Base/configPP.cnu" as a hand edit, another program or a damaged disk may
// leave it: whatever the text, loading never crashes or grows the image past
// what its length line allows, and a configuration it takes is saved and
// loaded back with the same versions and size and every whole line of 32
// bytes (the file keeps no partial line); from then on it stays the same.
#include "panel/model/ConfigC2000PP.h"
#include "tests/fuzz/FuzzDir.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int bytesPerLine = 32;

ConfigC2000PP throughFile(ConfigC2000PP &config, const QString &path)
{
    ConfigC2000PP loaded;
    if (!config.save(path) || !loaded.load(path))
        abort();
    return loaded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzDir dir;
    const QString path = dir.write("/configPP.cnu", data, size);
    ConfigC2000PP config;
    if (!config.load(path))
        return 0;
    if (config.image.size() < ConfigC2000PP::imageSize || config.image.size() > 65536)
        abort();

    ConfigC2000PP saved = throughFile(config, dir.path() + "/saved.cnu");
    const int whole = config.image.size() / bytesPerLine * bytesPerLine;
    if (saved.DeviceVersion != config.DeviceVersion ||
        saved.NewConfiguration != config.NewConfiguration ||
        saved.image.size() != config.image.size() ||
        saved.image.left(whole) != config.image.left(whole) ||
        saved.image.mid(whole).count('\0') != saved.image.size() - whole ||
        saved.shList != config.shList)
        abort();

    const ConfigC2000PP again = throughFile(saved, dir.path() + "/again.cnu");
    if (again.image != saved.image || again.DeviceVersion != saved.DeviceVersion ||
        again.NewConfiguration != saved.NewConfiguration)
        abort();
    return 0;
}
