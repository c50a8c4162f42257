#include "fronts/scenario/ScriptCaller.h"

ScriptCaller::ScriptCaller(QJSEngine &engine, ScriptWatchdog &watchdog,
                           std::function<void()> onInterrupted)
    : engine(engine), watchdog(watchdog), onInterrupted(std::move(onInterrupted))
{
}

void ScriptCaller::call(const std::function<void()> &body) const
{
    bool interrupted = false;
    {
        ScriptWatchdog::Guard guard(watchdog, engine);
        body();
        interrupted = guard.interrupted();
    }
    if (interrupted && onInterrupted)
        onInterrupted();
}
