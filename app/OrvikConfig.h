#pragma once

#include "config/CameraCommands.h"
#include "config/CameraSnapshots.h"
#include "config/ConfigProtocol.h"
#include "config/GsmCommands.h"
#include "config/MailCommands.h"
#include "config/MqttCommands.h"
#include "config/OpcUaCommands.h"
#include "config/ScriptCommands.h"
#include "config/TelegramCommands.h"
#include "core/LogFile.h"
#include "core/SimpleFileDB.h"
#include "fronts/fanout/StateFanOut.h"
#include "fronts/mqtt/Mqtt.h"
#include "fronts/mqtt/MqttBridge.h"
#include "fronts/opcua/OPCUA.h"
#include "fronts/opcua/OpcUaGlue.h"
#include "fronts/scenario/JSEngine.h"
#include "notify/bot/ChatBot.h"
#include "notify/camera/ChatSnapshots.h"
#include "notify/camera/RtspToImage.h"
#include "notify/dispatch/EventDispatch.h"
#include "notify/gsm/GsmSMS.h"
#include "notify/mail/Smtp.h"
#include "notify/telegram/TelegramBot.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "panel/model/HistoryFiles.h"
#include "panel/model/StateC2000PP.h"
#include "service/discovery/BroadcastListener.h"
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/HistorySettings.h"
#include "settings/InstallationSettings.h"
#include "settings/MailSettings.h"
#include "settings/MqttSettings.h"
#include "settings/OpcUaSettings.h"
#include "settings/ServerSettings.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariant>
#include <QVector>

class Clock;
class OrvikMonitoring;

// The composition root of the worker thread: owns every device, channel,
// store and front with its settings, and wires them to each other. Members
// are declared in their construction order and destroyed in reverse; what
// they do lives in their own classes.
class OrvikConfig : public QObject {
    Q_OBJECT
public:
    // Every component keeps time by clock, which outlives the root.
    explicit OrvikConfig(Clock &clock, QObject *parent = nullptr);
    ~OrvikConfig() override;

    // Reads every settings file and applies it; at start and after a restore.
    void loadSettings();
    // Binds the monitoring service to the panel link, the stores and the
    // state model, and its event road to the dispatch.
    void bindMonitoring(OrvikMonitoring &monitoring);
    // Asks for a chart of the zone's history over the last hours; false when
    // there is nothing to draw.
    bool requestChart(qint64 chat, quint16 zone, quint16 hours);

    Clock &clock;
    // The panel link, its transport, the event store and the state model.
    C2000PP c2000pp;
    Modbus modbus;
    SimpleFileDB eventStore;
    StateC2000PP state;
    // The zones' ADC and counter histories.
    HistoryFiles historyFiles;
    // "/Base/server.ini" with the configuration login's pass phrases.
    ServerSettings serverSettings;
    // "installation.ini": the trust of the outgoing TLS connections.
    InstallationSettings installation;
    // The channels' and fronts' settings records; their components take
    // their places beside them.
    MailSettings mailSettings;
    GsmSettings gsmSettings;
    TelegramSettings telegramSettings;
    TelegramChatNames telegramChatNames;
    CameraSettings cameraSettings;
    // The cameras' snapshot grabs, each in a thread of its own.
    RtspToImage rtspToImage;
    MqttSettings mqttSettings;
    OpcUaSettings opcuaSettings;
    // The users' scenarios, and the built-in example scenario packed as
    // configuration command 14 carries it.
    JSEngine scripts;
    const QByteArray defaultScenario;
    HistorySettings historySettings;
    // UDP discovery and what it tells.
    BroadcastListener broadcastListener;
    QMap<QByteArray, QVariant> discoveryInfo;
    // The configuration canal of both channel servers.
    ConfigProtocol protocol;
    ScriptCommands scriptCommands;
    // The MQTT front: the broker link, the bridge between it and the panel,
    // and its configuration command.
    Mqtt mqtt;
    MqttBridge mqttBridge;
    MqttCommands mqttCommands;
    // The OPC UA front: the server in its own thread, the glue that fills it
    // and filters its clients' commands, and its configuration command.
    OPCUA opcua;
    OpcUaGlue opcuaGlue;
    OpcUaCommands opcuaCommands;
    // The state model's changes to the scenarios and the fronts.
    StateFanOut stateFanOut;
    // Mail: the SMTP client, its journal of outcomes and configuration
    // command 11.
    Smtp smtp;
    LogFile smtpLog;
    MailCommands mailCommands;
    // SMS and USSD: the modem, its journal of sent SMS, and configuration
    // command 12 with the modem's status.
    GsmSMS gsm;
    LogFile gsmLog;
    GsmCommands gsmCommands;
    // The Telegram bot: the Bot API client, its journals of what it received
    // and sent, and configuration command 15.
    TelegramBot telegramBot;
    LogFile telegramInLog;
    LogFile telegramOutLog;
    TelegramCommands telegramCommands;
    // The snapshots that chats and configuration clients wait for, and
    // command 15's camera sub-commands.
    ChatSnapshots chatSnapshots;
    CameraSnapshots cameraSnapshots;
    CameraCommands cameraCommands;
    // Every panel event to mail, SMS and the bot's chats.
    EventDispatch dispatch;
    // The bot's side of its chats: their names, their commands with the
    // live event lists, the inline menus and their controls.
    ChatBot chatBot;

signals:
    void setAddress(QHostAddress host, ushort port);
    void addLogin(QString login, QString pwd1, QString pwd2);
    void signalNewConfigC2000PP();
    void signalNewDescriptions();
    void restartServer();
    // A chart to draw, queued to the main thread.
    void signalConvert(qlonglong id, QString name, QVector<QPointF> vector, ushort width,
                       ushort height, uchar tickCountX, uchar tickCountY, QString titleTextX,
                       QString titleTextY, QString axisFormatX, QString axisFormatY);

public slots:
    // A drawn chart, back from the main thread, to its chat as a document.
    void slotChartResult(qlonglong chat_id, const QString &description, const QByteArray &data);

private slots:
    void newPanelConfig();
    void setDiscoveryPort(quint16 port);

private:
    void loadPanelConfiguration();
    void loadChannelSettings();
    void loadServerSettings();
    void disconnectMembers();
    void wireStateFanOut();
    void wireMqtt();
    void wireOpcUa();
    void wireNotifications();
    void wireGsm();
    void wireCameras();
    void wireBot();
    void applyInstallation();
};
