#include "tests/support/ClockedWait.h"

#include "tests/support/FakeClock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace {

// A turn in which no peer has spoken for this long is quiet: only then does
// the clock move on, so that the exchanges with the peers take no time on it.
constexpr int quietTurnMs = 5;

} // namespace

bool ClockedWait::until(const std::function<bool()> &condition, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    bool quiet = false;
    QTimer quietTimer;
    quietTimer.setSingleShot(true);
    QObject::connect(&quietTimer, &QTimer::timeout, [&quiet] { quiet = true; });
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        if (quiet && (!holding || !holding()))
            clock.advance(stepMs);
        quiet = false;
        quietTimer.start(quietTurnMs);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}
