// A scenario as the configuration tool uploads it: whatever the bytes, the
// unpacking ends without a crash or a large allocation, a refused upload
// leaves the text alone, and an accepted text never exceeds the limit and
// packs and unpacks to itself.
#include "fronts/scenario/ScenarioPacking.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray packed(reinterpret_cast<const char *>(data), int(size));
    const QString untouched = QStringLiteral("untouched");
    QString text = untouched;
    const ScenarioPacking::Unpacked result = ScenarioPacking::unpack(packed, text);
    if (result != ScenarioPacking::Unpacked::Ok) {
        if (text != untouched)
            abort();
        return 0;
    }
    if (text.size() > ScenarioPacking::maxTextBytes || text.contains(QChar(0)))
        abort();
    QString again;
    if (ScenarioPacking::unpack(ScenarioPacking::pack(text), again) !=
            ScenarioPacking::Unpacked::Ok ||
        again != text)
        abort();
    return 0;
}
