#include "app/WorkerThread.h"

#include "app/OrvikConfig.h"
#include "core/StopRequest.h"
#include "core/SystemClock.h"
#include "service/canal/CanalLocalServer.h"
#include "service/canal/CanalSTcpServer.h"
#include "service/monitoring/OrvikMonitoring.h"

WorkerThread::WorkerThread(QObject *parent) : QThread(parent) {}

void WorkerThread::run()
{
    // The one clock of the process; everything below keeps time by it.
    SystemClock clock;
    CanalSTcpServer tcpServer(clock);
    tcpServer.setLogFile(QStringLiteral("CanalSTcpServer.log"));
    CanalLocalServer localServer(clock);
    localServer.setLogFile(QStringLiteral("CanalLocalServer.log"));
    localServer.setName(QString::fromLatin1(localServerName("db", "db")));
    OrvikConfig config(clock);
    OrvikMonitoring monitoring;
    config.bindMonitoring(monitoring);
    tcpServer.reg(&config.protocol.tcp.link, 1);
    tcpServer.reg(&monitoring.tcp.link, 2);
    localServer.reg(&config.protocol.local.link, 1);
    localServer.reg(&monitoring.local.link, 2);
    connect(&config, &OrvikConfig::setAddress, &tcpServer, &CanalSTcpServer::setAddress);
    connect(&config, &OrvikConfig::addLogin, &tcpServer, &CanalSTcpServer::addLogin);
    // A fatal stop requested while the root was built (a foreign event
    // store) must not be followed by a panel link that reads and
    // acknowledges events nobody can store.
    if (!StopRequest::requested())
        config.loadSettings();
    connect(&config, &OrvikConfig::restartServer, &tcpServer, &CanalSTcpServer::reStartServer);
    connect(&config, &OrvikConfig::restartServer, &localServer, &CanalLocalServer::reStartServer);
    // Both cross threads, so both are queued: a chart goes to the main thread
    // to be drawn and comes back to be sent.
    connect(&config, &OrvikConfig::signalConvert, &chartToPng, &ChartToPNG::slotConvert);
    connect(&chartToPng, &ChartToPNG::signalResult, &config, &OrvikConfig::slotChartResult);
    exec();
}
