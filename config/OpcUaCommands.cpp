/*
 * Serves the OPC UA configuration command: running state and settings are answered into the
 * requester's reply, a new record goes through the shared Set steps, and Monitor is handed to the
 * subscriber sets. The server glue's signals are wired in the constructor. Running changes and
 * alert lines go to every configuration client. Ordinary log lines go only to the clients that
 * subscribed.
 */
#include "config/OpcUaCommands.h"

#include "config/ConfigProtocol.h"
#include "config/SettingsSet.h"
#include "core/WireMessage.h"
#include "fronts/opcua/OpcUaGlue.h"
#include "settings/OpcUaSettings.h"

namespace {

using Sub = OpcUaCommands::OpcUaCommand;

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    // Same header as the other channel commands: the OPC UA code, then the sub-command as a signed
    // byte, then the fields.
    return WireMessage::build(ConfigProtocol::ConfigCommand::OpcUa, qint8(sub), fields...);
}

} // namespace

OpcUaCommands::OpcUaCommands(ConfigProtocol &protocol, OpcUaGlue &glue, OpcUaSettings &settings,
                             QObject *parent)
    : QObject(parent), protocol(protocol), glue(glue), settings(settings),
      logSubscribers(protocol.local, protocol.tcp)
{
    connect(&glue, &OpcUaGlue::runningChanged, this, &OpcUaCommands::pushState);
    connect(&glue, &OpcUaGlue::alertLine, this, &OpcUaCommands::pushAlert);
    connect(&glue, &OpcUaGlue::logLine, this, &OpcUaCommands::pushLine);
}

bool OpcUaCommands::handle(const ConfigRequest &request)
{
    switch (Sub(request.sub)) {
    case Sub::GetState:
        if (!WireMessage::complete(request.in))
            return false;
        WireMessage::append(request.out, stateMessage(glue.isRunning()));
        return true;
    case Sub::Set:
        return set(request);
    case Sub::Get:
        if (!WireMessage::complete(request.in))
            return false;
        WireMessage::append(request.out, settingsMessage());
        return true;
    case Sub::Monitor:
        // Subscribers::take reads the on/off bool and checks the request's shape itself, so its
        // result is passed on unchanged.
        return logSubscribers.take(request);
    default:
        // An unknown sub-command counts as handled and is answered with nothing.
        return true;
    }
}

// Port 0 would put the server on a port nobody knows.
bool OpcUaCommands::set(const ConfigRequest &request)
{
    SettingsSet::Steps<OpcUaSettings> steps;
    // A record with port 0 is Malformed, so take returns false and nothing is stored or applied;
    // any other port is taken unchanged.
    steps.admit = [](const OpcUaSettings &received) {
        return received.port == 0 ? SettingsSet::Admission::Malformed
                                  : SettingsSet::Admission::Take;
    };
    // The restart runs before the save, so the server moves to the new port even if the file
    // cannot be written.
    steps.apply = [this] { glue.restart(); };
    steps.message = [this] { return settingsMessage(); };
    return SettingsSet::take(protocol, request, settings, steps);
}

QByteArray OpcUaCommands::stateMessage(bool running)
{
    // The message carries a constant true ahead of the running flag; GetState and pushState both
    // build it here, so the two always have the same shape.
    return message(Sub::State, true, running);
}

QByteArray OpcUaCommands::settingsMessage() const
{
    return message(Sub::Settings) + settings.toBytes();
}

void OpcUaCommands::pushState(bool running)
{
    protocol.sendToAll(stateMessage(running));
}

void OpcUaCommands::pushAlert(const QString &line)
{
    // Alerts go to every client under Log, unlike pushLine, which sends LogLine to subscribers
    // only.
    protocol.sendToAll(message(Sub::Log, line));
}

void OpcUaCommands::pushLine(const QString &line)
{
    logSubscribers.send(message(Sub::LogLine, line));
}
