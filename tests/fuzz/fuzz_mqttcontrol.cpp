// Messages from the broker on the MQTT front's control topics: the bytes up
// to the first line feed are the topic, the rest the payload, both as the
// wrapper hands them over (UTF-8, the payload cut at its first zero byte).
// Whatever they hold, a command found names a number of its kind and a code
// the panel knows, and written back in the front's own form it reads as the
// same command.
#include "fronts/mqtt/MqttControl.h"
#include "fronts/mqtt/MqttPayload.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

using Kind = MqttTopics::Kind;
using Target = MqttControl::Target;

bool sound(const MqttControl &control)
{
    if (control.target == Target::Relay)
        return control.number <= 255 && control.code <= 1;
    const bool known =
        control.code == 24 || control.code == 109 || control.code == 111 || control.code == 112;
    return known && (control.target == Target::Zone || control.number <= 255);
}

Kind kindOf(Target target)
{
    switch (target) {
    case Target::Zone:
        return Kind::ZoneControl;
    case Target::Partition:
        return Kind::PartControl;
    case Target::Relay:
        break;
    }
    return Kind::RelayControl;
}

QString payloadOf(const MqttControl &control)
{
    return control.target == Target::Relay ? MqttPayload::relay(control.code != 0)
                                           : MqttPayload::state(control.code);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const int split = bytes.indexOf('\n');
    const QString topic = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
    QByteArray payload = split < 0 ? QByteArray() : bytes.mid(split + 1);
    if (payload.contains('\0'))
        payload.truncate(payload.indexOf('\0'));

    const MqttTopics topics;
    const auto control = MqttControl::parse(topics, topic, QString::fromUtf8(payload));
    if (!control)
        return 0;
    const auto again = MqttControl::parse(
        topics, topics.topic(kindOf(control->target), control->number), payloadOf(*control));
    if (!sound(*control) || !again || !(*again == *control))
        abort();
    return 0;
}
