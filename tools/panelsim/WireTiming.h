#pragma once

#include <QtGlobal>

// How long a request and its reply keep a serial line busy: every character
// costs bitsPerChar / baud seconds, and the slave answers only after the
// line has been quiet for the inter-frame gap. A baud rate of 0 switches
// the model off. The simulator adds this to every reply so that benchmarks
// see the pace of a real RS-485 line whatever the transport.
class WireTiming {
public:
    WireTiming() = default;
    // gapMicros < 0: the Modbus rule, 3.5 characters up to 19200 baud and
    // 1750 microseconds above.
    WireTiming(quint32 baud, int bitsPerChar = 10, int gapMicros = -1);

    bool isEnabled() const { return baud > 0; }
    quint32 baudRate() const { return baud; }
    int bits() const { return bitsPerChar; }
    int gapMicroseconds() const;
    // Bytes of the RTU frames (unit, PDU, CRC) of the request and the reply.
    qint64 delayMicroseconds(int requestBytes, int replyBytes) const;

private:
    quint32 baud = 0;
    int bitsPerChar = 10;
    int gapMicros = -1;
};
