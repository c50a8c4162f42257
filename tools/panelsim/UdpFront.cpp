/*
 * Receives RTU-in-UDP datagrams, checks the converter's 5-byte header, unwraps the RTU frame with
 * RtuFrame, and passes the unit and PDU to RequestCore::handle. The reply lambda captures the
 * sender's address and port and the 2-byte sequence, so the answer goes back to whoever asked,
 * framed in the same header with byte4 in its fifth byte. A QPointer to the front turns a late
 * reply into a no-op once the front is destroyed.
 */
#include "tools/panelsim/UdpFront.h"

#include "tools/panelsim/RequestCore.h"
#include "tools/panelsim/RtuFrame.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

namespace {

constexpr int headerSize = 5;
constexpr char marker = 0x10;

} // namespace

UdpFront::UdpFront(RequestCore &core, QObject *parent)
    : QObject(parent), core(core), socket(new QUdpSocket(this))
{
    connect(socket, &QUdpSocket::readyRead, this, &UdpFront::readPending);
}

bool UdpFront::listen(const QHostAddress &address, quint16 port)
{
    close();
    // ShareAddress and ReuseAddressHint let this socket share a port number that another program
    // has also bound.
    return socket->bind(address, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
}

quint16 UdpFront::port() const
{
    return socket->state() == QAbstractSocket::BoundState ? socket->localPort() : 0;
}

QString UdpFront::errorString() const
{
    return socket->errorString();
}

void UdpFront::close()
{
    socket->close();
}

void UdpFront::readPending()
{
    // One datagram at a time: two requests waiting together stay two.
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        take(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void UdpFront::take(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)
{
    quint8 unit = 0;
    QByteArray pdu;
    // Byte 1 must equal the RTU frame length; for example, a 13-byte datagram needs byte 1 = 8.
    const bool headerOk = datagram.size() > headerSize && datagram[0] == marker &&
                          datagram[4] == marker &&
                          quint8(datagram[1]) == quint8(datagram.size() - headerSize);
    // Malformed frames and failed CRCs are counted, not answered.
    if (!headerOk || !RtuFrame::unwrap(datagram.mid(headerSize), unit, pdu)) {
        ++rejected;
        return;
    }
    const QByteArray sequence = datagram.mid(2, 2);
    const QPointer<UdpFront> guard(this);
    RequestCore::Responder responder;
    responder.send = [guard, sequence, unit, sender, senderPort](const QByteArray &reply) {
        if (!guard)
            return;
        const QByteArray frame = RtuFrame::wrap(unit, reply);
        QByteArray out;
        out.append(marker);
        // Only the low 8 bits of the frame length fit in the header.
        out.append(char(frame.size() & 0xFF));
        out.append(sequence);
        out.append(char(guard->byte4));
        out.append(frame);
        guard->socket->writeDatagram(out, sender, senderPort);
    };
    // There is no connection to close, so a drop request does nothing.
    responder.drop = [] {};
    core.handle(QStringLiteral("udp"), unit, pdu, responder);
}
