/*
 * Unframes the bytes a test client received: each frame is 0xBF 0xFA, a little-endian 32-bit
 * length, a canal byte and a payload of length minus one bytes. append() keeps every byte, splits
 * off whole frames and leaves a partial one for the next call. take() searches the parsed frames,
 * running events until one matches or the time runs out.
 */
#include "tests/support/canal/FrameInbox.h"

#include "tests/support/canal/EventWait.h"

#include <QtEndian>

void FrameInbox::clear()
{
    bytes.clear();
    unparsed.clear();
    frames.clear();
    streamBroken = false;
}

void FrameInbox::append(const QByteArray &data)
{
    bytes += data;
    unparsed += data;
    // Once broken, parsing stops until clear(). For example, a length of 3 means a 9-byte frame
    // with a 2-byte payload.
    while (!streamBroken && unparsed.size() >= 6) {
        if (quint8(unparsed[0]) != 0xBF || quint8(unparsed[1]) != 0xFA) {
            streamBroken = true;
            return;
        }
        const qint32 length = qFromLittleEndian<qint32>(unparsed.constData() + 2);
        if (length < 1) {
            streamBroken = true;
            return;
        }
        if (unparsed.size() - 6 < length)
            return;
        frames.append({quint8(unparsed[6]), unparsed.mid(7, length - 1)});
        unparsed.remove(0, 6 + length);
    }
}

bool FrameInbox::take(const std::function<bool(const Frame &)> &match, QByteArray &payload,
                      int timeoutMs)
{
    int index = -1;
    // Sets index as a side effect, so after a match it points at the frame to remove.
    const auto found = [&] {
        for (index = 0; index < frames.size(); ++index) {
            if (match(frames.at(index)))
                return true;
        }
        return false;
    };
    if (!found() && !waitForEvents(found, timeoutMs))
        return false;
    payload = frames.takeAt(index).payload;
    return true;
}

bool FrameInbox::takeFrame(quint8 canal, QByteArray &payload, int timeoutMs)
{
    return take([canal](const Frame &f) { return f.canal == canal; }, payload, timeoutMs);
}

bool FrameInbox::takeMessage(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs)
{
    return take(
        [canal, code](const Frame &f) {
            return f.canal == canal && !f.payload.isEmpty() && qint8(f.payload[0]) == code;
        },
        payload, timeoutMs);
}
