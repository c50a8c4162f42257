#pragma once

#include "fronts/scenario/ScriptCaller.h"

#include <QDateTime>
#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QTime>

// The timers one scenario sets: daily schedules, one-shot delays and
// repeating intervals, each a Qt object timer whose id the scenario gets
// back (ids are unique across every scenario). They die with the scenario,
// so a replaced scenario's timers never fire into it. Worker thread only.
class ScenarioTimers : public QObject {
    Q_OBJECT
public:
    static constexpr int day = 86400000;
    // A schedule due sooner than this is taken for tomorrow.
    static constexpr int shedulerMinimum = 1100;

    explicit ScenarioTimers(ScriptCaller &caller, QObject *parent = nullptr);
    ~ScenarioTimers() override;

    // Each returns the timer id, or -1 when the expression is neither a
    // string nor callable or no timer could be started.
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

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    int start(QHash<int, QJSValue> &table, int delay, const QJSValue &expression);
    void clear(QHash<int, QJSValue> &table, int timerId);
    void clearAll(QHash<int, QJSValue> &table);

    ScriptCaller &caller;
    QHash<int, QJSValue> schedulers;
    QHash<int, QJSValue> timeouts;
    QHash<int, QJSValue> intervals;
};
