#pragma once

#include "panel/model/ConfigC2000PP.h"

// A panel configuration with the operator's names for a few objects, for the
// tests of event texts: zone 5 "Склад" (zone 6 unnamed); partition 1 "Офис"
// and partitions 2 to 4 unnamed, which the panel numbers 1, 2, 12 and
// "none"; relay 3 "Сирена"; user 1 "Иванов".
inline ConfigC2000PP namedPanelConfig()
{
    ConfigC2000PP config;
    QVector<QString> zones(512), relays(255), parts(64), users(64);
    zones[4] = QStringLiteral("Склад");
    relays[2] = QStringLiteral("Сирена");
    parts[0] = QStringLiteral("Офис");
    users[0] = QStringLiteral("Иванов");
    config.setDescriptions(zones, relays, parts, users);
    config.setRegisters(2560, {1, 2, 12, 65535});
    return config;
}
