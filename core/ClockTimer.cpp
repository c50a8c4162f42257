/*
 * Keeps the timer's state here and leaves only arming and disarming to the clock.
 */
#include "core/ClockTimer.h"

void ClockTimer::start()
{
    disarm();
    active = true;
    arm(intervalMs);
}

void ClockTimer::start(int ms)
{
    intervalMs = ms;
    start();
}

void ClockTimer::stop()
{
    active = false;
    disarm();
}

void ClockTimer::fire()
{
    if (!active)
        return;
    // Goes inactive before emitting, so a slot may restart it.
    if (singleShot)
        active = false;
    emit timeout();
}
