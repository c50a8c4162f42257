#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QMap>

#include <tuple>

// When a new ADC or counter reading of a zone goes into the zone's history
// ("/Base/configADC.bin").
class HistorySettings : public SettingsRecord<HistorySettings> {
public:
    static constexpr const char *path = Paths::configADC;

    // Zone → the change of the value that makes a new reading go into the
    // history.
    QMap<quint16, quint16> thresholds;
    // Zone → the age in minutes after which a new reading goes into the
    // history even without that change.
    QMap<quint16, quint16> periods;

    // A restore writes an empty file when the backup held none; the settings
    // in force then stay.
    static constexpr bool missingFileKeepsRecord = true;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.thresholds, self.periods);
    }
};
