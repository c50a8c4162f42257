// Canal frames as they arrive from any client of either channel server:
// whatever the bytes, reading never overruns, a complete frame re-encodes to
// the bytes it came from behind the headers of negative length passed over,
// and a corrupt stream is reported, never followed.
#include "service/canal/CanalFrame.h"

#include <QBuffer>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

namespace {

// Only whole headers with a negative length may stand before a frame.
bool onlySkippedHeaders(const QByteArray &bytes)
{
    if (bytes.size() % CanalFrame::headerSize != 0)
        return false;
    for (int at = 0; at < bytes.size(); at += CanalFrame::headerSize) {
        if (bytes.at(at) != CanalFrame::magic0 || bytes.at(at + 1) != CanalFrame::magic1 ||
            qFromLittleEndian<qint32>(bytes.constData() + at + 2) >= 0)
            return false;
    }
    return true;
}

} // namespace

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
        const QByteArray consumed = bytes.mid(int(start), int(buffer.pos() - start));
        if (pending != -1 || frame.payload.size() + 1 > maxLength || !consumed.endsWith(again) ||
            !onlySkippedHeaders(consumed.left(consumed.size() - again.size())))
            abort();
    }
    return 0;
}
