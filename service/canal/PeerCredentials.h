#pragma once

#include <QtGlobal>

// Who is at the other end of a connected local socket. The local canals carry
// every configuration and monitoring command without a login, so only the
// server's own user, root and the members of the server's group may use them,
// as with any local control socket.
class PeerCredentials {
public:
    struct Peer {
        // The effective ids the peer had when it connected; -1 when the
        // system cannot tell.
        qint64 uid = -1;
        qint64 gid = -1;
    };

    static Peer of(qintptr socketDescriptor);
    static qint64 peerUid(qintptr socketDescriptor) { return of(socketDescriptor).uid; }
    // The peer's user, root, the peer's group, or a user whose groups in the
    // user database (primary or supplementary) include the server's group.
    static bool isAllowed(const Peer &peer, uint serverUid, uint serverGid);
    static bool isMember(uint uid, uint gid);
};
