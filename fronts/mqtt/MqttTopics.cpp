/*
 * Builds the eight topic prefixes once, from the base and the suffix at each Kind's index. After
 * that, prefix is a lookup and topic is one concatenation: ZoneState 5 under "pp" gives
 * "pp/zone/state/5".
 */
#include "fronts/mqtt/MqttTopics.h"

namespace {

// In the order of MqttTopics::Kind.
const char *const suffixes[] = {"/zone/adc/",     "/zone/counter/",  "/zone/control/",
                                "/part/control/", "/relay/control/", "/zone/state/",
                                "/part/state/",   "/relay/state/"};

} // namespace

MqttTopics::MqttTopics(const QString &baseTopic)
{
    // An empty base is kept as given here; only storedBase replaces it with the default.
    const QString base = isUsableBase(baseTopic) ? baseTopic : QString::fromLatin1(defaultBase);
    for (size_t i = 0; i < prefixes.size(); ++i)
        prefixes[i] = base + QLatin1String(suffixes[i]);
}

bool MqttTopics::isUsableBase(const QString &baseTopic)
{
    return !baseTopic.contains(QLatin1Char('+')) && !baseTopic.contains(QLatin1Char('#')) &&
           !baseTopic.contains(QChar(0));
}

QString MqttTopics::storedBase(const QString &baseTopic)
{
    // simplified trims the ends and folds inner runs of whitespace: "  a   b " becomes "a b".
    const QString simplified = baseTopic.simplified();
    return simplified.isEmpty() || !isUsableBase(simplified) ? QString::fromLatin1(defaultBase)
                                                             : simplified;
}

QString MqttTopics::topic(Kind kind, uint number) const
{
    return prefix(kind) + QString::number(number);
}
