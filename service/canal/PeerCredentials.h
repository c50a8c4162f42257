#pragma once

#include <QtGlobal>

// Who is at the other end of a connected local socket. The local canals carry
// every configuration and monitoring command without a login, so only the
// server's own user and root may use them.
class PeerCredentials {
public:
    // The effective user id the peer had when it connected; -1 when the
    // system cannot tell.
    static qint64 peerUid(qintptr socketDescriptor);
    static bool isAllowed(qint64 peerUid, uint serverUid);
};
