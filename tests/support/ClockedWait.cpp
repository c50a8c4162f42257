#include "tests/support/ClockedWait.h"

#include "tests/support/FakeClock.h"

#include <QtTest>

bool ClockedWait::until(const std::function<bool()> &condition, int timeoutMs) const
{
    return QTest::qWaitFor(
        [&] {
            if (condition())
                return true;
            if (!holding || !holding())
                clock.advance(stepMs);
            return false;
        },
        timeoutMs);
}
