#pragma once

#include "fronts/scenario/ScriptCaller.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUdpSocket>

// The `udp` object of one scenario: text datagrams out to any address and,
// once bound, in from anyone. Datagrams carry no proof of their sender, so a
// scenario must not act on one as on a command. Its public signal and slots
// are exactly what scripts see; it closes its port when the scenario goes.
class UdpSocket : public QObject {
    Q_OBJECT
public:
    // Datagrams taken in one turn of the event loop: a flood to the port
    // must not keep the worker thread from the panel link and the alarms.
    // The rest waits in the kernel's buffer for the next turn, and what
    // overflows it is dropped, as for any UDP service.
    static constexpr int datagramsPerTurn = 64;

    explicit UdpSocket(ScriptCaller &caller, QObject *parent = nullptr);

    // The bytes up to the first zero byte, as UTF-8.
    static QString datagramText(const QByteArray &datagram);

signals:
    void readDatagram(QString datagram, QString host, ushort port);

public slots:
    // Every IPv4 address; a port in use fails without a word to the script.
    void bind(ushort port);
    // To a literal address only (no name look-up); failures stay silent.
    void writeDatagram(const QString &datagram, const QString &host, ushort port);

private:
    void readPendingDatagrams();

    ScriptCaller &caller;
    QUdpSocket socket;
};
