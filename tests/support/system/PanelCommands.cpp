/*
 * Turns the simulator's request log into sorted "function address value" strings for the answered
 * writes that command zones, partitions or relays. It also builds the same strings for the
 * commands a test expects, so the two lists compare as plain string lists.
 */
#include "tests/support/system/PanelCommands.h"

#include "tools/panelsim/PanelSimulator.h"

#include <algorithm>

namespace {

// The panel's register map as the simulator serves it.
constexpr quint8 writeRegister = 6;
constexpr quint8 writeCoil = 5;
// Zone n is register 39999 + n for n from 1 to 512, so zone 5 with code 3 reads "6 40004 3".
constexpr int zoneRegister = 39999;
// Partition n is register 44095 + n for n from 1 to 64.
constexpr int partRegister = 44095;
constexpr int relayCoil = 9999;

bool isCommand(const RequestLog::Entry &entry)
{
    const int zone = entry.address - zoneRegister;
    const int part = entry.address - partRegister;
    // Every coil write counts, whatever its address; register writes count only inside the two
    // ranges.
    return entry.function == writeCoil ||
           (entry.function == writeRegister &&
            ((zone >= 1 && zone <= 512) || (part >= 1 && part <= 64)));
}

QString write(quint8 function, int address, int value)
{
    return QStringLiteral("%1 %2 %3").arg(function).arg(address).arg(value);
}

} // namespace

QStringList PanelCommands::taken(PanelSimulator &panel)
{
    QStringList list;
    for (const RequestLog::Entry &entry : panel.log().entries())
        if (isCommand(entry) && entry.outcome == RequestLog::Outcome::Answered)
            list << write(entry.function, entry.address, entry.values.value(0));
    // The sort compares strings, so order does not depend on when the panel took each command.
    std::sort(list.begin(), list.end());
    return list;
}

QString PanelCommands::zone(int nSh, int code)
{
    return write(writeRegister, zoneRegister + nSh, code);
}

QString PanelCommands::partition(int nPart, int code)
{
    return write(writeRegister, partRegister + nPart, code);
}

QString PanelCommands::relay(int nRl, bool on)
{
    // Relay n is coil 9999 + n, written 1 for on and 0 for off.
    return write(writeCoil, relayCoil + nRl, on ? 1 : 0);
}
