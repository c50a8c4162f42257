#pragma once

#include <QHash>
#include <QHostAddress>

class Clock;

// Lets each sender through at most once per interval, and no more than
// maxSenders different senders within one interval. A flood of requests,
// even with forged source addresses, then neither turns the server into a
// reflector aimed at one address nor grows the table without bound.
class ReplyRateLimiter {
public:
    ReplyRateLimiter(Clock &clock, qint64 intervalMs, int maxSenders);

    // True when sender may be answered now; the answer is then counted.
    bool admit(const QHostAddress &sender);

private:
    bool isRecent(qint64 admittedMs, qint64 nowMs) const { return nowMs - admittedMs < interval; }
    void forgetExpired(qint64 nowMs);

    Clock &clock;
    qint64 interval;
    int capacity;
    QHash<QHostAddress, qint64> lastAdmitted;
};
