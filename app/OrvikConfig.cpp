#include "app/OrvikConfig.h"

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"
#include "panel/model/EventC2000PP.h"

#include <QFile>

OrvikConfig::OrvikConfig(QObject *parent) : QObject(parent)
{
    // 1
    eventStore.openFile(baseDir() + Paths::events, EventC2000PP::recordSize,
                        SimpleFileDB::OnHeaderMismatch::Fatal);
    // 2
    modbus.attachC2000PP(&c2000pp);
    // 3: connection 1
    connect(&c2000pp, &C2000PP::signalNewConfigC2000PP, this, &OrvikConfig::newPanelConfig);
    // 10: connections 51 to 56
    connect(&localLink, &ServerLink::newConnection, this, &OrvikConfig::newLocalConnection);
    connect(&localLink, &ServerLink::delConnection, this, &OrvikConfig::delLocalConnection);
    connect(&localLink, &ServerLink::readyRead, this, &OrvikConfig::readyReadLocal);
    connect(&tcpLink, &ServerLink::newConnection, this, &OrvikConfig::newTcpConnection);
    connect(&tcpLink, &ServerLink::delConnection, this, &OrvikConfig::delTcpConnection);
    connect(&tcpLink, &ServerLink::readyRead, this, &OrvikConfig::readyReadTcp);
    // 11: discovery
    discoveryInfo.insert("Ver", QVariant(uint(appVersion())));
    broadcastListener.setSignature(BroadcastListener::discoverySignature);
    broadcastListener.setInfo(discoveryInfo);
    broadcastListener.start(BroadcastListener::standardListenPort,
                            BroadcastListener::standardReplyPort);
    // 12: connection 57
    connect(&c2000pp, &C2000PP::configReading, this, &OrvikConfig::progressRelay);
}

// Members die before the root's QObject base: without this, a member that
// signals while it is torn down (a transport closing its client) would run a
// handler on a half-destroyed root.
OrvikConfig::~OrvikConfig()
{
    disconnectMembers();
}

void OrvikConfig::disconnectMembers()
{
    for (QObject *member : std::initializer_list<QObject *>{&broadcastListener, &tcpLink,
                                                            &localLink, &state, &modbus, &c2000pp})
        member->disconnect(this);
    c2000pp.disconnect(&modbus);
    modbus.disconnect(&c2000pp);
}

void OrvikConfig::loadSettings()
{
    loadPanelConfiguration();
    modbus.loadSettings();
    historySettings.load();
    loadChannelSettings();
    loadServerSettings();
}

// Steps 6 to 12 of the load: the records only, in file order, until their
// components exist to apply them to.
void OrvikConfig::loadChannelSettings()
{
    mailSettings.load();
    gsmSettings.load();
    telegramSettings.load();
    telegramChatNames.load();
    const QList<qint64> names = telegramChatNames.names.keys();
    for (qint64 chat : names)
        if (!telegramSettings.chats.contains(chat))
            telegramChatNames.names.remove(chat);
    if (telegramSettings.botOn)
        telegramSettings.notify = true;
    cameraSettings.load();
    mqttSettings.load();
    opcuaSettings.load();
}

void OrvikConfig::loadPanelConfiguration()
{
    c2000pp.config.load(baseDir() + Paths::configPP);
    c2000pp.applyConfiguration();
    c2000pp.config.loadDescriptions(baseDir() + Paths::descriptions);
}

void OrvikConfig::loadServerSettings()
{
    serverSettings.load();
    emit addLogin(QString::fromLatin1(loginName), serverSettings.passPhrase1(),
                  serverSettings.passPhrase2());
    emit setAddress(QHostAddress::Any, serverSettings.port());
    discoveryInfo.insert("Port", QVariant(int(serverSettings.port())));
    broadcastListener.setInfo(discoveryInfo);
    emit restartServer();
}

void OrvikConfig::newPanelConfig()
{
    modbus.reconnect();
}

void OrvikConfig::newLocalConnection(qintptr socketDescriptor)
{
    localClients.insert(socketDescriptor);
}

void OrvikConfig::delLocalConnection(qintptr socketDescriptor)
{
    localClients.remove(socketDescriptor);
}

void OrvikConfig::readyReadLocal(qintptr socketDescriptor, QByteArray data)
{
    processCommand(true, socketDescriptor, data);
}

void OrvikConfig::newTcpConnection(qintptr socketDescriptor)
{
    tcpClients.insert(socketDescriptor);
}

void OrvikConfig::delTcpConnection(qintptr socketDescriptor)
{
    tcpClients.remove(socketDescriptor);
}

void OrvikConfig::readyReadTcp(qintptr socketDescriptor, QByteArray data)
{
    processCommand(false, socketDescriptor, data);
}

SimpleFileDB *OrvikConfig::adcFile(quint16 nSh, bool create)
{
    return historyFile(adcFiles, Paths::adcHistory, AdcC2000PP::recordSize, nSh, create);
}

SimpleFileDB *OrvikConfig::counterFile(quint16 nSh, bool create)
{
    return historyFile(counterFiles, Paths::counterHistory, CounterC2000PP::recordSize, nSh,
                       create);
}

SimpleFileDB *OrvikConfig::historyFile(QMap<quint16, SimpleFileDB *> &files, const char *pattern,
                                       int recordSize, quint16 nSh, bool create)
{
    if (SimpleFileDB *open = files.value(nSh))
        return open;
    const QString path = baseDir() + QString::fromLatin1(pattern).arg(nSh, 3, 10, QLatin1Char('0'));
    if (!create && !QFile::exists(path))
        return nullptr;
    auto *file = new SimpleFileDB(this);
    // One zone's bad history must not stop the server: a remote history or
    // chart request could otherwise keep it in a restart loop.
    if (!file->openFile(path, recordSize, SimpleFileDB::OnHeaderMismatch::Refuse)) {
        delete file;
        return nullptr;
    }
    files.insert(nSh, file);
    return file;
}
