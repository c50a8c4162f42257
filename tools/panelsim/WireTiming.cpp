#include "tools/panelsim/WireTiming.h"

#include <QtMath>

WireTiming::WireTiming(quint32 baud, int bitsPerChar, int gapMicros)
    : baud(baud), bitsPerChar(qBound(7, bitsPerChar, 12)), gapMicros(gapMicros)
{
}

int WireTiming::gapMicroseconds() const
{
    if (gapMicros >= 0)
        return gapMicros;
    if (baud == 0)
        return 0;
    // Above 19200 baud the Modbus serial line fixes the gap instead of
    // letting it shrink with the character time.
    if (baud > 19200)
        return 1750;
    return int(qCeil(3.5 * bitsPerChar * 1e6 / baud));
}

qint64 WireTiming::delayMicroseconds(int requestBytes, int replyBytes) const
{
    if (!isEnabled())
        return 0;
    const qint64 bits = qint64(requestBytes + replyBytes) * bitsPerChar;
    return bits * 1000000 / baud + gapMicroseconds();
}
