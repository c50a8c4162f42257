#include "WorkerThread.h"

#include "OrvikConfig.h"

WorkerThread::WorkerThread(QObject *parent) : QThread(parent) {}

void WorkerThread::run()
{
    OrvikConfig config;
    exec();
}
