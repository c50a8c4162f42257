/*
 * A test's end of a local-socket canal connection: each readyRead feeds the FrameInbox, and the
 * waits take frames from it while running the event loop, so a server in the same thread keeps
 * working meanwhile.
 */
#include "tests/support/canal/LocalCanalClient.h"

#include "tests/support/canal/EventWait.h"

#include <QtEndian>

LocalCanalClient::LocalCanalClient(QObject *parent) : QObject(parent)
{
    connect(&sock, &QLocalSocket::readyRead, this, &LocalCanalClient::onReadyRead);
}

bool LocalCanalClient::connectToServer(const QString &name, int timeoutMs)
{
    inbox.clear();
    // Drops any earlier connection after its frames, so received() covers this connection alone.
    sock.abort();
    sock.connectToServer(name);
    // Waits until the socket leaves ConnectingState, then succeeds only if it reached
    // ConnectedState.
    return waitForEvents([this] { return sock.state() != QLocalSocket::ConnectingState; },
                         timeoutMs) &&
           isConnected();
}

void LocalCanalClient::disconnectFromServer()
{
    sock.abort();
}

bool LocalCanalClient::waitForDisconnected(int timeoutMs)
{
    return waitForEvents([this] { return sock.state() == QLocalSocket::UnconnectedState; },
                         timeoutMs);
}

QByteArray LocalCanalClient::frame(quint8 canal, const QByteArray &payload)
{
    QByteArray data("\xBF\xFA", 2);
    char length[4];
    // The length counts the canal byte: a 2-byte payload gives length 3 and a 9-byte frame.
    qToLittleEndian<qint32>(payload.size() + 1, length);
    data.append(length, 4).append(char(canal)).append(payload);
    return data;
}

void LocalCanalClient::sendRaw(const QByteArray &data)
{
    sock.write(data);
    sock.flush();
}

void LocalCanalClient::sendFrame(quint8 canal, const QByteArray &payload)
{
    sendRaw(frame(canal, payload));
}

void LocalCanalClient::subscribe(const QSet<quint8> &canals)
{
    sendFrame(0, message(qint8(3), canals));
}

void LocalCanalClient::stopReading()
{
    reading = false;
    // A one-byte read buffer makes the socket stop draining the connection, so the server's writes
    // back up as they would with a hung client.
    sock.setReadBufferSize(1);
}

void LocalCanalClient::onReadyRead()
{
    if (reading)
        inbox.append(sock.readAll());
}

bool LocalCanalClient::waitForFrame(quint8 canal, QByteArray &payload, int timeoutMs)
{
    return inbox.takeFrame(canal, payload, timeoutMs);
}

bool LocalCanalClient::waitForMessage(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs)
{
    return inbox.takeMessage(canal, code, payload, timeoutMs);
}

bool LocalCanalClient::waitForCanalList(QSet<quint8> &canals, int timeoutMs)
{
    QByteArray payload;
    // Code 3 on canal 0 is the CanalList, the same message subscribe() sends.
    if (!waitForMessage(0, qint8(3), payload, timeoutMs))
        return false;
    qint8 code = 0;
    canals.clear();
    return readMessage(payload, code, canals);
}
