#include "service/discovery/ReplyRateLimiter.h"

#include "core/Clock.h"

ReplyRateLimiter::ReplyRateLimiter(Clock &clock, qint64 intervalMs, int maxSenders)
    : clock(clock), interval(intervalMs), capacity(maxSenders)
{
}

bool ReplyRateLimiter::admit(const QHostAddress &sender)
{
    const qint64 nowMs = clock.monotonicMs();
    const auto known = lastAdmitted.find(sender);
    if (known != lastAdmitted.end()) {
        if (isRecent(*known, nowMs))
            return false;
        *known = nowMs;
        return true;
    }

    // Expired entries are swept only when the table is full, which keeps the
    // common case of a few senders free of scans.
    if (lastAdmitted.size() >= capacity)
        forgetExpired(nowMs);
    if (lastAdmitted.size() >= capacity)
        return false;
    lastAdmitted.insert(sender, nowMs);
    return true;
}

void ReplyRateLimiter::forgetExpired(qint64 nowMs)
{
    for (auto it = lastAdmitted.begin(); it != lastAdmitted.end();) {
        if (isRecent(*it, nowMs))
            ++it;
        else
            it = lastAdmitted.erase(it);
    }
}
