// The settings record files and the same records in configuration messages,
// one record type chosen by the first byte: whatever the bytes, decoding
// never overruns or allocates beyond the input, and a record it takes
// encodes to bytes that decode to the same record (but for camera URLs that
// do not parse, which Qt writes empty).
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/HistorySettings.h"
#include "settings/MailSettings.h"
#include "settings/MqttSettings.h"
#include "settings/OpcUaSettings.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace {

// What the record's bytes can carry: Qt writes a URL that does not parse as
// an empty one.
template <typename Record> Record writable(const Record &record)
{
    return record;
}

CameraSettings writable(CameraSettings cameras)
{
    for (QUrl &url : cameras.urls)
        if (!url.isValid())
            url = QUrl();
    return cameras;
}

template <typename Record> void roundTrip(const QByteArray &bytes)
{
    Record record;
    if (!record.fromBytes(bytes))
        return;
    Record again;
    if (!again.fromBytes(record.toBytes()) || !(again == writable(record)))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using RoundTrip = void (*)(const QByteArray &);
    static constexpr RoundTrip records[] = {
        roundTrip<HistorySettings>,  roundTrip<MailSettings>,      roundTrip<GsmSettings>,
        roundTrip<TelegramSettings>, roundTrip<TelegramChatNames>, roundTrip<CameraSettings>,
        roundTrip<MqttSettings>,     roundTrip<OpcUaSettings>};
    if (size == 0)
        return 0;
    records[data[0] % std::size(records)](
        QByteArray(reinterpret_cast<const char *>(data) + 1, int(size - 1)));
    return 0;
}
