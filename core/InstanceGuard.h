#pragma once

#include <QSharedMemory>
#include <QString>

// Keeps a second copy of one installation from running: two copies would
// append to the same record files with separate counts. Copies in other
// directories do not exclude each other.
class InstanceGuard {
public:
    explicit InstanceGuard(const QString &executablePath);
    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    static QString keyFor(const QString &executablePath);

    bool running = false;
    QSharedMemory memory;
};
