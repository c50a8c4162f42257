#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

// What a test client received from a channel server: the frames unframed on
// their own (not with the server's code) and kept, in order of arrival,
// until a test takes them; every wait is bounded.
class FrameInbox {
public:
    struct Frame {
        quint8 canal = 0;
        QByteArray payload;
    };

    void clear();
    void append(const QByteArray &data);

    // Takes the first frame that matches, waiting for it.
    bool take(const std::function<bool(const Frame &)> &match, QByteArray &payload, int timeoutMs);
    bool takeFrame(quint8 canal, QByteArray &payload, int timeoutMs);
    // The first frame on the canal whose payload starts with the code.
    bool takeMessage(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs);

    const QList<Frame> &pending() const { return frames; }
    const QByteArray &received() const { return bytes; }
    // The server sent something that is not a frame.
    bool broken() const { return streamBroken; }

private:
    QByteArray bytes;
    QByteArray unparsed;
    QList<Frame> frames;
    bool streamBroken = false;
};
