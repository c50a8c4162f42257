#pragma once

#include <QtGlobal>

// A port nobody uses at this moment, for a test's own server or client, out
// of the range of source ports; 0 when none could be had.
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
