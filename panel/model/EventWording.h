#pragma once

#include <QString>

class ConfigC2000PP;
struct EventC2000PP;

// The words an event's text is assembled from, with the operator's names
// for zones, relays, partitions and users where the configuration has them.
namespace EventWording {

// The relay or zone the event is about; a relay event ends in its new state.
QString eventObjectText(const EventC2000PP &event, const ConfigC2000PP &config);
QString eventUserText(const EventC2000PP &event, const ConfigC2000PP &config);
// The partition, with the panel's own number for it when that differs.
QString eventPartText(const EventC2000PP &event, const ConfigC2000PP &config);
// "ШС N" or "Рл N".
QString eventObjectNumber(const EventC2000PP &event);

} // namespace EventWording
