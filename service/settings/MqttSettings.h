#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <tuple>

// The MQTT front: broker, account, base topic, and the zones and relays the
// broker's clients may not see or control ("/Base/mqtt.bin").
class MqttSettings {
public:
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

    QByteArray toBytes() const;
    // Takes the record only when `data` holds a whole, sound one.
    bool fromBytes(const QByteArray &data);
    // The stored record; the defaults when the file is missing, empty or
    // damaged (the last with a critical message).
    void load();
    bool save() const;

    bool operator==(const MqttSettings &other) const;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.on, self.tls, self.port, self.host, self.clientId, self.user,
                        self.password, self.baseTopic, self.hiddenZones, self.noControlZones,
                        self.hiddenRelays);
    }
};
