#pragma once

#include <QString>

#include <optional>

// The payloads of the MQTT front's topics, as UTF-8 texts.
namespace MqttPayload {

// A zone or partition state code in decimal.
QString state(quint8 code);
// "1" on, "0" off.
QString relay(bool on);
// Six significant digits, no trailing zeros, the exponent form for very
// large or small values: 12.5, 1.23457e+06.
QString adc(double value);
QString counter(quint64 value);

// A zone or partition command: 24 arm, 109 disarm, 111 input monitoring on,
// 112 off, read as a decimal number ("024" is 24); nothing for anything else.
std::optional<quint8> controlCode(const QString &payload);
// Exactly "1" or "0"; nothing for anything else.
std::optional<bool> relaySwitch(const QString &payload);

} // namespace MqttPayload
