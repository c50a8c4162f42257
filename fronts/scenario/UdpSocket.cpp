/*
 * Wraps a UDP socket for one scenario. Received datagrams are read in batches of at most
 * datagramsPerTurn, turned into text and emitted to the script through the caller's watchdog; bind
 * and send go straight to the socket.
 */
#include "fronts/scenario/UdpSocket.h"

#include <QHostAddress>

UdpSocket::UdpSocket(ScriptCaller &caller, QObject *parent) : QObject(parent), caller(caller)
{
    connect(&socket, &QUdpSocket::readyRead, this, &UdpSocket::readPendingDatagrams);
}

QString UdpSocket::datagramText(const QByteArray &datagram)
{
    const int end = datagram.indexOf('\0');
    return QString::fromUtf8(end < 0 ? datagram : datagram.left(end));
}

void UdpSocket::bind(ushort port)
{
    socket.bind(QHostAddress::AnyIPv4, port);
}

void UdpSocket::writeDatagram(const QString &datagram, const QString &host, ushort port)
{
    socket.writeDatagram(datagram.toUtf8(), QHostAddress(host), port);
}

// The socket signals again on the next turn while datagrams are left.
void UdpSocket::readPendingDatagrams()
{
    for (int taken = 0; taken < datagramsPerTurn && socket.hasPendingDatagrams(); ++taken) {
        // Sized from the pending datagram; a negative size, as on error, becomes an empty buffer.
        QByteArray datagram(int(qMax<qint64>(0, socket.pendingDatagramSize())), Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size =
            socket.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        // A failed read ends this turn.
        if (size < 0)
            return;
        datagram.truncate(int(size));
        const QString text = datagramText(datagram);
        const QString host = sender.toString();
        // Going through the caller, a switched-off scenario still has the datagram read off the
        // socket, but the signal is never emitted.
        caller.call([&] { emit readDatagram(text, host, senderPort); });
    }
}
