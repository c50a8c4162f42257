/*
 * Keeps a list of armed FakeTimers with their due times on a monotonic count that moves only
 * through advance() or elapse(). advance() fires the due timers one at a time in order of due
 * time, breaking ties by arming order, and sets the time to each due time before firing. A
 * callback that arms or disarms timers is therefore seen by the next search. Wall time is the
 * start plus the elapsed time plus the shift that setNow() leaves.
 */
#include "tests/support/FakeClock.h"

#include "tests/support/FakeTimer.h"

#include <limits>

FakeClock::FakeClock() : FakeClock(QDateTime(QDate(2026, 3, 2), QTime(12, 0))) {}

FakeClock::FakeClock(const QDateTime &start) : wallStart(start) {}

ClockTimer *FakeClock::createTimer(QObject *parent)
{
    return new FakeTimer(*this, parent);
}

void FakeClock::advance(qint64 ms)
{
    // The target is fixed from the time at entry; timers armed during the loop fire only if they
    // fall due before it.
    const qint64 until = elapsedMs.load() + ms;
    // Searched anew each round, because fire() may change the list.
    for (int i = nextDue(until); i >= 0; i = nextDue(until)) {
        FakeTimer *timer = armed.at(i).timer;
        // Overdue after elapse(): time does not go back for it.
        elapsedMs = qMax(elapsedMs.load(), armed.at(i).dueMs);
        if (timer->isSingleShot())
            armed.removeAt(i);
        else
            // A repeating timer of no interval still lets time move on.
            armed[i] = {timer, elapsedMs.load() + qMax(timer->interval(), 1), ++armings};
        timer->fire();
    }
    // Example: at 0 with one timer due at 30, advance(100) fires it at 30 and leaves the time at
    // 100.
    elapsedMs = qMax(elapsedMs.load(), until);
}

qint64 FakeClock::untilNextTimerMs() const
{
    const int next = nextDue(std::numeric_limits<qint64>::max());
    // A timer that is already overdue after elapse() gives 0 rather than a negative number.
    return next < 0 ? -1 : qMax<qint64>(0, armed.at(next).dueMs - elapsedMs.load());
}

void FakeClock::setNow(const QDateTime &wall)
{
    // The shift is chosen so that now() returns wall at this instant; the monotonic time is
    // untouched.
    wallShiftMs = wallStart.msecsTo(wall) - elapsedMs.load();
}

void FakeClock::arm(FakeTimer *timer, int ms)
{
    // Arming an already armed timer replaces its entry instead of adding a second one.
    disarm(timer);
    // A negative ms makes the timer due at once.
    armed.append({timer, elapsedMs.load() + qMax(ms, 0), ++armings});
}

void FakeClock::disarm(FakeTimer *timer)
{
    for (int i = armed.size() - 1; i >= 0; --i) {
        if (armed.at(i).timer == timer)
            armed.removeAt(i);
    }
}

int FakeClock::nextDue(qint64 untilMs) const
{
    int chosen = -1;
    for (int i = 0; i < armed.size(); ++i) {
        const Armed &a = armed.at(i);
        if (a.dueMs > untilMs)
            continue;
        // The earliest due time wins; for equal due times, the lower order, meaning the one armed
        // earlier, wins.
        if (chosen < 0 || a.dueMs < armed.at(chosen).dueMs ||
            (a.dueMs == armed.at(chosen).dueMs && a.order < armed.at(chosen).order))
            chosen = i;
    }
    return chosen;
}
