#include "service/canal/PeerCredentials.h"

#include <sys/socket.h>

qint64 PeerCredentials::peerUid(qintptr socketDescriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return -1;
    return credentials.uid;
}

bool PeerCredentials::isAllowed(qint64 peerUid, uint serverUid)
{
    return peerUid == 0 || (peerUid >= 0 && peerUid == qint64(serverUid));
}
