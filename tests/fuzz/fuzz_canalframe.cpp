// Canal frames as they arrive from any client of either channel server:
// whatever the bytes, reading never overruns, a complete frame re-encodes to
// the bytes it came from, and a corrupt stream is reported, never followed.
#include "service/canal/CanalFrame.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    qint32 pending = -1;
    constexpr qint32 maxLength = 64 * 1024;
    for (;;) {
        const qint64 start = buffer.pos();
        CanalFrame frame;
        const auto status = CanalFrame::read(buffer, pending, maxLength, frame);
        if (status != CanalFrame::ReadStatus::Complete)
            break;
        const QByteArray again = CanalFrame::encode(frame.canal, frame.payload);
        if (pending != -1 || frame.payload.size() + 1 > maxLength ||
            bytes.mid(int(start), int(buffer.pos() - start)) != again)
            abort();
    }
    return 0;
}
