#include "app/WorkerThread.h"

#include "app/OrvikConfig.h"
#include "app/OrvikMonitoring.h"
#include "core/StopRequest.h"
#include "service/canal/CanalLocalServer.h"
#include "service/canal/CanalSTcpServer.h"

WorkerThread::WorkerThread(QObject *parent) : QThread(parent) {}

void WorkerThread::run()
{
    CanalSTcpServer tcpServer;
    tcpServer.setLogFile(QStringLiteral("CanalSTcpServer.log"));
    CanalLocalServer localServer;
    localServer.setLogFile(QStringLiteral("CanalLocalServer.log"));
    localServer.setName(QString::fromLatin1(localServerName("db", "db")));
    OrvikConfig config;
    OrvikMonitoring monitoring;
    monitoring.setConfig(&config);
    tcpServer.reg(&config.tcpLink, 1);
    tcpServer.reg(&monitoring.tcpLink, 2);
    localServer.reg(&config.localLink, 1);
    localServer.reg(&monitoring.localLink, 2);
    connect(&config, &OrvikConfig::setAddress, &tcpServer, &CanalSTcpServer::setAddress);
    connect(&config, &OrvikConfig::addLogin, &tcpServer, &CanalSTcpServer::addLogin);
    // A fatal stop requested while the root was built (a foreign event
    // store) must not be followed by a panel link that reads and
    // acknowledges events nobody can store.
    if (!StopRequest::requested())
        config.loadSettings();
    connect(&config, &OrvikConfig::restartServer, &tcpServer, &CanalSTcpServer::reStartServer);
    connect(&config, &OrvikConfig::restartServer, &localServer, &CanalLocalServer::reStartServer);
    exec();
}
