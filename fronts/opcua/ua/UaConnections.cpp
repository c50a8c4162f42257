#include "fronts/opcua/ua/UaConnections.h"

#include <QDir>
#include <QHostAddress>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void setCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The server closes a connection with shutdown() and close(); with a zero
// linger the close ends it at once instead of leaving it in TIME_WAIT on the
// server's port, which would keep a restarted server from binding IPv4 to
// that port for a minute. The data sent before is delivered all the same.
void setNoLinger(int fd)
{
    const linger noLinger{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
}

bool isIpv4(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
           address.ss_family == AF_INET;
}

UaConnections::Peer peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    QHostAddress host(reinterpret_cast<const sockaddr *>(&address));
    bool mapped = false;
    const quint32 ipv4 = host.toIPv4Address(&mapped);
    if (mapped)
        host.setAddress(ipv4);
    const quint16 port = address.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
                             : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    return {host.toString(), port};
}

} // namespace

void UaConnections::add(uintptr_t id, bool listening)
{
    const int fd = static_cast<int>(id);
    setCloseOnExec(fd);
    if (listening) {
        listeners.insert(id, isIpv4(fd));
        return;
    }
    setNoLinger(fd);
    peers.insert(id, peerOf(fd));
}

void UaConnections::remove(uintptr_t id)
{
    listeners.remove(id);
    peers.remove(id);
}

bool UaConnections::hasIpv4Listener() const
{
    for (const bool ipv4 : listeners) {
        if (ipv4)
            return true;
    }
    return false;
}

UaConnections::Peer UaConnections::currentPeer() const
{
    return current ? peers.value(*current) : Peer();
}

void UaConnections::markEventPollsCloseOnExec()
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    const QStringList names = descriptors.entryList(QDir::Files | QDir::System);
    for (const QString &name : names) {
        char target[64] = {};
        const QByteArray path = descriptors.filePath(name).toLocal8Bit();
        if (::readlink(path.constData(), target, sizeof target - 1) > 0 &&
            qstrcmp(target, "anon_inode:[eventpoll]") == 0)
            setCloseOnExec(name.toInt());
    }
}
