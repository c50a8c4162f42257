#pragma once

#include "fronts/scenario/ScriptWatchdog.h"

#include <functional>

class QJSEngine;

// Every call into one scenario's engine from outside it (its evaluation,
// its timers, the server's signals, its datagrams) goes through here, under
// the watchdog, and so does every read of a script's value that may run its
// code (a getter, its toString or valueOf): a value is read in the call that
// got it, or never. A scenario that the watchdog had to cut short for
// outlasting the limit is switched off: every later call returns at once, so
// the worker thread never waits on it again, and its owner is told once the
// call is over.
class ScriptCaller {
public:
    ScriptCaller(QJSEngine &engine, ScriptWatchdog &watchdog, std::function<void()> onSwitchedOff);

    void call(const std::function<void()> &body);
    bool isSwitchedOff() const { return switchedOff; }

private:
    QJSEngine &engine;
    ScriptWatchdog &watchdog;
    std::function<void()> onSwitchedOff;
    bool switchedOff = false;
};
