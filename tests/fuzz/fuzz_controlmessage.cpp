// Control-canal messages as any client sends them: whatever the bytes, the
// code, the canal set, a login name and a sealed answer read without a crash
// or a large allocation; a field read whole writes back to the bytes it came
// from, and a canal set survives a trip through the canal list.
#include "service/canal/ControlMessage.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Reads one field after the code as the TCP server does; when it reads
// whole, the message made from it is where the payload starts.
template <typename Field> void readField(const QByteArray &payload)
{
    ControlMessage message(payload);
    Field field;
    message.fields() >> field;
    if (message.fields().status() == QDataStream::Ok &&
        !payload.startsWith(ControlMessage::make(message.command(), field)))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray payload(reinterpret_cast<const char *>(data), int(size));
    ControlMessage message(payload);
    if (message.isValid() != !payload.isEmpty())
        abort();
    if (!message.isValid())
        return 0;
    if (qint8(payload.at(0)) != qint8(message.command()))
        abort();

    const QSet<quint8> canals = message.canals();
    if (canals.size() > 256)
        abort();
    if (ControlMessage(ControlMessage::canalList(canals)).canals() != canals)
        abort();
    readField<QString>(payload);
    readField<QByteArray>(payload);
    return 0;
}
