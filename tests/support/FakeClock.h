#pragma once

#include "core/Clock.h"

#include <QList>

#include <atomic>

class FakeTimer;

// A clock for tests: time stands still until the test moves it, and moving
// it fires the timers that fall due on the way, each at its own time, in
// the order a real clock would. Nothing waits in real time.
class FakeClock : public Clock {
public:
    // Starts on a Monday noon, local time, far from any change of day.
    FakeClock();
    explicit FakeClock(const QDateTime &start);

    qint64 monotonicMs() const override { return elapsedMs.load(); }
    QDateTime now() const override { return wallStart.addMSecs(elapsedMs.load() + wallShiftMs); }
    ClockTimer *createTimer(QObject *parent) override;

    // Moves time on by ms, firing every timer due up to then.
    void advance(qint64 ms);
    // Moves time on by ms and fires nothing, from any thread: the time that
    // passes while the timers' thread is busy in one call. What fell due
    // fires at the next advance(), late, as on a real clock.
    void elapse(qint64 ms) { elapsedMs += ms; }
    // Sets the host's local time, as an administrator would; the monotonic
    // time does not move.
    void setNow(const QDateTime &wall);
    // How many timers are running.
    int runningTimers() const { return armed.size(); }
    // How long until the next timer falls due (0 when one is overdue); -1
    // when none runs.
    qint64 untilNextTimerMs() const;

private:
    friend class FakeTimer;
    struct Armed {
        FakeTimer *timer;
        qint64 dueMs;
        quint64 order;
    };

    void arm(FakeTimer *timer, int ms);
    void disarm(FakeTimer *timer);
    int nextDue(qint64 untilMs) const;

    std::atomic<qint64> elapsedMs{0};
    QDateTime wallStart;
    qint64 wallShiftMs = 0;
    QList<Armed> armed;
    quint64 armings = 0;
};
