/*
 * Runs each call into one scenario's engine under a watchdog guard, and switches the scenario off
 * after its first overrun.
 */
#include "fronts/scenario/ScriptCaller.h"

ScriptCaller::ScriptCaller(QJSEngine &engine, ScriptWatchdog &watchdog,
                           std::function<void()> onSwitchedOff)
    : engine(engine), watchdog(watchdog), onSwitchedOff(std::move(onSwitchedOff))
{
}

void ScriptCaller::call(const std::function<void()> &body)
{
    if (switchedOff)
        return;
    bool overran = false;
    {
        ScriptWatchdog::Guard guard(watchdog, engine);
        body();
        // Read before the guard ends, because leaving the outermost guard clears the fired flag.
        overran = guard.overran();
    }
    if (!overran)
        return;
    switchedOff = true;
    if (onSwitchedOff)
        onSwitchedOff();
}
