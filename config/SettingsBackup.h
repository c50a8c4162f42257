#pragma once

#include "panel/model/ConfigC2000PP.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <utility>

// Every setting of a server in one blob, as the configuration tool keeps
// it and sends it back: the parts back to back in a version 19 data stream,
// with no count, header or checksum.
class SettingsBackup {
public:
    // A settings file carried byte for byte, and where its bytes sit here.
    using FilePart = std::pair<const char *, QByteArray SettingsBackup::*>;

    // Settings blocks of "/Base/server.ini" and "/Base/port.ini".
    QByteArray serverSettings;
    QByteArray portSettings;
    ConfigC2000PP panelConfig;
    QByteArray descriptions;
    QByteArray history;
    QByteArray mail;
    QByteArray gsm;
    QByteArray telegram;
    QByteArray chatNames;
    QString scenario;
    QByteArray cameras;
    QByteArray mqtt;
    QByteArray opcua;

    // The file parts in blob order: six before the scenario, three after.
    static const std::array<FilePart, 6> filesBeforeScenario;
    static const std::array<FilePart, 3> filesAfterScenario;

    QByteArray toByteArray() const;
    // The parts only when every one of them reads and nothing is left over:
    // a restore must not write back a blob it would have to guess at.
    static std::optional<SettingsBackup> fromByteArray(const QByteArray &blob);
};
