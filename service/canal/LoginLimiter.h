#pragma once

#include <QHash>
#include <QHostAddress>
#include <QQueue>

class Clock;

// Paces the answers to login challenges so that pass phrases cannot be
// guessed at network speed. After its n-th failed answer a source waits
// firstDelay * 2^(n-1), at most maxDelay, before its next answer is looked at;
// a right answer forgives it. Across all sources no more than
// failuresPerSecond failed answers fall within one second: beyond that every
// answer waits, so many addresses gain an attacker no more than one.
// Times are the clock's monotonic milliseconds.
class LoginLimiter {
public:
    static constexpr int maxSources = 1024;
    static constexpr qint64 budgetWindowMs = 1000;

    LoginLimiter(Clock &clock, qint64 firstDelayMs, qint64 maxDelayMs, int failuresPerSecond);

    // Forgets every failure and paces by these figures from now on.
    void restart(qint64 firstDelayMs, qint64 maxDelayMs, int failuresPerSecond);

    // The earliest time, now or later, at which an answer from source may be
    // checked.
    qint64 checkTime(const QHostAddress &source) const;
    void failed(const QHostAddress &source);
    void succeeded(const QHostAddress &source);

private:
    struct Record {
        int failures = 0;
        qint64 lastFailureMs = 0;
    };

    qint64 backoff(int failures) const;
    // A source is forgotten once it has waited out the longest delay many
    // times over; the table stays bounded even under a flood of addresses.
    bool isExpired(const Record &record, qint64 nowMs) const;
    void makeRoom(qint64 nowMs);

    Clock &clock;
    qint64 firstDelay;
    qint64 maxDelay;
    int budget;
    QHash<QHostAddress, Record> sources;
    // The times of the latest failures, at most budget of them.
    QQueue<qint64> recentFailures;
};
