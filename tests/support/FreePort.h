#pragma once

#include <QtGlobal>

// A port nobody uses at this moment, for a test's own server or client, out
// of the range of source ports; 0 when none could be had.
class FreePort {
public:
    static quint16 tcp();
    // Free on every address, so that any loopback address may take it.
    static quint16 udp();
};
