/*
 * Reads the uid and gid of a local socket's peer through SO_PEERCRED, and admits the peer when the
 * ids match or the user database puts it in the server's group.
 */
#include "service/canal/PeerCredentials.h"

#include <QVarLengthArray>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

PeerCredentials::Peer PeerCredentials::of(qintptr socketDescriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A failed call or a reply of another size gives the -1 ids, which isAllowed refuses.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return Peer();
    return Peer{credentials.uid, credentials.gid};
}

bool PeerCredentials::isAllowed(const Peer &peer, uint serverUid, uint serverGid)
{
    if (peer.uid < 0)
        return false;
    return peer.uid == 0 || peer.uid == qint64(serverUid) || peer.gid == qint64(serverGid) ||
           isMember(uint(peer.uid), serverGid);
}

bool PeerCredentials::isMember(uint uid, uint gid)
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QVarLengthArray<char, 4096> buffer(suggested > 0 ? int(suggested) : 4096);
    passwd entry{};
    passwd *found = nullptr;
    int error = 0;
    // On ERANGE the buffer doubles, up to 1 MiB; past that, or on any other error, the user counts
    // as no member.
    while ((error = ::getpwuid_r(uid_t(uid), &entry, buffer.data(), size_t(buffer.size()),
                                 &found)) == ERANGE &&
           buffer.size() < (1 << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found)
        return false;
    if (entry.pw_gid == gid_t(gid))
        return true;
    QVarLengthArray<gid_t, 64> groups(64);
    int count = groups.size();
    // getgrouplist returns -1 and raises count to the size it needs; if count did not grow, the
    // loop stops instead of retrying forever.
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        if (count <= groups.size())
            return false;
        groups.resize(count);
    }
    return std::find(groups.begin(), groups.begin() + count, gid_t(gid)) != groups.begin() + count;
}
