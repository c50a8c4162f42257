#pragma once

#include "config/ChannelCommand.h"
#include "config/Subscribers.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class ConfigProtocol;
class MqttBridge;
class MqttSettings;

// Configuration command 21: the MQTT front's settings, its connection state,
// and the monitor lines of what it subscribes, publishes and receives for
// the clients that asked for them. A new record is applied at once (a fresh
// connection with its subscriptions and a full publication), stored, and
// sent to every configuration client. Worker thread only.
class MqttCommands : public QObject, public ChannelCommand {
    Q_OBJECT
public:
    enum class MqttCommand : quint8 {
        GetState = 1,
        State = 2,
        Error = 3,
        Set = 4,
        Get = 5,
        Settings = 6,
        Monitor = 7,
        Log = 8
    };

    MqttCommands(ConfigProtocol &protocol, MqttBridge &bridge, MqttSettings &settings,
                 QObject *parent = nullptr);

    bool handle(const ConfigRequest &request) override;

public slots:
    // (21, 2, connected) to every configuration client.
    void pushState(bool connected);
    // (21, 3, text) to every configuration client.
    void pushError(const QString &text);
    // (21, 8, line) to the monitor subscribers.
    void pushLine(const QString &line);

private:
    bool set(const ConfigRequest &request);
    bool monitor(const ConfigRequest &request);
    QByteArray settingsMessage() const;

    ConfigProtocol &protocol;
    MqttBridge &bridge;
    MqttSettings &settings;
    Subscribers monitors;
};
