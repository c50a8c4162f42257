#include "fronts/scenario/ScriptWatchdog.h"

#include "core/Clock.h"
#include "core/StopRequest.h"

#include <QJSEngine>

#include <chrono>
#include <utility>

namespace {
// How soon a stop request, or the clock passing the deadline, reaches a
// script that is running.
constexpr qint64 pollMs = 50;
} // namespace

ScriptWatchdog::ScriptWatchdog(Clock &clock, std::function<bool()> stopRequested)
    : clock(clock),
      stopRequested(stopRequested ? std::move(stopRequested) : StopRequest::requested),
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
    limitMs = qMax(1, ms);
}

int ScriptWatchdog::limit() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return limitMs;
}

void ScriptWatchdog::enter(QJSEngine &engine)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (running.isEmpty())
            deadlineMs = clock.monotonicMs() + limitMs;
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
        const qint64 leftMs = deadlineMs - clock.monotonicMs();
        const bool late = leftMs <= 0;
        if (late || stopRequested()) {
            fired = true;
            firedByLimit = late;
            interruptedEngines = running;
            for (QJSEngine *engine : std::as_const(running))
                engine->setInterrupted(true);
            continue;
        }
        wake.wait_for(lock, std::chrono::milliseconds(qMin(leftMs, pollMs)));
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
