#pragma once

#include "core/Clock.h"

#include <QElapsedTimer>

// The host's clocks and Qt's timers; the one clock of a running server.
class SystemClock : public Clock {
public:
    SystemClock();

    qint64 monotonicMs() const override;
    QDateTime now() const override;
    ClockTimer *createTimer(QObject *parent) override;

private:
    QElapsedTimer started;
};
