#pragma once

#include "fronts/scenario/ScriptWatchdog.h"

#include <functional>

class QJSEngine;

// Every call into one scenario's engine from outside it (its evaluation,
// its timers, the server's signals, its datagrams) goes through here, under
// the watchdog; a call cut short is reported once it is over.
class ScriptCaller {
public:
    ScriptCaller(QJSEngine &engine, ScriptWatchdog &watchdog, std::function<void()> onInterrupted);

    void call(const std::function<void()> &body) const;

private:
    QJSEngine &engine;
    ScriptWatchdog &watchdog;
    std::function<void()> onInterrupted;
};
