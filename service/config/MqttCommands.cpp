/*
 * Serves the Mqtt command of the configuration protocol: handle reads a request's sub-code and
 * answers through request.out. New settings and the bridge's state and errors go to every client,
 * and monitor lines go only to clients that switched monitoring on. New settings restart the
 * bridge before they are saved.
 */
#include "service/config/MqttCommands.h"

#include "core/WireMessage.h"
#include "fronts/mqtt/MqttBridge.h"
#include "fronts/mqtt/MqttTopics.h"
#include "service/config/ConfigProtocol.h"
#include "service/settings/MqttSettings.h"

namespace {

using Sub = MqttCommands::MqttCommand;

// Every message starts with the Mqtt command and the sub-code as a qint8, then the given fields.
template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return WireMessage::build(ConfigProtocol::ConfigCommand::Mqtt, qint8(sub), fields...);
}

} // namespace

MqttCommands::MqttCommands(ConfigProtocol &protocol, MqttBridge &bridge, MqttSettings &settings,
                           QObject *parent)
    : QObject(parent), protocol(protocol), bridge(bridge), settings(settings),
      monitors(protocol.local, protocol.tcp)
{
    connect(&bridge, &MqttBridge::connectionChanged, this, &MqttCommands::pushState);
    connect(&bridge, &MqttBridge::errorReported, this, &MqttCommands::pushError);
    connect(&bridge, &MqttBridge::monitorLine, this, &MqttCommands::pushLine);
}

bool MqttCommands::handle(const ConfigRequest &request)
{
    // A request that WireMessage::complete rejects returns false; an unknown sub-code counts as
    // handled and gets no reply.
    switch (Sub(request.sub)) {
    case Sub::GetState:
        if (!WireMessage::complete(request.in))
            return false;
        WireMessage::append(request.out, message(Sub::State, bridge.isConnected()));
        return true;
    case Sub::Set:
        return set(request);
    case Sub::Get:
        if (!WireMessage::complete(request.in))
            return false;
        WireMessage::append(request.out, settingsMessage());
        return true;
    case Sub::Monitor:
        return monitor(request);
    default:
        return true;
    }
}

// The record is applied before it is written: a file that cannot be written
// is reported by the file layer, and the front runs on the new settings all
// the same.
bool MqttCommands::set(const ConfigRequest &request)
{
    MqttSettings received;
    // The whole rest of the request is the settings record; if it does not parse, nothing changes.
    if (!received.fromBytes(request.in.device()->readAll()))
        return false;
    settings = received;
    // The base topic is kept in the form MqttTopics::storedBase gives before the bridge restarts
    // on it.
    settings.baseTopic = MqttTopics::storedBase(settings.baseTopic);
    bridge.restart();
    settings.save();
    // Goes to every client, so each one sees the record now in force.
    protocol.sendToAll(settingsMessage());
    return true;
}

bool MqttCommands::monitor(const ConfigRequest &request)
{
    bool on = false;
    request.in >> on;
    if (!WireMessage::complete(request.in))
        return false;
    // The flag is kept per canal and client; pushLine reaches only the pairs that are switched on.
    monitors.set(request.canal, request.client, on);
    return true;
}

QByteArray MqttCommands::settingsMessage() const
{
    return message(Sub::Settings) + settings.toBytes();
}

void MqttCommands::pushState(bool connected)
{
    protocol.sendToAll(message(Sub::State, connected));
}

void MqttCommands::pushError(const QString &text)
{
    protocol.sendToAll(message(Sub::Error, text));
}

void MqttCommands::pushLine(const QString &line)
{
    monitors.send(message(Sub::Log, line));
}
