#pragma once

#include "tests/support/FakeClock.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// Runs the event loop until `done` holds or `boundMs` of real time pass, and
// says which. Every round of the loop moves the link's clock on by `stepMs`,
// so the link's timers run while real sockets and lines are served; nothing
// sleeps between rounds, and a row takes the time of its traffic. The clock
// stands while `holding` says so: while a peer's answer is under way in real
// time, so that the link's time-out cannot pass before it.
inline bool stepUntil(FakeClock &clock, const std::function<bool()> &done, int boundMs,
                      int stepMs = 20, const std::function<bool()> &holding = {})
{
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || elapsed.hasExpired(boundMs))
            loop.quit();
        else if (!holding || !holding())
            clock.advance(stepMs);
    });
    poll.start(1);
    if (!done())
        loop.exec();
    return done();
}

// QTRY_VERIFY and QTRY_COMPARE with the link's clock stepped meanwhile.
#define STEP_VERIFY(clock, expr, boundMs)                                                          \
    QVERIFY2(stepUntil(                                                                            \
                 clock, [&] { return bool(expr); }, boundMs),                                      \
             #expr)
#define STEP_COMPARE(clock, actual, expected, boundMs)                                             \
    do {                                                                                           \
        stepUntil(                                                                                 \
            clock, [&] { return (actual) == (expected); }, boundMs);                               \
        QCOMPARE(actual, expected);                                                                \
    } while (false)
