/*
 * Serves Modbus TCP by accepting every pending connection, keeping a byte buffer per socket for
 * unfinished data, and cutting complete MBAP frames out of it on each readyRead. Each frame's unit
 * and PDU go to RequestCore::handle with a Responder: its send wraps the reply in a new MBAP
 * header carrying the request's transaction id, and its drop aborts the connection. Both hold the
 * socket through a QPointer, so a reply that arrives after the client has gone is discarded. A
 * disconnect removes the socket's buffer and schedules the socket for deletion.
 */
#include "tools/panelsim/TcpFront.h"

#include "tools/panelsim/RequestCore.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

namespace {

// The length field counts the unit byte plus the PDU, so a whole frame spans 6 + length bytes.
constexpr int mbapSize = 7;    // transaction, protocol, length, unit
constexpr int maxLength = 254; // unit plus the largest PDU

quint16 word(const QByteArray &data, int at)
{
    // Reads two bytes in network order; callers only call it once at least 7 bytes are present.
    return qFromBigEndian<quint16>(data.constData() + at);
}

void appendWord(QByteArray &data, quint16 value)
{
    data.append(char(value >> 8));
    data.append(char(value & 0xFF));
}

bool isOpen(const QPointer<QTcpSocket> &socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

} // namespace

TcpFront::TcpFront(RequestCore &core, QObject *parent)
    : QObject(parent), core(core), server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &TcpFront::accept);
}

bool TcpFront::listen(const QHostAddress &address, quint16 port)
{
    close();
    return server->listen(address, port);
}

quint16 TcpFront::port() const
{
    return server->isListening() ? server->serverPort() : 0;
}

QString TcpFront::errorString() const
{
    return server->errorString();
}

void TcpFront::close()
{
    server->close();
    dropConnections();
}

void TcpFront::dropConnections()
{
    // abort() can emit disconnected, whose handler removes the socket from buffers, so the loop
    // walks a copy of the keys.
    const QList<QTcpSocket *> sockets = buffers.keys();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

void TcpFront::accept()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void TcpFront::readFrom(QTcpSocket *socket)
{
    const QPointer<QTcpSocket> guard(socket);
    // Bytes left over from the last read come first; the stored buffer is cleared and the
    // remainder is written back at the end.
    QByteArray data = buffers.value(socket) + socket->readAll();
    buffers[socket].clear();
    while (data.size() >= mbapSize) {
        const quint16 transaction = word(data, 0);
        const int length = word(data, 4);
        // A length below 2 leaves no function code, and one above 254 cannot hold a valid PDU.
        if (word(data, 2) != 0 || length < 2 || length > maxLength) {
            // No way to find the next frame after a broken header.
            socket->abort();
            return;
        }
        // For example, length 6 needs 12 bytes; with fewer, the frame waits in the buffer for the
        // next read.
        if (data.size() < 6 + length)
            break;
        const quint8 unit = quint8(data[6]);
        const QByteArray pdu = data.mid(mbapSize, length - 1);
        data.remove(0, 6 + length);
        RequestCore::Responder responder;
        responder.send = [this, guard, transaction, unit](const QByteArray &reply) {
            send(guard, transaction, unit, reply);
        };
        responder.drop = [guard] {
            if (guard)
                guard->abort();
        };
        core.handle(QStringLiteral("tcp"), unit, pdu, responder);
        // The responder's drop may have aborted the socket during handle; its disconnected handler
        // has then removed the buffer, and returning here keeps it from being re-created.
        if (!isOpen(guard))
            return;
    }
    buffers[socket] = data;
}

void TcpFront::send(const QPointer<QTcpSocket> &socket, quint16 transaction, quint8 unit,
                    const QByteArray &pdu)
{
    if (!isOpen(socket))
        return;
    QByteArray frame;
    appendWord(frame, transaction);
    appendWord(frame, 0);
    // The length counts the unit byte plus the PDU.
    appendWord(frame, quint16(pdu.size() + 1));
    frame.append(char(unit));
    frame.append(pdu);
    socket->write(frame);
}
