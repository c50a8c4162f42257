// "/Base/descriptions.bin", read at every start and written raw by a
// restore: whatever the bytes, reading never reserves memory for a claimed
// count, the four lists always come out with 512, 255, 64 and 64 names, and
// the names it takes are saved and loaded back the same.
#include "panel/model/ConfigC2000PP.h"
#include "tests/fuzz/FuzzDir.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool sized(const ConfigC2000PP &config)
{
    return config.shDescriptions.size() == ConfigC2000PP::zoneCount &&
           config.rlDescriptions.size() == ConfigC2000PP::relayCount &&
           config.partDescriptions.size() == ConfigC2000PP::partCount &&
           config.userDescriptions.size() == ConfigC2000PP::userCount;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzDir dir;
    const QString path = dir.write("/descriptions.bin", data, size);
    ConfigC2000PP config;
    config.loadDescriptions(path);
    if (!sized(config))
        abort();

    const QString saved = dir.path() + "/saved.bin";
    ConfigC2000PP loaded;
    if (!config.saveDescriptions(saved))
        abort();
    loaded.loadDescriptions(saved);
    if (!sized(loaded) || loaded.shDescriptions != config.shDescriptions ||
        loaded.rlDescriptions != config.rlDescriptions ||
        loaded.partDescriptions != config.partDescriptions ||
        loaded.userDescriptions != config.userDescriptions)
        abort();
    return 0;
}
