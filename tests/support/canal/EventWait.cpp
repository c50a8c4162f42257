#include "tests/support/canal/EventWait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

bool waitForEvents(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
    // Wakes the wait now and then when nothing else does: for the deadline,
    // and for a condition that another thread makes true.
    QTimer wake;
    wake.start(10);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done())
            return true;
    }
    return done();
}
