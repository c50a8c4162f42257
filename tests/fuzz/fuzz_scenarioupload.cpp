// A scenario as the configuration tool uploads it: whatever the bytes, the
// unpacking ends without a crash or a large allocation, a refused upload
// leaves the text alone, and an accepted text never exceeds the limit,
// packs and unpacks to itself, and reads back from its stored form as the
// very text that runs.
#include "fronts/scenario/ScenarioPacking.h"
#include "settings/ScenarioFile.h"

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
    const QString runs = ScenarioFile::plainLineEnds(text);
    if (ScenarioFile::decode(ScenarioFile::encode(text)) != runs || runs.contains(QChar('\r')))
        abort();
    return 0;
}
