/*
 * Builds the separate text pieces of an event, namely its object, user, partition and object
 * number, from the event's fields and the configuration's description lists. The relay flag
 * decides how number and part are read. For a relay event, the low byte of number is the relay and
 * part gives its on or off state; otherwise number is a zone and part a partition.
 */
#include "panel/model/EventWording.h"

#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"

namespace {

// The panel marks a partition without a number of its own with all ones.
constexpr int noPartNumber = 65535;

bool isRelayEvent(const EventC2000PP &event)
{
    return event.flags & EventC2000PP::flagRelay;
}

quint8 relayNumber(const EventC2000PP &event)
{
    return quint8(event.number & 0xFF);
}

// Numbers count from 1; an index outside the list has no description.
QString description(const QVector<QString> &list, int number)
{
    return list.value(number - 1);
}

// A part equal to 1 reads as on; any other value reads as off.
QString relayObjectText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    QString text;
    if (event.number != 0)
        text = description(config.rlDescriptions, relayNumber(event));
    return text + (event.part == 1 ? QStringLiteral("<Вкл.>") : QStringLiteral("<Выкл.>"));
}

QString zoneObjectText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    QString text;
    if (event.number != 0)
        text = description(config.shDescriptions, event.number);
    const QString part =
        event.part != 0 ? description(config.partDescriptions, event.part) : QString();
    if (part.isEmpty())
        return text;
    // Example: a partition described as A and a zone described as B give "A, B"; when only one of
    // them is described, that one stands alone.
    return text.isEmpty() ? part : part + QStringLiteral(", ") + text;
}

} // namespace

QString EventWording::eventObjectText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    return isRelayEvent(event) ? relayObjectText(event, config) : zoneObjectText(event, config);
}

QString EventWording::eventUserText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    if (event.user == 0)
        return QString();
    const QString text = description(config.userDescriptions, event.user);
    // Example: user 7 with no description gives Хозорган №7.
    return text.isEmpty() ? QStringLiteral("Хозорган №%1").arg(event.user) : text;
}

QString EventWording::eventPartText(const EventC2000PP &event, const ConfigC2000PP &config)
{
    if (isRelayEvent(event) || event.part == 0)
        return QString();
    const int panelNumber = config.getPartNum(event.part);
    // -1: the configuration has no entry for the partition, so there is no
    // number of the panel's to show beside it.
    if (panelNumber < 0 || panelNumber == noPartNumber || panelNumber == event.part)
        return QString::number(event.part);
    // Example: partition 5, which the panel numbers 12, shows as "5 (12)".
    return QStringLiteral("%1 (%2)").arg(event.part).arg(panelNumber);
}

QString EventWording::eventObjectNumber(const EventC2000PP &event)
{
    if (event.number == 0)
        return QString();
    if (isRelayEvent(event))
        return QStringLiteral("Рл %1").arg(relayNumber(event));
    return QStringLiteral("ШС %1").arg(event.number);
}
