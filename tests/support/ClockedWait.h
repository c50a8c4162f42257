#pragma once

#include <functional>
#include <utility>

class FakeClock;

// A wait on real I/O while a test's clock runs ahead: at each turn of the
// event loop the clock moves on by a step, so that the timers on it fire
// (polls, pauses, holds) without being waited for in real time.
class ClockedWait {
public:
    ClockedWait(FakeClock &clock, int stepMs) : clock(clock), stepMs(stepMs) {}
    // The clock stands while holding() is true: while a peer answers, so
    // that the answer is not made to look late.
    ClockedWait(FakeClock &clock, int stepMs, std::function<bool()> holding)
        : clock(clock), stepMs(stepMs), holding(std::move(holding))
    {
    }

    // True once condition holds, within timeoutMs of real time; the clock
    // does not move after it holds.
    bool until(const std::function<bool()> &condition, int timeoutMs) const;

private:
    FakeClock &clock;
    int stepMs;
    std::function<bool()> holding;
};
