#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

// What every benchmark shares: its figures on standard output, and waits
// that keep the event loop of the benchmark's own thread running, where the
// panel simulator and the stand-in peers live.
namespace BenchLoop {

inline void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Checks the condition every millisecond: a wait that sleeps would slow the
// simulator and the peers.
inline bool spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (condition() || timer.elapsed() > timeoutMs)
            loop.quit();
    });
    tick.start(1);
    loop.exec();
    return condition();
}

inline QString figures(std::vector<double> samples)
{
    if (samples.empty())
        return QStringLiteral("no samples");
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p95 = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
    return QStringLiteral("median %1 ms, p95 %2 ms, max %3 ms (n=%4)")
        .arg(median, 0, 'f', 3)
        .arg(p95, 0, 'f', 3)
        .arg(samples.back(), 0, 'f', 3)
        .arg(samples.size());
}

// The sample at rank q (0..1) of sorted samples, by the nearest-rank rule.
inline double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return 0;
    const double rank = std::ceil(q * double(sorted.size())) - 1;
    return sorted[std::min(size_t(std::max(0.0, rank)), sorted.size() - 1)];
}

inline double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace BenchLoop
