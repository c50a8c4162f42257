#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QSet>
#include <QString>

#include <tuple>

// The MQTT front: broker, account, base topic, and the zones and relays the
// broker's clients may not see or control ("/Base/mqtt.bin").
class MqttSettings : public SettingsRecord<MqttSettings> {
public:
    static constexpr const char *path = Paths::mqtt;

    bool on = false;
    bool tls = false;
    // Used as an unsigned 16-bit number.
    qint16 port = 1883;
    QString host = QStringLiteral("127.0.0.1");
    QString clientId;
    QString user;
    QString password;
    // Taken as stored; only the configuration command simplifies it.
    QString baseTopic = QStringLiteral("pp");
    QSet<quint16> hiddenZones;
    // Zones shown but not controlled.
    QSet<quint16> noControlZones;
    QSet<quint8> hiddenRelays;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.on, self.tls, self.port, self.host, self.clientId, self.user,
                        self.password, self.baseTopic, self.hiddenZones, self.noControlZones,
                        self.hiddenRelays);
    }
};
