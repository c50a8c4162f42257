#pragma once

#include <QProcess>
#include <QString>

// A serial line for tests: a socat pseudo-terminal pair, the panel's end and
// the host's end, as links in a directory of the test's own.
class PtyPair {
public:
    explicit PtyPair(const QString &dir);
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // Starts socat and waits, bounded, until both ends exist.
    bool start();

    const QString panelSide;
    const QString hostSide;

private:
    QProcess process;
};
