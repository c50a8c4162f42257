#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

class QTcpServer;
class QTcpSocket;
class RequestCore;

// Modbus TCP: MBAP header (transaction id, protocol 0, length, unit) and
// the PDU. Any number of clients; each reply carries its request's
// transaction id. A frame with another protocol id or an impossible length
// closes that connection, as a server cannot find the next frame after it.
class TcpFront : public QObject {
    Q_OBJECT
public:
    explicit TcpFront(RequestCore &core, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    QString errorString() const;
    void close();
    // Closes every client connection now.
    void dropConnections();

private:
    void accept();
    void readFrom(QTcpSocket *socket);
    void send(const QPointer<QTcpSocket> &socket, quint16 transaction, quint8 unit,
              const QByteArray &pdu);

    RequestCore &core;
    QTcpServer *server;
    QHash<QTcpSocket *, QByteArray> buffers;
};
