#include "fronts/scenario/ScenarioTimers.h"

#include <QTimerEvent>

ScenarioTimers::ScenarioTimers(ScriptCaller &caller, QObject *parent)
    : QObject(parent), caller(caller)
{
}

ScenarioTimers::~ScenarioTimers()
{
    clearAll(schedulers);
    clearAll(timeouts);
    clearAll(intervals);
}

int ScenarioTimers::shedulerDelay(const QTime &now, const QTime &at)
{
    if (!now.isValid() || !at.isValid())
        return -1;
    const int delay = now.msecsTo(at);
    return delay < shedulerMinimum ? delay + day : delay;
}

// The date is not looked at: a schedule is a time of day, and it fires once.
int ScenarioTimers::setSheduler(const QDateTime &dateTime, const QJSValue &expression)
{
    const int delay = shedulerDelay(QTime::currentTime(), dateTime.time());
    return delay < 0 ? -1 : start(schedulers, delay, expression);
}

int ScenarioTimers::setTimeout(int delay, const QJSValue &expression)
{
    return start(timeouts, delay, expression);
}

int ScenarioTimers::setInterval(int delay, const QJSValue &expression)
{
    return start(intervals, delay, expression);
}

void ScenarioTimers::clearSheduler(int timerId)
{
    clear(schedulers, timerId);
}

void ScenarioTimers::clearTimeout(int timerId)
{
    clear(timeouts, timerId);
}

void ScenarioTimers::clearInterval(int timerId)
{
    clear(intervals, timerId);
}

int ScenarioTimers::start(QHash<int, QJSValue> &table, int delay, const QJSValue &expression)
{
    if ((!expression.isString() && !expression.isCallable()) || delay < 0)
        return -1;
    const int id = startTimer(delay, Qt::CoarseTimer);
    if (id == 0)
        return -1;
    table.insert(id, expression);
    return id;
}

void ScenarioTimers::clear(QHash<int, QJSValue> &table, int timerId)
{
    if (table.remove(timerId) > 0)
        killTimer(timerId);
}

void ScenarioTimers::clearAll(QHash<int, QJSValue> &table)
{
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        killTimer(it.key());
    table.clear();
}

// A string expression keeps its timer running but is never evaluated: only
// functions are called.
void ScenarioTimers::timerEvent(QTimerEvent *event)
{
    const int id = event->timerId();
    QJSValue callback;
    if (intervals.contains(id)) {
        callback = intervals.value(id);
    } else if (timeouts.contains(id)) {
        callback = timeouts.value(id);
        clearTimeout(id);
    } else if (schedulers.contains(id)) {
        callback = schedulers.value(id);
        clearSheduler(id);
    }
    if (callback.isCallable())
        caller.call([&callback] { callback.call(); });
}
