/*
 * Hands the arming and disarming of a ClockTimer over to its FakeClock, which keeps the list and
 * fires it; the destructor disarms the timer so the clock never fires a deleted one.
 */
#include "tests/support/FakeTimer.h"

#include "tests/support/FakeClock.h"

FakeTimer::FakeTimer(FakeClock &clock, QObject *parent) : ClockTimer(parent), clock(clock) {}

FakeTimer::~FakeTimer()
{
    clock.disarm(this);
}

void FakeTimer::arm(int ms)
{
    clock.arm(this, ms);
}

void FakeTimer::disarm()
{
    clock.disarm(this);
}
