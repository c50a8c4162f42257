/*
 * Decides whom one event reaches. The constructor keeps the event, whether its code is an alarm,
 * and its zone or relay number limited to the panel's range. The checks compare these against a
 * chat's event groups, excluded codes, hidden zones and relays, and cameras.
 */
#include "notify/dispatch/EventFilter.h"

#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventVocabulary.h"
#include "settings/CameraSettings.h"
#include "settings/TelegramSettings.h"

namespace {

quint16 objectInRange(const EventC2000PP &event)
{
    // The relay flag selects the relay count as the limit; otherwise the zone count applies. A
    // number above the limit becomes 0.
    const int limit = event.flags & EventC2000PP::flagRelay ? ConfigC2000PP::relayCount
                                                            : ConfigC2000PP::zoneCount;
    return event.number <= limit ? event.number : 0;
}

} // namespace

EventFilter::EventFilter(const EventC2000PP &event)
    : record(event), alarm(EventVocabulary::isAlarmCode(event.code)), object(objectInRange(event))
{
}

bool EventFilter::chatReceives(const TelegramSettings &settings, qint64 chat) const
{
    const auto groups = settings.groups.constFind(chat);
    // A chat with no group entry receives alarms only.
    const bool wanted = groups == settings.groups.constEnd()
                            ? alarm
                            : groups->contains(EventVocabulary::convertStateToGroup(record.code));
    return wanted && !settings.excludedCodes.value(chat).contains(record.code) &&
           chatSees(settings, chat);
}

bool EventFilter::chatSees(const TelegramSettings &settings, qint64 chat) const
{
    if (object == 0)
        return true;
    if (isRelayEvent())
        return !settings.hiddenRelays.value(chat).contains(quint8(object));
    return !settings.hiddenZones.value(chat).contains(object);
}

QList<quint8> EventFilter::cameras(const CameraSettings &cameraSettings,
                                   const TelegramSettings &settings, qint64 chat) const
{
    QList<quint8> snapped;
    if (isRelayEvent() || object == 0)
        return snapped;
    const QSet<quint8> taken = settings.cameras.value(chat);
    // values returns every camera mapped to the zone.
    const QList<quint8> zoneCameras = cameraSettings.zoneCameras.values(object);
    for (quint8 camera : zoneCameras) {
        // An alarm snaps every camera the chat takes; any other event skips cameras marked
        // alarmOnly.
        if ((alarm || !cameraSettings.alarmOnly.value(camera)) && taken.contains(camera))
            snapped.append(camera);
    }
    return snapped;
}
