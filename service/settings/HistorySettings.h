#pragma once

#include <QByteArray>
#include <QMap>

#include <tuple>

// When a new ADC or counter reading of a zone goes into the zone's history
// ("/Base/configADC.bin").
class HistorySettings {
public:
    // Zone → the change of the value that makes a new reading go into the
    // history.
    QMap<quint16, quint16> thresholds;
    // Zone → the age in minutes after which a new reading goes into the
    // history even without that change.
    QMap<quint16, quint16> periods;

    QByteArray toBytes() const;
    // Takes the record only when `data` holds a whole, sound one.
    bool fromBytes(const QByteArray &data);
    // The stored record. A missing or empty file leaves the record as it is;
    // a damaged one empties it, with a critical message.
    void load();
    bool save() const;

    bool operator==(const HistorySettings &other) const;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.thresholds, self.periods);
    }
};
