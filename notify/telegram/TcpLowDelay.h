#pragma once

#include <QList>
#include <QtGlobal>

// Qt's HTTP client keeps its sockets to itself and leaves Nagle's algorithm
// on. A POST's body reaches Qt's HTTP thread from the caller's thread after
// the headers have left, so on a kept-alive connection the body waits for
// the peer to acknowledge the headers, which a peer that delays its
// acknowledgements (Linux does, by 40 ms) does only when its timer runs
// out: every request would wait that long. This turns the algorithm off on
// the process's TCP connections to a peer's port, found among the
// process's open descriptors, since Qt offers no other way to them.
class TcpLowDelay {
public:
    // The connections to the port that still had the algorithm on, now
    // turned off; those already off, and every other socket, are left as
    // they are.
    static int apply(quint16 peerPort);
    // The descriptors of the process's TCP connections to the port.
    static QList<int> connectionsTo(quint16 peerPort);

private:
    static bool connectedTo(int descriptor, quint16 peerPort);
};
