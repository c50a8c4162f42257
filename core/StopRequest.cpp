/*
 * Keeps the requested exit code in one atomic and posts a queued exit to the application. The
 * first request wins, except that a fatal one (-1) replaces any earlier code.
 */
#include "core/StopRequest.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <climits>

namespace {
constexpr int none = INT_MIN;
std::atomic<int> g_code{none};

bool record(int exitCode)
{
    int previous = g_code.load();
    for (;;) {
        if (previous == -1)
            return false;
        // Once a code is set, only -1 may replace it: request(3) then request(0) keeps 3, while
        // request(3) then request(-1) leaves -1.
        if (previous != none && exitCode != -1)
            return false;
        // On failure compare_exchange_weak reloads previous, so the loop rechecks the rules
        // against whatever another thread stored.
        if (g_code.compare_exchange_weak(previous, exitCode))
            return true;
    }
}
} // namespace

void StopRequest::request(int exitCode)
{
    if (!record(exitCode))
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Read the code when the event runs: a fatal request that arrives in
    // between must win.
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(g_code.load()); }, Qt::QueuedConnection);
}

bool StopRequest::requested()
{
    return g_code.load() != none;
}

int StopRequest::exitCode()
{
    const int code = g_code.load();
    return code == none ? 0 : code;
}

void StopRequest::resetForTest()
{
    g_code.store(none);
}
