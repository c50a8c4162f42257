/*
 * Formats the values the front publishes as decimal text, and reads the two command payloads it
 * accepts, giving nothing for any other text.
 */
#include "fronts/mqtt/MqttPayload.h"

namespace MqttPayload {

QString state(quint8 code)
{
    return QString::number(code);
}

QString relay(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

QString adc(double value)
{
    return QString::number(value, 'g', 6);
}

QString counter(quint64 value)
{
    return QString::number(value);
}

std::optional<quint8> controlCode(const QString &payload)
{
    bool ok = false;
    // toUShort refuses non-digits and values above 65535, so only a decimal equal to one of the
    // four codes passes.
    const ushort code = payload.toUShort(&ok, 10);
    if (!ok || (code != 24 && code != 109 && code != 111 && code != 112))
        return std::nullopt;
    return quint8(code);
}

std::optional<bool> relaySwitch(const QString &payload)
{
    if (payload == QLatin1String("1"))
        return true;
    if (payload == QLatin1String("0"))
        return false;
    return std::nullopt;
}

} // namespace MqttPayload
