/*
 * monotonicMs counts from this clock's construction, not from boot, so it reads near 0 right after
 * creation.
 */
#include "core/SystemClock.h"

#include "core/SystemTimer.h"

SystemClock::SystemClock()
{
    started.start();
}

qint64 SystemClock::monotonicMs() const
{
    return started.elapsed();
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

ClockTimer *SystemClock::createTimer(QObject *parent)
{
    return new SystemTimer(parent);
}
