#pragma once

#include <QtGlobal>

// A port nobody listens on at this moment, for a test's own server or
// client; 0 when none could be had.
class FreePort {
public:
    static quint16 tcp();
    // Free on every address, so that any loopback address may take it.
    static quint16 udp();
};
