#include "app/OrvikConfig.h"

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "panel/model/EventC2000PP.h"
#include "service/monitoring/OrvikMonitoring.h"

OrvikConfig::OrvikConfig(QObject *parent)
    : QObject(parent), protocol({c2000pp, modbus, serverSettings, historySettings})
{
    eventStore.openFile(baseDir() + Paths::events, EventC2000PP::recordSize,
                        SimpleFileDB::OnHeaderMismatch::Fatal, SimpleFileDB::Durability::Synced);
    modbus.attachC2000PP(&c2000pp);
    connect(&c2000pp, &C2000PP::signalNewConfigC2000PP, this, &OrvikConfig::newPanelConfig);

    connect(&protocol, &ConfigProtocol::setAddress, this, &OrvikConfig::setAddress);
    connect(&protocol, &ConfigProtocol::addLogin, this, &OrvikConfig::addLogin);
    connect(&protocol, &ConfigProtocol::serverPortChanged, this, &OrvikConfig::setDiscoveryPort);
    connect(&protocol, &ConfigProtocol::signalNewConfigC2000PP, this,
            &OrvikConfig::signalNewConfigC2000PP);
    connect(&protocol, &ConfigProtocol::signalNewDescriptions, this,
            &OrvikConfig::signalNewDescriptions);
    // The load restarts both channel servers, the requester's among them,
    // which must not happen inside the delivery of the restore request.
    connect(&protocol, &ConfigProtocol::settingsRestored, this, &OrvikConfig::loadSettings,
            Qt::QueuedConnection);

    discoveryInfo.insert("Ver", QVariant(uint(appVersion())));
    broadcastListener.setSignature(BroadcastListener::discoverySignature);
    broadcastListener.setInfo(discoveryInfo);
    broadcastListener.start(BroadcastListener::standardListenPort,
                            BroadcastListener::standardReplyPort);

    connect(&c2000pp, &C2000PP::configReading, &protocol, &ConfigProtocol::progressRelay);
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
    for (QObject *member :
         std::initializer_list<QObject *>{&protocol, &broadcastListener, &state, &modbus, &c2000pp})
        member->disconnect(this);
    c2000pp.disconnect(&protocol);
    c2000pp.disconnect(&modbus);
    modbus.disconnect(&c2000pp);
}

void OrvikConfig::bindMonitoring(OrvikMonitoring &monitoring)
{
    monitoring.bind({c2000pp, modbus, eventStore, state, historyFiles, historySettings});
    connect(this, &OrvikConfig::signalNewConfigC2000PP, &monitoring,
            &OrvikMonitoring::slotNewConfigC2000PP);
    connect(this, &OrvikConfig::signalNewDescriptions, &monitoring,
            &OrvikMonitoring::slotNewDescriptions);
}

void OrvikConfig::loadSettings()
{
    loadPanelConfiguration();
    modbus.loadSettings();
    historySettings.load();
    loadChannelSettings();
    loadServerSettings();
}

// The records only, in file order, until their components exist to apply
// them to.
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
    emit addLogin(QString::fromLatin1(ConfigProtocol::loginName), serverSettings.passPhrase1(),
                  serverSettings.passPhrase2());
    emit setAddress(QHostAddress::Any, serverSettings.port());
    setDiscoveryPort(serverSettings.port());
    emit restartServer();
}

void OrvikConfig::setDiscoveryPort(quint16 port)
{
    discoveryInfo.insert("Port", QVariant(int(port)));
    broadcastListener.setInfo(discoveryInfo);
}

void OrvikConfig::newPanelConfig()
{
    modbus.reconnect();
}
