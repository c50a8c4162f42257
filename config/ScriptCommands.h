#pragma once

#include "config/ChannelCommand.h"

#include <QByteArray>
#include <QString>

class ConfigProtocol;
class JSEngine;

// Configuration command 14: the default scenario, uploaded and read in its
// packed form with its last evaluation error. An empty scenario stands for
// none, and the tool is shown the built-in example in its place; the
// example uploaded unchanged empties the scenario again.
class ScriptCommands : public ChannelCommand {
public:
    enum class ScriptCommand : quint8 { Upload = 1, Get = 2, Script = 3 };

    // builtInExample: the packed example the tool is shown for no scenario.
    ScriptCommands(JSEngine &scripts, const QByteArray &builtInExample, ConfigProtocol &protocol);

    bool handle(const ConfigRequest &request) override;

private:
    bool upload(const ConfigRequest &request);
    bool get(const ConfigRequest &request);
    // (14, 3, packed scenario, error line, error text).
    QByteArray scriptMessage(const QByteArray &packed) const;
    QByteArray packedOf(const QString &text) const;

    JSEngine &scripts;
    const QByteArray &builtInExample;
    ConfigProtocol &protocol;
};
