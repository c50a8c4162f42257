/*
 * A test client over a QLocalSocket that speaks in frames. Each frame is two marker bytes, then a
 * little-endian qint32 length that counts the canal byte plus the payload, then the canal byte,
 * then the payload. onReadyRead() keeps every byte received and parses complete frames from the
 * unparsed tail into a queue. Once a frame is malformed, it stops parsing for good. The wait
 * methods take the first matching frame out of the queue and leave the others for later calls.
 */
#include "LocalCanalClient.h"

#include <QTest>
#include <QtEndian>

LocalCanalClient::LocalCanalClient(QObject *parent) : QObject(parent)
{
    connect(&sock, &QLocalSocket::readyRead, this, &LocalCanalClient::onReadyRead);
}

bool LocalCanalClient::connectToServer(const QString &name, int timeoutMs)
{
    // A new connection starts with empty buffers and clears the broken state, so nothing left from
    // an earlier connection is parsed or matched.
    bytes.clear();
    unparsed.clear();
    frames.clear();
    broken = false;
    sock.abort();
    sock.connectToServer(name);
    // The wait ends when connecting is over either way; isConnected() then tells whether it
    // succeeded.
    return QTest::qWaitFor([this] { return sock.state() != QLocalSocket::ConnectingState; },
                           timeoutMs) &&
           isConnected();
}

void LocalCanalClient::disconnectFromServer()
{
    sock.abort();
}

bool LocalCanalClient::waitForDisconnected(int timeoutMs)
{
    return QTest::qWaitFor([this] { return sock.state() == QLocalSocket::UnconnectedState; },
                           timeoutMs);
}

QByteArray LocalCanalClient::frame(quint8 canal, const QByteArray &payload)
{
    QByteArray data("\xBF\xFA", 2);
    char length[4];
    // The length includes the canal byte: a payload of 5 bytes is written as 6.
    qToLittleEndian<qint32>(payload.size() + 1, length);
    data.append(length, 4).append(char(canal)).append(payload);
    return data;
}

void LocalCanalClient::sendRaw(const QByteArray &data)
{
    sock.write(data);
    // flush() pushes the bytes out now, without waiting for the event loop.
    sock.flush();
}

void LocalCanalClient::sendFrame(quint8 canal, const QByteArray &payload)
{
    sendRaw(frame(canal, payload));
}

void LocalCanalClient::subscribe(const QSet<quint8> &canals)
{
    // Sent on canal 0 with code 3, the same code that waitForCanalList() waits for on canal 0.
    sendFrame(0, message(qint8(3), canals));
}

void LocalCanalClient::onReadyRead()
{
    const QByteArray data = sock.readAll();
    bytes += data;
    unparsed += data;
    // Six bytes are the marker plus the length; with fewer, even the header is incomplete.
    while (!broken && unparsed.size() >= 6) {
        if (quint8(unparsed[0]) != 0xBF || quint8(unparsed[1]) != 0xFA) {
            broken = true;
            return;
        }
        const qint32 length = qFromLittleEndian<qint32>(unparsed.constData() + 2);
        // A length below 1 could not even hold the canal byte.
        if (length < 1) {
            broken = true;
            return;
        }
        // An incomplete frame waits for more data: a length of 6 needs 12 bytes in all.
        if (unparsed.size() - 6 < length)
            return;
        frames.append({quint8(unparsed[6]), unparsed.mid(7, length - 1)});
        // Drops the header plus the counted bytes, which leaves the start of the next frame in
        // front.
        unparsed.remove(0, 6 + length);
    }
}

bool LocalCanalClient::takeFrame(const std::function<bool(const Frame &)> &match,
                                 QByteArray &payload, int timeoutMs)
{
    int index = -1;
    const auto found = [&] {
        // The loop leaves index at the matching frame, and it is read after the wait returns.
        for (index = 0; index < frames.size(); ++index) {
            if (match(frames.at(index)))
                return true;
        }
        return false;
    };
    // Checked once before waiting, so a frame already queued is taken without processing any
    // events.
    if (!found() && !QTest::qWaitFor(found, timeoutMs))
        return false;
    payload = frames.takeAt(index).payload;
    return true;
}

bool LocalCanalClient::waitForFrame(quint8 canal, QByteArray &payload, int timeoutMs)
{
    return takeFrame([canal](const Frame &f) { return f.canal == canal; }, payload, timeoutMs);
}

bool LocalCanalClient::waitForMessage(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs)
{
    return takeFrame(
        [canal, code](const Frame &f) {
            // The first payload byte is the message code; an empty payload never matches.
            return f.canal == canal && !f.payload.isEmpty() && qint8(f.payload[0]) == code;
        },
        payload, timeoutMs);
}

bool LocalCanalClient::waitForCanalList(QSet<quint8> &canals, int timeoutMs)
{
    QByteArray payload;
    if (!waitForMessage(0, qint8(3), payload, timeoutMs))
        return false;
    qint8 code = 0;
    canals.clear();
    return readMessage(payload, code, canals);
}
