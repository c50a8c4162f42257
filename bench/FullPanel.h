#pragma once

#include "tools/fixtures/FixtureImage.h"

#include <QByteArray>

// A panel with every zone, partition and relay in use: zones on devices of
// four loops, eight zones to a partition; a few measure or count, as on a
// real panel.
namespace FullPanel {

constexpr int zones = 512;
constexpr int partitions = 64;
constexpr int relays = 255;

inline QByteArray image()
{
    QByteArray image = FixtureImage().image();
    for (int nSh = 1; nSh <= zones; ++nSh) {
        const int base = 507 + 5 * nSh;
        image[base] = char(1 + (nSh - 1) / 4);
        image[base + 1] = char(1 + (nSh - 1) % 4);
        image[base + 2] = char(1 + (nSh - 1) / 8);
        image[base + 3] = char(0);
        image[base + 4] = char(nSh % 32 == 0 ? 8 : nSh % 32 == 16 ? 7 : 4);
    }
    for (int nRl = 1; nRl <= relays; ++nRl) {
        image[3070 + 2 * nRl] = char(1 + (nRl - 1) / 8);
        image[3071 + 2 * nRl] = char(1 + (nRl - 1) % 8);
    }
    for (int nPart = 1; nPart <= partitions; ++nPart) {
        image[4094 + 2 * nPart] = char(nPart);
        image[4095 + 2 * nPart] = char(0);
    }
    return image;
}

} // namespace FullPanel
