#pragma once

#include "config/ConfigInputs.h"

#include <QByteArray>

// Every setting of the server in one blob for the configuration tool, and
// such a blob written back to the files.
class SettingsArchive {
public:
    explicit SettingsArchive(const ConfigInputs &inputs);

    QByteArray backup() const;
    // False, with nothing written, for a blob that does not read whole; the
    // caller loads the settings afresh after a true.
    bool restore(const QByteArray &blob) const;

private:
    ConfigInputs inputs;
};
