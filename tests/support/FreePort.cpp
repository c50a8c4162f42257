#include "tests/support/FreePort.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUdpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int lowestPort = 10000;
constexpr int attempts = 500;

// Below the range the system takes source ports from: a port from that range
// can be taken by any outgoing connection before the test's server listens,
// and a client that connects while nobody listens may even be connected to
// itself.
int ephemeralStart()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    bool ok = false;
    const int start = range.open(QIODevice::ReadOnly)
                          ? range.readAll().simplified().split(' ').value(0).toInt(&ok)
                          : 0;
    return ok && start > lowestPort + 1000 ? start : 32768;
}

template <typename Bind> quint16 pick(const Bind &bindable)
{
    const int end = ephemeralStart();
    for (int i = 0; i < attempts; ++i) {
        const auto port = quint16(QRandomGenerator::global()->bounded(lowestPort, end));
        if (bindable(port))
            return port;
    }
    return 0;
}

} // namespace

quint16 FreePort::tcp()
{
    return pick([](quint16 port) { return QTcpServer().listen(QHostAddress::Any, port); });
}

quint16 FreePort::udp()
{
    return pick([](quint16 port) { return QUdpSocket().bind(QHostAddress::Any, port); });
}

bool FreePort::ipv4Free(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}
