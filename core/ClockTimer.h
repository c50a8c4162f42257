#pragma once

#include <QObject>

// A timer on a Clock's time. It keeps its own interval, kind and state;
// the clock behind it only arms and disarms it, so code on the system's
// clock and code stepped by a test's clock behave alike.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void setSingleShot(bool on) { singleShot = on; }
    bool isSingleShot() const { return singleShot; }
    void setInterval(int ms) { intervalMs = ms; }
    int interval() const { return intervalMs; }
    // How closely the system's clock keeps the interval; a test's clock
    // is always exact.
    void setTimerType(Qt::TimerType type) { kind = type; }
    Qt::TimerType timerType() const { return kind; }
    bool isActive() const { return active; }

    // (Re)starts the timer: it fires `interval()` from now.
    void start();
    void start(int ms);
    void stop();

signals:
    void timeout();

protected:
    virtual void arm(int ms) = 0;
    virtual void disarm() = 0;
    // For the clock: the interval has passed.
    void fire();

private:
    int intervalMs = 0;
    Qt::TimerType kind = Qt::CoarseTimer;
    bool singleShot = false;
    bool active = false;
};
