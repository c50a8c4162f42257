#include "WorkerThread.h"

#include "CanalLocalServer.h"
#include "OrvikConfig.h"
#include "StopRequest.h"

WorkerThread::WorkerThread(QObject *parent) : QThread(parent) {}

void WorkerThread::run()
{
    CanalLocalServer localServer;
    localServer.setLogFile(QStringLiteral("CanalLocalServer.log"));
    localServer.setName(QString::fromLatin1(localServerName("db", "db")));
    OrvikConfig config;
    localServer.reg(&config.localLink, 1);
    // A fatal stop requested while the root was built (a foreign event
    // store) must not be followed by a panel link that reads and
    // acknowledges events nobody can store.
    if (!StopRequest::requested())
        config.loadSettings();
    connect(&config, &OrvikConfig::restartServer, &localServer, &CanalLocalServer::reStartServer);
    exec();
}
