/*
 * Serves the MQTT configuration command: state and settings requests are answered into the
 * requester's own reply, a new record goes through the shared Set steps, and Monitor turns a
 * client's monitor lines on or off. The bridge's signals are wired once in the constructor.
 * Connection changes and errors are broadcast to every configuration client. Monitor lines go only
 * to the clients in the subscriber sets, which drop a client when its connection leaves.
 */
#include "config/MqttCommands.h"

#include "config/ConfigProtocol.h"
#include "config/SettingsSet.h"
#include "core/WireMessage.h"
#include "fronts/mqtt/MqttBridge.h"
#include "fronts/mqtt/MqttTopics.h"
#include "settings/MqttSettings.h"

namespace {

using Sub = MqttCommands::MqttCommand;

// Every outgoing message starts with the MQTT command code and the sub-command as a signed byte,
// followed by the given fields in order.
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
    // Wired here so that state, errors and monitor lines reach the clients without any request
    // asking for them.
    connect(&bridge, &MqttBridge::connectionChanged, this, &MqttCommands::pushState);
    connect(&bridge, &MqttBridge::errorReported, this, &MqttCommands::pushError);
    connect(&bridge, &MqttBridge::monitorLine, this, &MqttCommands::pushLine);
}

bool MqttCommands::handle(const ConfigRequest &request)
{
    switch (Sub(request.sub)) {
    case Sub::GetState:
        // GetState carries no fields; a request whose stream is not complete returns false and
        // gets no answer.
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
    // An unknown sub-command counts as handled (true) and is answered with nothing.
    default:
        return true;
    }
}

bool MqttCommands::set(const ConfigRequest &request)
{
    SettingsSet::Steps<MqttSettings> steps;
    steps.admit = [](MqttSettings &received) {
        // The check never refuses: it only rewrites the base topic into its stored form before the
        // record is taken.
        received.baseTopic = MqttTopics::storedBase(received.baseTopic);
        return SettingsSet::Admission::Take;
    };
    // Apply runs before the record is saved, so the bridge restarts on the new record even when
    // the file cannot be written.
    steps.apply = [this] { bridge.restart(); };
    steps.message = [this] { return settingsMessage(); };
    return SettingsSet::take(protocol, request, settings, steps);
}

bool MqttCommands::monitor(const ConfigRequest &request)
{
    bool on = false;
    // The bool is read before the shape check; if it is missing, the check refuses the request and
    // the subscriber sets are left unchanged.
    request.in >> on;
    if (!WireMessage::complete(request.in))
        return false;
    monitors.set(request.canal, request.client, on);
    return true;
}

QByteArray MqttCommands::settingsMessage() const
{
    // The Settings header has no fields of its own; the record's bytes follow it directly.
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
    // Only clients that switched monitoring on, on either canal, receive the line.
    monitors.send(message(Sub::Log, line));
}
