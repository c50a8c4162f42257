#pragma once

#include <QHash>
#include <QHostAddress>

// Lets each sender through at most once per interval, and no more than
// maxSenders different senders within one interval. A flood of requests,
// even with forged source addresses, then neither turns the server into a
// reflector aimed at one address nor grows the table without bound.
class ReplyRateLimiter {
public:
    ReplyRateLimiter(qint64 intervalMs, int maxSenders);

    // True when sender may be answered at nowMs, a monotonic time in
    // milliseconds; the answer is then counted.
    bool admit(const QHostAddress &sender, qint64 nowMs);

private:
    bool isRecent(qint64 admittedMs, qint64 nowMs) const { return nowMs - admittedMs < interval; }
    void forgetExpired(qint64 nowMs);

    qint64 interval;
    int capacity;
    QHash<QHostAddress, qint64> lastAdmitted;
};
