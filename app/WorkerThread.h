#pragma once

#include <QThread>

// The worker thread: builds, wires and runs every device, channel and front
// in one event loop, then destroys them. The object itself lives in the main
// thread; only run() executes in the worker.
class WorkerThread : public QThread {
public:
    explicit WorkerThread(QObject *parent);

protected:
    void run() override;
};
