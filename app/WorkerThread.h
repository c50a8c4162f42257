#pragma once

#include "notify/charts/ChartToPNG.h"

#include <QThread>

// The worker thread: builds, wires and runs every device, channel and front
// in one event loop, then destroys them. The object itself lives in the main
// thread, and with it the chart renderer, since charts can only be drawn in
// the application's thread; only run() executes in the worker.
class WorkerThread : public QThread {
public:
    explicit WorkerThread(QObject *parent);

protected:
    void run() override;

private:
    ChartToPNG chartToPng;
};
