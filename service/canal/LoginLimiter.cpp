/*
 * Decides how long a login answer from a source must wait: checkTime combines a doubling delay per
 * source with a cap on failures per second across all sources, and failed, succeeded and restart
 * keep the per-source table and the queue of recent failure times that it reads. Each rejected
 * answer must be reported through failed for the delays to grow.
 */
#include "service/canal/LoginLimiter.h"

#include "core/Clock.h"

#include <algorithm>

namespace {

// A source is forgotten after ten of the longest delays without a new failure, e.g. 80000 ms when
// maxDelay is 8000.
constexpr int memoryInDelays = 10;
// Caps the stored failure count, so the shift in backoff stays at 29 bits or fewer.
constexpr int maxDoublings = 30;

} // namespace

LoginLimiter::LoginLimiter(Clock &clock, qint64 firstDelayMs, qint64 maxDelayMs,
                           int failuresPerSecond)
    : clock(clock)
{
    restart(firstDelayMs, maxDelayMs, failuresPerSecond);
}

void LoginLimiter::restart(qint64 firstDelayMs, qint64 maxDelayMs, int failuresPerSecond)
{
    firstDelay = firstDelayMs;
    // maxDelay is never below firstDelay, and a budget of at least 1 keeps the queue check
    // meaningful.
    maxDelay = std::max(firstDelayMs, maxDelayMs);
    budget = std::max(1, failuresPerSecond);
    sources.clear();
    recentFailures.clear();
}

qint64 LoginLimiter::checkTime(const QHostAddress &source) const
{
    const qint64 nowMs = clock.monotonicMs();
    qint64 time = nowMs;
    const auto known = sources.constFind(source);
    if (known != sources.cend() && !isExpired(*known, nowMs))
        time = std::max(time, known->lastFailureMs + backoff(known->failures));
    // With a budget of 3 and failures at 100, 400 and 900 ms, a check at 950 returns 1100: the
    // oldest of the last three plus the window.
    if (recentFailures.size() >= budget)
        time = std::max(time, recentFailures.head() + budgetWindowMs);
    return time;
}

void LoginLimiter::failed(const QHostAddress &source)
{
    const qint64 nowMs = clock.monotonicMs();
    recentFailures.enqueue(nowMs);
    while (recentFailures.size() > budget)
        recentFailures.dequeue();

    auto known = sources.find(source);
    // An expired record starts again from one failure instead of resuming its old count.
    if (known != sources.end() && isExpired(*known, nowMs)) {
        sources.erase(known);
        known = sources.end();
    }
    if (known == sources.end()) {
        makeRoom(nowMs);
        known = sources.insert(source, Record());
    }
    known->failures = std::min(known->failures + 1, maxDoublings);
    known->lastFailureMs = nowMs;
}

void LoginLimiter::succeeded(const QHostAddress &source)
{
    sources.remove(source);
}

qint64 LoginLimiter::backoff(int failures) const
{
    if (failures < 1)
        return 0;
    // With firstDelay 500 and maxDelay 8000, the third failure gives 500 << 2 = 2000 ms; the sixth
    // would give 16000 and is held to 8000.
    return std::min(maxDelay, firstDelay << std::min(failures - 1, maxDoublings));
}

bool LoginLimiter::isExpired(const Record &record, qint64 nowMs) const
{
    return nowMs - record.lastFailureMs > memoryInDelays * maxDelay;
}

void LoginLimiter::makeRoom(qint64 nowMs)
{
    if (sources.size() < maxSources)
        return;
    for (auto it = sources.begin(); it != sources.end();) {
        if (isExpired(*it, nowMs))
            it = sources.erase(it);
        else
            ++it;
    }
    if (sources.size() < maxSources)
        return;
    // When no entry has expired, the one with the oldest last failure makes way, so a new source
    // always gets an entry.
    const auto oldest =
        std::min_element(sources.begin(), sources.end(), [](const Record &a, const Record &b) {
            return a.lastFailureMs < b.lastFailureMs;
        });
    sources.erase(oldest);
}
