/*
 * Walks /proc/self/fd and keeps the stream sockets whose peer is on the given port over IPv4 or
 * IPv6, then sets TCP_NODELAY on each one that has it off. Each apply scans afresh, so connections
 * opened since the last call are found too.
 */
#include "notify/telegram/TcpLowDelay.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

int TcpLowDelay::apply(quint16 peerPort)
{
    int changed = 0;
    const QList<int> connections = connectionsTo(peerPort);
    for (int descriptor : connections) {
        int on = 0;
        socklen_t size = sizeof on;
        // A failed read, or the flag already on, leaves the socket alone and uncounted.
        if (getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0 || on != 0)
            continue;
        on = 1;
        // Another thread may have closed the descriptor meanwhile: the call
        // then fails, or reaches a socket that loses nothing by it.
        changed += setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }
    return changed;
}

QList<int> TcpLowDelay::connectionsTo(quint16 peerPort)
{
    QList<int> connections;
    DIR *descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return connections;
    while (const dirent *entry = readdir(descriptors)) {
        bool number = false;
        const int descriptor = QByteArray(entry->d_name).toInt(&number);
        // The listing holds the directory's own descriptor, which is skipped; names that are not
        // numbers, such as "." and "..", fail toInt.
        if (number && descriptor != dirfd(descriptors) && connectedTo(descriptor, peerPort))
            connections.append(descriptor);
    }
    closedir(descriptors);
    return connections;
}

bool TcpLowDelay::connectedTo(int descriptor, quint16 peerPort)
{
    int type = 0;
    socklen_t size = sizeof type;
    // SO_TYPE fails on descriptors that are not sockets, which rules out files and pipes.
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    // A socket with no peer, such as a listening one, fails here.
    if (getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
        return false;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port) == peerPort;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port) == peerPort;
    return false;
}
