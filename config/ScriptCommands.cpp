/*
 * Serves the scenario command. Upload replaces the default scenario from packed bytes and
 * broadcasts the result, the requester included, while Get answers only the requester. Both send
 * the packed scenario with the engine's last error line and error text. An empty scenario is
 * always sent as the built-in example bytes.
 */
#include "config/ScriptCommands.h"

#include "config/ConfigProtocol.h"
#include "core/WireMessage.h"
#include "fronts/scenario/JSEngine.h"
#include "fronts/scenario/ScenarioPacking.h"

ScriptCommands::ScriptCommands(JSEngine &scripts, const QByteArray &builtInExample,
                               ConfigProtocol &protocol)
    : scripts(scripts), builtInExample(builtInExample), protocol(protocol)
{
}

bool ScriptCommands::handle(const ConfigRequest &request)
{
    switch (ScriptCommand(request.sub)) {
    case ScriptCommand::Upload:
        return upload(request);
    case ScriptCommand::Get:
        return get(request);
    default:
        return true;
    }
}

// Bytes that do not unpack are not a scenario the tool made: the stored one
// stays, and the request counts as malformed. A scenario that is too long to
// keep, or that cannot be saved, is answered with the one still running.
bool ScriptCommands::upload(const ConfigRequest &request)
{
    using Unpacked = ScenarioPacking::Unpacked;
    QByteArray packed;
    request.in >> packed;
    if (!WireMessage::complete(request.in))
        return false;
    QString text;
    // The comparison is skipped when no example is held. An upload equal to the example skips
    // unpacking and leaves text empty, so an empty scenario is saved.
    const bool example = !builtInExample.isEmpty() && packed == builtInExample;
    const Unpacked unpacked = example ? Unpacked::Ok : ScenarioPacking::unpack(packed, text);
    if (unpacked == Unpacked::Invalid)
        return false;
    if (unpacked == Unpacked::TooLarge)
        qCritical("[ScriptCommands::upload] Сценарий длиннее %d байт не сохранён",
                  ScenarioPacking::maxTextBytes);
    // For a too-long scenario or a failed save, text is reread from the engine and repacked, so
    // the broadcast shows the scenario still in force.
    if (unpacked != Unpacked::Ok || !scripts.saveFile(text, QString(), true)) {
        text = scripts.getScript(QString());
        packed = ScenarioPacking::pack(text);
    }
    // An empty text, including the example case, goes out as the example bytes rather than as an
    // empty pack.
    protocol.sendToAll(scriptMessage(text.isEmpty() ? builtInExample : packed));
    return true;
}

bool ScriptCommands::get(const ConfigRequest &request)
{
    if (!WireMessage::complete(request.in))
        return false;
    const QByteArray packed = packedOf(scripts.getScript(QString()));
    WireMessage::append(request.out, scriptMessage(packed));
    return true;
}

QByteArray ScriptCommands::packedOf(const QString &text) const
{
    return text.isEmpty() ? builtInExample : ScenarioPacking::pack(text);
}

QByteArray ScriptCommands::scriptMessage(const QByteArray &packed) const
{
    // The error line is sent as a fixed 32-bit field.
    return WireMessage::build(ConfigProtocol::ConfigCommand::Script, quint8(ScriptCommand::Script),
                              packed, qint32(scripts.errorLine(QString())),
                              scripts.errorString(QString()));
}
