/*
 * Hands out the first added fault whose command starts the given line, counting down its uses; a
 * fault with times of 0 or less never runs out.
 */
#include "tools/modemsim/ModemFaults.h"

std::optional<ModemFaults::Fault> ModemFaults::take(const QByteArray &command)
{
    for (int i = 0; i < faults.size(); ++i) {
        if (!command.startsWith(faults.at(i).command))
            continue;
        const Fault fault = faults.at(i);
        if (fault.times == 1)
            faults.removeAt(i);
        else if (fault.times > 1)
            --faults[i].times;
        return fault;
    }
    return std::nullopt;
}
