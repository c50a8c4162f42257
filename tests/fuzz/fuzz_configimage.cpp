// The panel configuration image in its stream form, as an upload, a restore
// or a monitoring client carries it: whatever the bytes, reading never
// reserves memory for a claimed count, an image it accepts is one that the
// configuration file can keep whole (at least the normal size, at most what
// the file's length line describes, whole lines of 32 bytes), and it writes
// back to a stream form that reads as the same configuration.
#include "core/DataStream.h"
#include "panel/model/ConfigC2000PP.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int bytesPerLine = 32;
constexpr int maxImageSize = 65536;

bool storable(const QByteArray &image)
{
    return image.size() >= ConfigC2000PP::imageSize && image.size() <= maxImageSize &&
           image.size() % bytesPerLine == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    DataStream in(bytes);
    ConfigC2000PP config;
    in >> config;
    if (in.status() != QDataStream::Ok || config.image.isEmpty())
        return 0;
    if (!storable(config.image))
        abort();

    QByteArray written;
    DataStream out(&written);
    out << config;
    DataStream back(written);
    ConfigC2000PP again;
    back >> again;
    if (back.status() != QDataStream::Ok || !back.atEnd() || again.image != config.image ||
        again.DeviceVersion != config.DeviceVersion ||
        again.NewConfiguration != config.NewConfiguration || again.shList != config.shList ||
        again.userCode != config.userCode)
        abort();
    return 0;
}
