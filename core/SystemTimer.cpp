/*
 * Wraps a QTimer and copies the single-shot mode and timer type at each arm, so changes between
 * arms take effect.
 */
#include "core/SystemTimer.h"

SystemTimer::SystemTimer(QObject *parent) : ClockTimer(parent)
{
    connect(&timer, &QTimer::timeout, this, &SystemTimer::fire);
}

void SystemTimer::arm(int ms)
{
    timer.setSingleShot(isSingleShot());
    timer.setTimerType(timerType());
    timer.start(ms);
}

void SystemTimer::disarm()
{
    timer.stop();
}
