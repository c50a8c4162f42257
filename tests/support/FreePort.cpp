#include "FreePort.h"

#include <QTcpServer>
#include <QUdpSocket>

quint16 FreePort::tcp()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

quint16 FreePort::udp()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::Any, 0) ? probe.localPort() : 0;
}
