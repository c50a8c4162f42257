#pragma once

#include <QString>
#include <QStringList>

class PanelSimulator;

// The commands the simulated panel took, written as "function address
// value" (a holding register for zones and partitions, a coil for relays),
// so that a test compares them with the ones it expects.
class PanelCommands {
public:
    // Sorted: the panel link keeps a queue per kind and may take them in
    // another order than they were given. Event acknowledgements and the
    // clock are left out.
    static QStringList taken(PanelSimulator &panel);

    static QString zone(int nSh, int code);
    static QString partition(int nPart, int code);
    static QString relay(int nRl, bool on);
};
