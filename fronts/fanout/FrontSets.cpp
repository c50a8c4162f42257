/*
 * Copies the three stored sets and rebuilds both partition sets from scratch on each update, so a
 * partition that no longer holds a hidden zone is shown again.
 */
#include "fronts/fanout/FrontSets.h"

#include "panel/model/ConfigC2000PP.h"

void FrontSets::update(const QSet<quint16> &hiddenZones, const QSet<quint16> &noControlZones,
                       const QSet<quint8> &hiddenRelays, const ConfigC2000PP &config)
{
    this->hiddenZones = hiddenZones;
    this->noControlZones = noControlZones;
    this->hiddenRelays = hiddenRelays;
    hiddenParts.clear();
    noControlParts.clear();
    for (auto part = config.partZonesMap.cbegin(); part != config.partZonesMap.cend(); ++part) {
        for (quint16 nSh : part.value()) {
            // Hidden wins over no control: a partition holding zone 5 (hidden) and zone 6 (no
            // control) lands in both sets.
            if (hiddenZones.contains(nSh)) {
                hiddenParts.insert(part.key());
                noControlParts.insert(part.key());
            } else if (noControlZones.contains(nSh)) {
                noControlParts.insert(part.key());
            }
        }
    }
}
