#pragma once

#include <QtGlobal>

// A port nobody uses at this moment, for a test's own server or client, out
// of the range of source ports; 0 when none could be had. The number stays
// the test process's own until it ends: no other test drawing ports here is
// handed it meanwhile, so a test that writes it into a peer's settings, or
// stops its server and starts it again on it, finds it still free of other
// tests. A program outside the tests may still take it: whoever starts a
// server on it in another process retries on a new one when it is taken.
class FreePort {
public:
    static quint16 tcp();
    // Free on every address, so that any loopback address may take it.
    static quint16 udp();
    // Whether a server could listen on the IPv4 port now: bound the way a
    // server binds, without address reuse, so that a socket of the last
    // server left in TIME_WAIT counts as well.
    static bool ipv4Free(quint16 port);
};
