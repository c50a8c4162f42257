#pragma once

#include <QSet>

class ConfigC2000PP;

// What a front (MQTT, OPC UA) lets its clients see and control: the zones and
// relays its settings hide, the zones it shows without control, and the
// partitions derived from them. A partition that holds a hidden zone is
// hidden too, since its state would tell the hidden zone's; one that holds a
// hidden zone or a zone without control takes no commands, since arming it
// arms those zones.
class FrontSets {
public:
    // Takes the stored sets and derives the partitions' from the
    // configuration's partition-to-zones map.
    void update(const QSet<quint16> &hiddenZones, const QSet<quint16> &noControlZones,
                const QSet<quint8> &hiddenRelays, const ConfigC2000PP &config);

    bool zoneShown(quint16 nSh) const { return !hiddenZones.contains(nSh); }
    bool zoneControlled(quint16 nSh) const
    {
        return zoneShown(nSh) && !noControlZones.contains(nSh);
    }
    bool partShown(quint8 nPart) const { return !hiddenParts.contains(nPart); }
    bool partControlled(quint8 nPart) const { return !noControlParts.contains(nPart); }
    bool relayShown(quint8 nRl) const { return !hiddenRelays.contains(nRl); }

private:
    QSet<quint16> hiddenZones;
    QSet<quint16> noControlZones;
    QSet<quint8> hiddenRelays;
    QSet<quint8> hiddenParts;
    QSet<quint8> noControlParts;
};
