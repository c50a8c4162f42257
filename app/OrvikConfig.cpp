#include "app/OrvikConfig.h"

#include "core/AppGlobals.h"
#include "core/Clock.h"
#include "core/Paths.h"
#include "fronts/scenario/ScenarioPacking.h"
#include "notify/charts/ChartHistory.h"
#include "notify/charts/ChartToPNG.h"
#include "panel/model/EventC2000PP.h"
#include "service/monitoring/OrvikMonitoring.h"
#include "settings/TlsTrust.h"

OrvikConfig::OrvikConfig(Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), c2000pp(clock), modbus(clock), state(clock),
      rtspToImage(clock), scripts(clock), defaultScenario(ScenarioPacking::builtInExample()),
      broadcastListener(clock),
      protocol({c2000pp, modbus, serverSettings, historySettings, scripts}),
      scriptCommands(scripts, defaultScenario, protocol), mqtt(clock),
      mqttBridge(mqtt, mqttSettings, c2000pp.config, state),
      mqttCommands(protocol, mqttBridge, mqttSettings), opcua(clock),
      opcuaGlue(opcua, opcuaSettings, c2000pp, state),
      opcuaCommands(protocol, opcuaGlue, opcuaSettings), stateFanOut(c2000pp.config), smtp(clock),
      mailCommands(protocol, mailSettings, smtp, smtpLog), gsm(clock),
      gsmCommands(protocol, gsmSettings, gsm, gsmLog), telegramBot(clock),
      telegramCommands(protocol, telegramSettings, telegramChatNames, telegramBot, telegramOutLog),
      chatSnapshots(rtspToImage, telegramBot, cameraSettings),
      cameraSnapshots(protocol, rtspToImage, chatSnapshots),
      cameraCommands(protocol, cameraSettings, rtspToImage, cameraSnapshots),
      dispatch({c2000pp.config, mailSettings, gsmSettings, telegramSettings, cameraSettings, smtp,
                telegramBot}),
      chatBot({telegramBot, telegramSettings, telegramChatNames, cameraSettings, c2000pp.config,
               state, eventStore, telegramInLog,
               [this](qint64 chat, quint16 zone, quint16 hours) {
                   return requestChart(chat, zone, hours);
               },
               clock})
{
    eventStore.openFile(baseDir() + Paths::events, EventC2000PP::recordSize,
                        SimpleFileDB::OnHeaderMismatch::Fatal, SimpleFileDB::Durability::Synced);
    modbus.attachC2000PP(&c2000pp);
    connect(&c2000pp, &C2000PP::signalNewConfigC2000PP, this, &OrvikConfig::newPanelConfig);
    scripts.setObjects(&c2000pp.config, &state);
    connect(&state, &StateC2000PP::shOneCounter, &scripts, &JSEngine::signalUpdateCounter);
    connect(&state, &StateC2000PP::shOneADC, &scripts, &JSEngine::relayOneAdc);
    connect(&state, &StateC2000PP::shMultiADC, &scripts, &JSEngine::relayMultiAdc);
    scripts.commandPanel(c2000pp);
    connect(&scripts, &JSEngine::telegramSendMessage, &telegramBot, &TelegramBot::sendMessage);
    protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Script, scriptCommands);
    wireStateFanOut();
    wireMqtt();
    wireOpcUa();
    wireNotifications();
    wireGsm();
    wireCameras();
    wireBot();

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
    // ~Mqtt announces the end of its connection.
    mqtt.QObject::disconnect();
}

void OrvikConfig::bindMonitoring(OrvikMonitoring &monitoring)
{
    monitoring.bind({clock, c2000pp, modbus, eventStore, state, historyFiles, historySettings});
    // The road's own step, after the event is stored, its sync asked for
    // and the event pushed.
    connect(&monitoring.events, &EventRoad::dispatchDue, &dispatch, &EventDispatch::notifyEvent);
    connect(this, &OrvikConfig::signalNewConfigC2000PP, &monitoring,
            &OrvikMonitoring::slotNewConfigC2000PP);
    connect(this, &OrvikConfig::signalNewDescriptions, &monitoring,
            &OrvikMonitoring::slotNewDescriptions);
}

bool OrvikConfig::requestChart(qint64 chat, quint16 zone, quint16 hours)
{
    const std::optional<ChartRequest> chart = ChartHistory::collect(
        historyFiles, c2000pp.config, chat, zone, hours, clock.now().toSecsSinceEpoch());
    if (!chart)
        return false;
    emit signalConvert(chart->id, chart->name, chart->vector, chart->width, chart->height,
                       chart->tickCountX, chart->tickCountY, chart->titleTextX, chart->titleTextY,
                       chart->axisFormatX, chart->axisFormatY);
    return true;
}

void OrvikConfig::slotChartResult(qlonglong chat_id, const QString &description,
                                  const QByteArray &data)
{
    chatBot.menus.chartResult(chat_id, description, data);
}

void OrvikConfig::loadSettings()
{
    installation.load();
    loadPanelConfiguration();
    modbus.loadSettings();
    scripts.reloadScript(QString());
    historySettings.load();
    loadChannelSettings();
    loadServerSettings();
}

// The records in file order, each applied to its component as it is read;
// the records of components still to come are only read.
void OrvikConfig::loadChannelSettings()
{
    applyInstallation();
    mailSettings.load();
    mailCommands.applySettings();
    gsmSettings.load();
    gsmCommands.applySettings();
    telegramSettings.load();
    telegramChatNames.load();
    telegramCommands.settingsLoaded();
    cameraSettings.load();
    cameraCommands.settingsLoaded();
    mqttSettings.load();
    mqttBridge.restart();
    opcuaSettings.load();
    opcuaGlue.restart();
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
    mqttBridge.restart();
}

// The scenarios, when they take states, come before the fronts.
void OrvikConfig::wireStateFanOut()
{
    connect(&state, &StateC2000PP::partStateChanged, &stateFanOut, &StateFanOut::fanOutPartState);
    connect(&state, &StateC2000PP::shStateChanged, &stateFanOut, &StateFanOut::fanOutShState);
    connect(&state, &StateC2000PP::rlStateChanged, &stateFanOut, &StateFanOut::fanOutRlState);
    connect(&state, &StateC2000PP::shCounterChanged, &stateFanOut, &StateFanOut::fanOutCounter);
    connect(&state, &StateC2000PP::shAdcChanged, &stateFanOut, &StateFanOut::fanOutAdc);
    stateFanOut.addSink(scripts);
    stateFanOut.addSink(mqttBridge);
    stateFanOut.addSink(opcuaGlue);
}

// An uploaded panel configuration, like one read from the panel, gives the
// front new partition sets and subscriptions.
void OrvikConfig::wireMqtt()
{
    connect(&mqtt, &Mqtt::connected, &mqttBridge, &MqttBridge::mqttConnected);
    connect(&mqtt, &Mqtt::disconnected, &mqttBridge, &MqttBridge::mqttDisconnected);
    connect(&mqtt, &Mqtt::error, &mqttBridge, &MqttBridge::mqttError);
    connect(&mqtt, &Mqtt::received, &mqttBridge, &MqttBridge::mqttReceived);
    connect(&mqttBridge, &MqttBridge::zoneCommand, &c2000pp, &C2000PP::controlSh);
    connect(&mqttBridge, &MqttBridge::partCommand, &c2000pp, &C2000PP::controlPart);
    connect(&mqttBridge, &MqttBridge::relayCommand, &c2000pp, &C2000PP::controlRelay);
    connect(&protocol, &ConfigProtocol::signalNewConfigC2000PP, &mqttBridge, &MqttBridge::restart);
    protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Mqtt, mqttCommands);
}

// The glue takes the front's signals itself. A new panel configuration
// changes which partitions take commands at once; the objects follow at the
// next restart of the front.
void OrvikConfig::wireOpcUa()
{
    connect(&opcuaGlue, &OpcUaGlue::zoneCommand, &c2000pp, &C2000PP::controlSh);
    connect(&opcuaGlue, &OpcUaGlue::partCommand, &c2000pp, &C2000PP::controlPart);
    connect(&opcuaGlue, &OpcUaGlue::relayCommand, &c2000pp, &C2000PP::controlRelay);
    connect(&c2000pp, &C2000PP::signalNewConfigC2000PP, &opcuaGlue, &OpcUaGlue::panelConfigChanged);
    connect(&protocol, &ConfigProtocol::signalNewConfigC2000PP, &opcuaGlue,
            &OpcUaGlue::panelConfigChanged);
    connect(&protocol, &ConfigProtocol::signalNewDescriptions, &opcuaGlue,
            &OpcUaGlue::descriptionsChanged);
    protocol.addChannelCommand(ConfigProtocol::ConfigCommand::OpcUa, opcuaCommands);
}

// Each journal is open before the handler that writes it is connected.
void OrvikConfig::wireNotifications()
{
    smtpLog.open(QStringLiteral("smtp.log"), true);
    connect(&smtp, &Smtp::status, &mailCommands, &MailCommands::smtpStatusRelay);
    telegramInLog.open(QStringLiteral("telegram_in.log"), false);
    telegramOutLog.open(QStringLiteral("telegram_out.log"), true);
    // A chat's name is current before the line that names it is written.
    connect(&telegramBot, &TelegramBot::messageSent, &chatBot.names, &ChatNameBook::updateChatName);
    connect(&telegramBot, &TelegramBot::messageSent, &telegramCommands,
            &TelegramCommands::sentMessageRelay);
    connect(&telegramBot, &TelegramBot::status, &telegramCommands,
            &TelegramCommands::slotTlgStatus);
    connect(&telegramBot, &TelegramBot::statusError, &telegramCommands,
            &TelegramCommands::slotTlgError);
    protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Mail, mailCommands);
    protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Telegram, telegramCommands);
}

// The modem's reports go to the configuration clients and its outcomes into
// "gsm.log", open before the first comes; an alarm's SMS go to the modem.
void OrvikConfig::wireGsm()
{
    gsmLog.open(QStringLiteral("gsm.log"), true);
    connect(&gsm, &GsmSMS::signalLevel, &gsmCommands, &GsmCommands::slotGSMLevel);
    connect(&gsm, &GsmSMS::signalSMSsent, &gsmCommands, &GsmCommands::slotSMSsent);
    connect(&gsm, &GsmSMS::signalSMSreceived, &gsmCommands, &GsmCommands::slotSMSreceived);
    connect(&gsm, &GsmSMS::signalUSSDreceived, &gsmCommands, &GsmCommands::slotUSSDreceived);
    connect(&gsm, &GsmSMS::signalModel, &gsmCommands, &GsmCommands::slotGSMModel);
    connect(&gsm, &GsmSMS::signalOperator, &gsmCommands, &GsmCommands::slotGSMOperator);
    connect(&gsm, &GsmSMS::signalError, &gsmCommands, &GsmCommands::slotGSMLastError);
    connect(&dispatch, &EventDispatch::smsDue, &gsm, &GsmSMS::sendMsg);
    protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Gsm, gsmCommands);
}

// A zone event asks for its cameras' snapshots on behalf of its chats.
void OrvikConfig::wireCameras()
{
    connect(&rtspToImage, &RtspToImage::signalImage, &chatSnapshots, &ChatSnapshots::relayImage);
    connect(&rtspToImage, &RtspToImage::signalError, &chatSnapshots, &ChatSnapshots::relayError);
    connect(&dispatch, &EventDispatch::snapshotDue, &chatSnapshots,
            &ChatSnapshots::requestSnapshot);
    telegramCommands.setCameraCommands(cameraCommands);
}

// The trust and the Bot API address come before any account, token or
// switch. A bot already connected keeps its address: setting it again would
// restart the bot and drop what waits in its queue.
void OrvikConfig::applyInstallation()
{
    const QSslConfiguration trust = TlsTrust::configuration(installation.tlsCaFile());
    smtp.setSslConfiguration(trust);
    telegramBot.setSslConfiguration(trust);
    mqtt.setSslConfiguration(trust);
    if (!telegramBot.isConnected())
        telegramBot.setApiUrl(installation.telegramApiUrl());
}

// The chats' presses and messages, after their journal is open; their
// commands go to the panel link as any front's do, their camera buttons to
// the snapshots, and each new name to the configuration clients.
void OrvikConfig::wireBot()
{
    connect(&telegramBot, &TelegramBot::callback_query, &chatBot.menus,
            &TelegramInlineMenus::slotTlgCallbackQuery);
    connect(&telegramBot, &TelegramBot::messageReceived, &chatBot.conversation,
            &TelegramConversation::slotTlgMessageReceived);
    connect(&chatBot.names, &ChatNameBook::chatNameChanged, &telegramCommands,
            &TelegramCommands::chatNameRelay);
    connect(&dispatch, &EventDispatch::liveListEvent, &chatBot.conversation,
            &TelegramConversation::liveListEvent);
    connect(&chatBot.menus, &TelegramInlineMenus::zoneCommand, &c2000pp, &C2000PP::controlSh);
    connect(&chatBot.menus, &TelegramInlineMenus::partCommand, &c2000pp, &C2000PP::controlPart);
    connect(&chatBot.menus, &TelegramInlineMenus::relayCommand, &c2000pp, &C2000PP::controlRelay);
    connect(&chatBot.menus, &TelegramInlineMenus::snapshotWanted, &chatSnapshots,
            [this](quint8 camera, qint64 chat) { chatSnapshots.requestSnapshot(camera, chat); });
}
