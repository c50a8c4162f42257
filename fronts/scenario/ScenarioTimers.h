#pragma once

#include "fronts/scenario/ScriptCaller.h"

#include <QDateTime>
#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QTime>

class Clock;
class ClockTimer;

// The timers one scenario sets: daily schedules, one-shot delays and
// repeating intervals, each a timer of the clock whose id the scenario gets
// back. They die with the scenario, so a replaced scenario's timers never
// fire into it. Worker thread only.
class ScenarioTimers : public QObject {
    Q_OBJECT
public:
    static constexpr int day = 86400000;
    // A schedule due sooner than this is taken for tomorrow.
    static constexpr int shedulerMinimum = 1100;

    // The ids follow lastTimerId, which every scenario of one host shares,
    // so that they are unique across the scenarios.
    ScenarioTimers(ScriptCaller &caller, Clock &clock, int &lastTimerId, QObject *parent = nullptr);

    // Each returns the timer id, or -1 when the expression is neither a
    // string nor callable or the delay is negative.
    int setSheduler(const QDateTime &dateTime, const QJSValue &expression);
    int setTimeout(int delay, const QJSValue &expression);
    int setInterval(int delay, const QJSValue &expression);
    // An id of another kind, or of none, is ignored.
    void clearSheduler(int timerId);
    void clearTimeout(int timerId);
    void clearInterval(int timerId);

    // Milliseconds from `now` to the next time of day `at`, always at least
    // shedulerMinimum; -1 for an invalid time.
    static int shedulerDelay(const QTime &now, const QTime &at);

private:
    struct Entry {
        ClockTimer *timer;
        QJSValue expression;
    };

    int start(QHash<int, Entry> &table, int delay, const QJSValue &expression);
    void fire(int timerId);
    void clear(QHash<int, Entry> &table, int timerId);

    ScriptCaller &caller;
    Clock &clock;
    int &lastTimerId;
    QHash<int, Entry> schedulers;
    QHash<int, Entry> timeouts;
    QHash<int, Entry> intervals;
};
