/*
 * Runs a callback once through a timer made on the clock's own time.
 */
#include "core/Clock.h"

#include "core/ClockTimer.h"

void Clock::singleShot(int ms, QObject *context, std::function<void()> slot, Qt::TimerType type)
{
    ClockTimer *timer = createTimer(context);
    timer->setSingleShot(true);
    timer->setTimerType(type);
    // Owned by context, the timer dies with it; after firing it deletes itself.
    QObject::connect(timer, &ClockTimer::timeout, timer, [timer, slot = std::move(slot)] {
        timer->deleteLater();
        slot();
    });
    timer->start(ms);
}
