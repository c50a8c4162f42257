#pragma once

#include <QVector>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class Clock;
class QJSEngine;

// Bounds the time a scenario holds the worker thread. Scripts run in the
// worker, which also carries the panel link and every channel: a script that
// never returns would stop alarms from going anywhere and would hang the
// process's stop. Every call into a script engine runs under a Guard; a call
// that outlasts the limit, or that is running when the process is asked to
// stop, is interrupted from the watchdog's own thread (QJSEngine allows that
// from any thread), and the script sees it as an exception.
class ScriptWatchdog {
public:
    static constexpr int defaultLimitMs = 2000;

    // The limit is kept on clock, read from the watchdog's own thread.
    // stopRequested is polled while a script runs; the process's stop
    // request by default.
    explicit ScriptWatchdog(Clock &clock, std::function<bool()> stopRequested = {});
    ~ScriptWatchdog();

    ScriptWatchdog(const ScriptWatchdog &) = delete;
    ScriptWatchdog &operator=(const ScriptWatchdog &) = delete;

    void setLimit(int ms);
    int limit() const;

    // Held around one call into an engine. Guards nest (a script that emits
    // its own signals runs its handlers inside its call): the time counts
    // from the outermost one.
    class Guard {
    public:
        Guard(ScriptWatchdog &watchdog, QJSEngine &engine);
        ~Guard();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

        // The call has been cut short.
        bool interrupted() const;
        // Cut short because it outlasted the limit, not because the process
        // is stopping.
        bool overran() const;

    private:
        ScriptWatchdog &watchdog;
    };

private:
    void enter(QJSEngine &engine);
    void leave();
    void watch();

    Clock &clock;
    std::function<bool()> stopRequested;
    mutable std::mutex mutex;
    std::condition_variable wake;
    QVector<QJSEngine *> running;
    QVector<QJSEngine *> interruptedEngines;
    qint64 deadlineMs = 0;
    int limitMs = defaultLimitMs;
    bool fired = false;
    bool firedByLimit = false;
    bool quit = false;
    std::thread thread;
};
