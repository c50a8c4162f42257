#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <tuple>

// SMS notification: the recipients with their filters and the modem's port
// ("/Base/gsm.bin").
class GsmSettings : public SettingsRecord<GsmSettings> {
public:
    static constexpr const char *path = Paths::gsm;

    // Phone number → free note.
    QMap<QString, QString> notes;
    // Phone number → receives SMS.
    QMap<QString, bool> active;
    // Phone number → event codes it does not receive.
    QMap<QString, QSet<quint8>> excludedCodes;
    // Phone number → zone (or relay) numbers it does not receive.
    QMap<QString, QSet<quint16>> excludedZones;
    // SMS notification and the modem on.
    bool enabled = false;
    // Serial port name of the modem.
    QString port;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.notes, self.active, self.excludedCodes, self.excludedZones,
                        self.enabled, self.port);
    }
};
