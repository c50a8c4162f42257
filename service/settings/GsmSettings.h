#pragma once

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>

#include <tuple>

// SMS notification: the recipients with their filters and the modem's port
// ("/Base/gsm.bin").
class GsmSettings {
public:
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

    QByteArray toBytes() const;
    // Takes the record only when `data` holds a whole, sound one.
    bool fromBytes(const QByteArray &data);
    // The stored record; the defaults when the file is missing, empty or
    // damaged (the last with a critical message).
    void load();
    bool save() const;

    bool operator==(const GsmSettings &other) const;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.notes, self.active, self.excludedCodes, self.excludedZones,
                        self.enabled, self.port);
    }
};
