#pragma once

#include "core/ClockTimer.h"

#include <QTimer>

// A ClockTimer on Qt's event loop.
class SystemTimer : public ClockTimer {
    Q_OBJECT
public:
    explicit SystemTimer(QObject *parent = nullptr);

protected:
    void arm(int ms) override;
    void disarm() override;

private:
    // A child, so that it moves with the timer to another thread.
    QTimer timer{this};
};
