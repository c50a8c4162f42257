#pragma once

#include "core/SimpleFileDB.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "panel/model/HistoryFiles.h"
#include "panel/model/StateC2000PP.h"
#include "service/config/ConfigProtocol.h"
#include "service/discovery/BroadcastListener.h"
#include "service/settings/CameraSettings.h"
#include "service/settings/GsmSettings.h"
#include "service/settings/HistorySettings.h"
#include "service/settings/MailSettings.h"
#include "service/settings/MqttSettings.h"
#include "service/settings/OpcUaSettings.h"
#include "service/settings/ServerSettings.h"
#include "service/settings/TelegramChatNames.h"
#include "service/settings/TelegramSettings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QVariant>

class OrvikMonitoring;

// The composition root of the worker thread: owns every device, channel,
// store and front with its settings, and wires them to each other. Members
// are declared in their construction order and destroyed in reverse; what
// they do lives in their own classes.
class OrvikConfig : public QObject {
    Q_OBJECT
public:
    explicit OrvikConfig(QObject *parent = nullptr);
    ~OrvikConfig() override;

    // Reads every settings file and applies it; at start and after a restore.
    void loadSettings();
    // Binds the monitoring service to the panel link, the stores and the
    // state model, after the root's own handlers of the same signals.
    void bindMonitoring(OrvikMonitoring &monitoring);

    // The panel link, its transport, the event store and the state model.
    C2000PP c2000pp;
    Modbus modbus;
    SimpleFileDB eventStore;
    StateC2000PP state;
    // The zones' ADC and counter histories.
    HistoryFiles historyFiles;
    // "/Base/server.ini" with the configuration login's pass phrases.
    ServerSettings serverSettings;
    // The channels' and fronts' settings records; their components take
    // their places beside them.
    MailSettings mailSettings;
    GsmSettings gsmSettings;
    TelegramSettings telegramSettings;
    TelegramChatNames telegramChatNames;
    CameraSettings cameraSettings;
    MqttSettings mqttSettings;
    OpcUaSettings opcuaSettings;
    HistorySettings historySettings;
    // UDP discovery and what it tells.
    BroadcastListener broadcastListener;
    QMap<QByteArray, QVariant> discoveryInfo;
    // The configuration canal of both channel servers.
    ConfigProtocol protocol;

signals:
    void setAddress(QHostAddress host, ushort port);
    void addLogin(QString login, QString pwd1, QString pwd2);
    void signalNewConfigC2000PP();
    void signalNewDescriptions();
    void restartServer();

private slots:
    void newPanelConfig();
    void setDiscoveryPort(quint16 port);

private:
    void loadPanelConfiguration();
    void loadChannelSettings();
    void loadServerSettings();
    void disconnectMembers();
};
