// RTU response frames as they come off the panel's line: whatever the bytes,
// decoding never reads past them, and a frame that decodes is exactly the
// bytes it came from, framed again with its address, PDU and CRC.
#include "panel/link/ModbusRtuFrame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const std::optional<ModbusRtuFrame::Response> response = ModbusRtuFrame::decodeResponse(bytes);
    if (!response)
        return 0;
    const QByteArray whole = bytes.left(response->size);
    if (response->size < 4 || response->size > bytes.size() ||
        ModbusRtuFrame::frame(response->serverAddress, response->pdu) != whole ||
        !ModbusRtuFrame::hasValidCrc(whole))
        abort();
    return 0;
}
