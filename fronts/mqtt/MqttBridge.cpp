/*
 * Implements StateSink for MQTT. Each state change passes the FrontSets filters and is published,
 * retained, on a topic that MqttTopics builds from the base topic. restart() rebuilds the filters
 * and the connection from the current settings. Each connected() subscribes the control topics and
 * republishes the whole state. Incoming messages are parsed into MqttControl values, checked
 * against the same sets and re-emitted as command signals.
 */
#include "fronts/mqtt/MqttBridge.h"

#include "fronts/mqtt/Mqtt.h"
#include "fronts/mqtt/MqttControl.h"
#include "fronts/mqtt/MqttPayload.h"
#include "panel/model/AdcConversion.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/StateC2000PP.h"
#include "settings/MqttSettings.h"

using Kind = MqttTopics::Kind;

MqttBridge::MqttBridge(Mqtt &mqtt, const MqttSettings &settings, const ConfigC2000PP &config,
                       const StateC2000PP &state, QObject *parent)
    : QObject(parent), mqtt(mqtt), settings(settings), config(config), state(state)
{
}

bool MqttBridge::isConnected() const
{
    return mqtt.isConnected();
}

bool MqttBridge::isOn() const
{
    return settings.on;
}

void MqttBridge::restart()
{
    // The sets are rebuilt even when the front is off, so they always follow the latest settings
    // and configuration.
    sets.update(settings.hiddenZones, settings.noControlZones, settings.hiddenRelays, config);
    // The connection is dropped before the on check, so turning the front off ends a running
    // connection.
    mqtt.disconnect();
    if (!settings.on)
        return;
    topics = MqttTopics(settings.baseTopic);
    mqtt.init(settings.host, quint16(settings.port), settings.clientId, settings.user,
              settings.password, settings.tls);
    mqtt.connect();
}

void MqttBridge::zoneState(quint16 nSh, quint8 state)
{
    if (sets.zoneShown(nSh))
        publish(Kind::ZoneState, nSh, MqttPayload::state(state));
}

void MqttBridge::partState(quint8 nPart, quint8 state)
{
    if (sets.partShown(nPart))
        publish(Kind::PartState, nPart, MqttPayload::state(state));
}

void MqttBridge::relayState(quint8 nRl, bool on)
{
    if (sets.relayShown(nRl))
        publish(Kind::RelayState, nRl, MqttPayload::relay(on));
}

void MqttBridge::adcValue(quint16 nSh, double value)
{
    if (sets.zoneShown(nSh))
        publish(Kind::ZoneAdc, nSh, MqttPayload::adc(value));
}

void MqttBridge::counterValue(quint16 nSh, quint64 counter)
{
    if (sets.zoneShown(nSh))
        publish(Kind::ZoneCounter, nSh, MqttPayload::counter(counter));
}

void MqttBridge::publish(Kind kind, uint number, const QString &payload)
{
    // Nothing is queued while disconnected; mqttConnected() republishes everything, which covers
    // what was skipped here.
    if (!mqtt.isConnected())
        return;
    const QString topic = topics.topic(kind, number);
    // Always retained, so a subscriber that arrives later still gets the last value of each topic.
    mqtt.publish(topic, payload, true);
    emit monitorLine(QStringLiteral("Отправл.: %1 [%2]").arg(topic, payload));
}

void MqttBridge::mqttConnected()
{
    emit connectionChanged(true);
    emit monitorLine(QStringLiteral("Подключено!"));
    // These run on every connection, so after a reconnection the subscriptions and the broker's
    // retained picture are rebuilt from the current state.
    subscribeControls();
    publishAll();
}

void MqttBridge::subscribeControls()
{
    for (quint16 nSh : config.shList)
        if (sets.zoneControlled(nSh))
            subscribe(Kind::ZoneControl, nSh);
    // Relays have no separate control set: a relay that is shown is also controllable, the same
    // rule allowed() applies.
    for (quint8 nRl : config.rlList)
        if (sets.relayShown(nRl))
            subscribe(Kind::RelayControl, nRl);
    for (quint8 nPart : config.partList)
        if (sets.partControlled(nPart))
            subscribe(Kind::PartControl, nPart);
}

void MqttBridge::subscribe(Kind kind, uint number)
{
    const QString topic = topics.topic(kind, number);
    mqtt.subscribe(topic);
    emit monitorLine(QStringLiteral("Подписка: ") + topic);
}

// A zone's reading is its ADC value when it has one, else its counter; a
// zone with neither publishes none rather than a made-up 0.
void MqttBridge::publishAll()
{
    // Goes through the sink methods, so the same hidden-set filters and monitor lines apply as for
    // live changes.
    for (quint16 nSh : config.shList)
        zoneState(nSh, state.shState(nSh));
    for (quint8 nRl : config.rlList)
        relayState(nRl, state.rlState(nRl));
    for (quint8 nPart : config.partList)
        partState(nPart, state.partState(nPart));
    for (quint16 nSh : config.shList) {
        if (state.hasShAdc(nSh))
            adcValue(nSh, AdcConversion::convertShAdc(nSh, state.shAdc(nSh), &config));
        else if (state.hasShCounter(nSh))
            counterValue(nSh, state.shCounter(nSh));
    }
}

void MqttBridge::mqttDisconnected()
{
    emit connectionChanged(false);
    emit monitorLine(QStringLiteral("Отключено!"));
}

void MqttBridge::mqttError(const QString &text)
{
    emit errorReported(text);
}

void MqttBridge::mqttReceived(const QString &topic, const QString &payload, bool retained)
{
    emit monitorLine(QStringLiteral("Получено: %1 [%2]").arg(topic, payload));
    // The message has already gone to the monitor above; only its execution is skipped.
    if (retained) {
        qInfo("[MqttBridge::mqttReceived] %s: сообщение сохранено брокером (retain) и не "
              "выполняется",
              qUtf8Printable(topic));
        return;
    }
    // A message that does not parse into a control, or whose target is not allowed, is dropped
    // with no further trace.
    const std::optional<MqttControl> control = MqttControl::parse(topics, topic, payload);
    if (control && allowed(*control))
        execute(*control);
}

bool MqttBridge::allowed(const MqttControl &control) const
{
    switch (control.target) {
    case MqttControl::Target::Zone:
        return sets.zoneControlled(control.number);
    case MqttControl::Target::Partition:
        return sets.partControlled(quint8(control.number));
    case MqttControl::Target::Relay:
        return sets.relayShown(quint8(control.number));
    }
    // Reached only for a target value outside the three named ones.
    return false;
}

void MqttBridge::execute(const MqttControl &control)
{
    switch (control.target) {
    case MqttControl::Target::Zone:
        emit zoneCommand(control.number, control.code);
        break;
    case MqttControl::Target::Partition:
        emit partCommand(quint8(control.number), control.code);
        break;
    case MqttControl::Target::Relay:
        // Any nonzero code switches the relay on: code 0 means off, and 1 or 255 both mean on.
        emit relayCommand(quint8(control.number), control.code != 0);
        break;
    }
}
