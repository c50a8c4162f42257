#pragma once

#include <QHostAddress>
#include <QObject>

class QUdpSocket;
class RequestCore;

// The serial-to-UDP converter seen from its network side, with the panel
// behind it: each datagram from the host is [0x10, frame length, sequence
// high, sequence low, 0x10] followed by one RTU frame; the reply goes back
// to the sender as [0x10, frame length, the request's sequence, byte4]
// followed by the RTU reply. Datagrams with another header or a wrong CRC
// are dropped (counted in rejectedDatagrams()), as the line would never
// carry them to the panel.
//
// The host's client binds the converter's port number on every local
// address; on one machine bind this front to another loopback address
// (127.0.0.2) and after the client has bound, or the client cannot bind.
class UdpFront : public QObject {
    Q_OBJECT
public:
    explicit UdpFront(RequestCore &core, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    QString errorString() const;
    void close();
    // Byte 4 of the replies (the converter's own flags); 0x10 by default.
    void setReplyByte4(quint8 value) { byte4 = value; }
    int rejectedDatagrams() const { return rejected; }

private:
    void readPending();
    void take(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort);

    RequestCore &core;
    QUdpSocket *socket;
    quint8 byte4 = 0x10;
    int rejected = 0;
};
