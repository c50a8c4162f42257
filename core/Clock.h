#pragma once

#include <QDateTime>

#include <functional>

class ClockTimer;
class QObject;

// The one way the server reads the time and waits for it. The composition
// root hands its clock down through each component's inputs; tests hand in
// a clock they step, so timing logic is checked without waiting.
// monotonicMs() may be read from any thread.
class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds that never go back, from an arbitrary start: only the
    // difference of two readings means anything.
    virtual qint64 monotonicMs() const = 0;
    // The host's local time.
    virtual QDateTime now() const = 0;
    // A stopped timer on this clock, owned by parent.
    virtual ClockTimer *createTimer(QObject *parent) = 0;

    // Calls slot once, ms from now, unless context is destroyed first.
    void singleShot(int ms, QObject *context, std::function<void()> slot,
                    Qt::TimerType type = Qt::CoarseTimer);
};
