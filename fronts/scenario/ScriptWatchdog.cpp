#include "fronts/scenario/ScriptWatchdog.h"

#include "core/StopRequest.h"

#include <QJSEngine>

#include <algorithm>

namespace {
// How soon a stop request reaches a script that is running.
constexpr std::chrono::milliseconds stopPoll{50};
} // namespace

ScriptWatchdog::ScriptWatchdog(std::function<bool()> stopRequested)
    : stopRequested(stopRequested ? std::move(stopRequested) : StopRequest::requested),
      thread([this] { watch(); })
{
}

ScriptWatchdog::~ScriptWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    wake.notify_all();
    thread.join();
}

void ScriptWatchdog::setLimit(int ms)
{
    std::lock_guard<std::mutex> lock(mutex);
    limitMs = std::chrono::milliseconds(qMax(1, ms));
}

int ScriptWatchdog::limit() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return int(limitMs.count());
}

void ScriptWatchdog::enter(QJSEngine &engine)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (running.isEmpty())
            deadline = std::chrono::steady_clock::now() + limitMs;
        running.append(&engine);
        // A call made from inside an interrupted one is cut short too.
        if (fired) {
            interruptedEngines.append(&engine);
            engine.setInterrupted(true);
        }
    }
    wake.notify_all();
}

// The engines stay interrupted until the outermost call is over, so that a
// handler nested in an interrupted call cannot go on running.
void ScriptWatchdog::leave()
{
    std::lock_guard<std::mutex> lock(mutex);
    running.removeLast();
    if (!running.isEmpty() || !fired)
        return;
    fired = false;
    firedByLimit = false;
    // Every engine that was on the stack: interrupting a finished engine is
    // harmless, leaving one interrupted would refuse all its later calls.
    for (QJSEngine *engine : std::as_const(interruptedEngines))
        engine->setInterrupted(false);
    interruptedEngines.clear();
}

void ScriptWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
        if (running.isEmpty() || fired) {
            wake.wait(lock);
            continue;
        }
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (late || stopRequested()) {
            fired = true;
            firedByLimit = late;
            interruptedEngines = running;
            for (QJSEngine *engine : std::as_const(running))
                engine->setInterrupted(true);
            continue;
        }
        wake.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + stopPoll));
    }
}

ScriptWatchdog::Guard::Guard(ScriptWatchdog &watchdog, QJSEngine &engine) : watchdog(watchdog)
{
    watchdog.enter(engine);
}

ScriptWatchdog::Guard::~Guard()
{
    watchdog.leave();
}

bool ScriptWatchdog::Guard::interrupted() const
{
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    return watchdog.fired;
}

bool ScriptWatchdog::Guard::overran() const
{
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    return watchdog.fired && watchdog.firedByLimit;
}
