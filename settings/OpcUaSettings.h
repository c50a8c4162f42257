#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QSet>
#include <QString>

#include <tuple>

// The OPC UA front: port, login, and the zones and relays its clients may not
// see or control ("/Base/opcua.bin").
class OpcUaSettings : public SettingsRecord<OpcUaSettings> {
public:
    static constexpr const char *path = Paths::opcua;

    bool on = false;
    bool anonymousAllowed = true;
    // Used as an unsigned 16-bit number.
    qint16 port = 4840;
    QString user;
    QString password;
    QSet<quint16> hiddenZones;
    // Zones shown but not controlled.
    QSet<quint16> noControlZones;
    QSet<quint8> hiddenRelays;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.on, self.anonymousAllowed, self.port, self.user, self.password,
                        self.hiddenZones, self.noControlZones, self.hiddenRelays);
    }
};
