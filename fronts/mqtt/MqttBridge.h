#pragma once

#include "fronts/fanout/FrontSets.h"
#include "fronts/fanout/StateSink.h"
#include "fronts/mqtt/MqttTopics.h"

#include <QObject>
#include <QString>

class ConfigC2000PP;
class Mqtt;
class MqttControl;
class MqttSettings;
class StateC2000PP;

// The MQTT front: publishes every state and reading of the panel as a
// retained message below the base topic, and turns messages on the control
// topics into commands for the panel. On every connection to the broker,
// reconnections included, it subscribes the control topics and publishes the
// whole picture again, so the broker always holds it; while the broker is
// unreachable nothing is published or kept. Zones, partitions and relays in
// the settings' hidden sets are neither published nor controlled, those
// without control are published only.
//
// A message on a control topic that the broker delivers as retained is not
// executed: the broker replays retained messages on every subscription, and
// a "disarm" someone left there would run again after every reconnection.
//
// Its status, its errors and a line per message go out as signals, for the
// configuration clients. Worker thread only.
class MqttBridge : public QObject, public StateSink {
    Q_OBJECT
public:
    MqttBridge(Mqtt &mqtt, const MqttSettings &settings, const ConfigC2000PP &config,
               const StateC2000PP &state, QObject *parent = nullptr);

    bool isConnected() const;

    bool isOn() const override;
    void zoneState(quint16 nSh, quint8 state) override;
    void partState(quint8 nPart, quint8 state) override;
    void relayState(quint8 nRl, bool on) override;
    void adcValue(quint16 nSh, double value) override;
    void counterValue(quint16 nSh, quint64 counter) override;

public slots:
    // Takes the settings and the panel configuration as they are now:
    // derives the partition sets, drops the connection and, when the front
    // is on, connects afresh with the current broker, account and base topic.
    void restart();

    void mqttConnected();
    void mqttDisconnected();
    void mqttError(const QString &text);
    void mqttReceived(const QString &topic, const QString &payload, bool retained);

signals:
    void connectionChanged(bool connected);
    void errorReported(QString text);
    // What was subscribed, published and received, for whoever watches.
    void monitorLine(QString line);
    void zoneCommand(ushort nSh, uchar code);
    void partCommand(uchar nPart, uchar code);
    void relayCommand(uchar nRl, bool on);

private:
    void subscribeControls();
    void subscribe(MqttTopics::Kind kind, uint number);
    void publishAll();
    void publish(MqttTopics::Kind kind, uint number, const QString &payload);
    bool allowed(const MqttControl &control) const;
    void execute(const MqttControl &control);

    Mqtt &mqtt;
    const MqttSettings &settings;
    const ConfigC2000PP &config;
    const StateC2000PP &state;
    MqttTopics topics;
    FrontSets sets;
};
