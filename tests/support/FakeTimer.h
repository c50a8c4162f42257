#pragma once

#include "core/ClockTimer.h"

class FakeClock;

// A timer of a FakeClock: armed on the clock's list, fired by advance().
class FakeTimer : public ClockTimer {
    Q_OBJECT
public:
    FakeTimer(FakeClock &clock, QObject *parent);
    ~FakeTimer() override;

protected:
    void arm(int ms) override;
    void disarm() override;

private:
    friend class FakeClock;

    FakeClock &clock;
};
