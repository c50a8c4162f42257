#include "fronts/scenario/ScenarioTimers.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"

#include <climits>

ScenarioTimers::ScenarioTimers(ScriptCaller &caller, Clock &clock, int &lastTimerId,
                               QObject *parent)
    : QObject(parent), caller(caller), clock(clock), lastTimerId(lastTimerId)
{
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
    const int delay = shedulerDelay(clock.now().time(), dateTime.time());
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

int ScenarioTimers::start(QHash<int, Entry> &table, int delay, const QJSValue &expression)
{
    if ((!expression.isString() && !expression.isCallable()) || delay < 0)
        return -1;
    lastTimerId = lastTimerId == INT_MAX ? 1 : lastTimerId + 1;
    const int id = lastTimerId;
    ClockTimer *timer = clock.createTimer(this);
    timer->setSingleShot(&table != &intervals);
    timer->setTimerType(Qt::CoarseTimer);
    connect(timer, &ClockTimer::timeout, this, [this, id] { fire(id); });
    timer->start(delay);
    table.insert(id, {timer, expression});
    return id;
}

// The timer may be the one firing right now: it goes once its signal is
// over.
void ScenarioTimers::clear(QHash<int, Entry> &table, int timerId)
{
    const auto found = table.find(timerId);
    if (found == table.end())
        return;
    found->timer->stop();
    found->timer->deleteLater();
    table.erase(found);
}

// A string expression keeps its timer running but is never evaluated: only
// functions are called. What the call returns, an error it threw too, is
// left unread, as nothing records a timer's failure.
void ScenarioTimers::fire(int timerId)
{
    QJSValue callback;
    if (intervals.contains(timerId)) {
        callback = intervals.value(timerId).expression;
    } else if (timeouts.contains(timerId)) {
        callback = timeouts.value(timerId).expression;
        clearTimeout(timerId);
    } else if (schedulers.contains(timerId)) {
        callback = schedulers.value(timerId).expression;
        clearSheduler(timerId);
    }
    if (callback.isCallable())
        caller.call([&callback] { callback.call(); });
}
