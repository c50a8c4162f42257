#pragma once

#include "config/ChannelCommand.h"
#include "config/Subscribers.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class ConfigProtocol;
class OpcUaGlue;
class OpcUaSettings;

// Configuration command 22: the OPC UA front's settings, whether its server
// runs, and the server's log for the clients that asked for it. A new record
// is applied at once (a new server on the new port, with the new logins and
// objects), stored, and sent to every configuration client. Worker thread
// only.
class OpcUaCommands : public QObject, public ChannelCommand {
    Q_OBJECT
public:
    enum class OpcUaCommand : quint8 {
        GetState = 1,
        State = 2,
        Log = 3,
        Set = 4,
        Get = 5,
        Settings = 6,
        Monitor = 7,
        LogLine = 8
    };

    OpcUaCommands(ConfigProtocol &protocol, OpcUaGlue &glue, OpcUaSettings &settings,
                  QObject *parent = nullptr);

    bool handle(const ConfigRequest &request) override;

public slots:
    // (22, 2, true, running) to every configuration client.
    void pushState(bool running);
    // (22, 3, line) to every configuration client.
    void pushAlert(const QString &line);
    // (22, 8, line) to the log subscribers.
    void pushLine(const QString &line);

private:
    bool set(const ConfigRequest &request);
    static QByteArray stateMessage(bool running);
    QByteArray settingsMessage() const;

    ConfigProtocol &protocol;
    OpcUaGlue &glue;
    OpcUaSettings &settings;
    Subscribers logSubscribers;
};
