#pragma once

#include "panel/model/EventC2000PP.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

class CameraSettings;
class TelegramSettings;

// Whom one panel event is for, by the recipients' filters. The zone or relay
// the event names comes from the panel and is taken only within the panel's
// own numbering: a number beyond it is looked up nowhere, so such an event
// passes every zone and relay filter (an alarm is never lost to a number the
// settings cannot hold) and asks no camera.
class EventFilter {
public:
    explicit EventFilter(const EventC2000PP &event);

    const EventC2000PP &event() const { return record; }
    bool isAlarm() const { return alarm; }
    bool isRelayEvent() const { return record.flags & EventC2000PP::flagRelay; }

    // A mail or SMS recipient (its address or phone) of a record that has
    // the maps active, excludedCodes and excludedZones: it is active and
    // excludes neither the code nor the zone (for a relay event, the relay's
    // number). Only alarms are ever sent this way; that is the caller's test.
    template <typename Record>
    bool addresseeReceives(const Record &settings, const QString &addressee) const
    {
        return settings.active.value(addressee) &&
               !settings.excludedCodes.value(addressee).contains(record.code) &&
               !(object != 0 && settings.excludedZones.value(addressee).contains(object));
    }

    // A chat gets a message: its event groups (alarms only when it has no
    // entry), its excluded codes, and what it sees.
    bool chatReceives(const TelegramSettings &settings, qint64 chat) const;
    // The chat neither hides the event's zone nor its relay.
    bool chatSees(const TelegramSettings &settings, qint64 chat) const;
    // The cameras to snap for the chat: those of the event's zone that the
    // chat takes, less those kept for alarms when this is none. A relay event
    // and an event of no zone ask none.
    QList<quint8> cameras(const CameraSettings &cameraSettings, const TelegramSettings &settings,
                          qint64 chat) const;

private:
    EventC2000PP record;
    bool alarm;
    // The zone number (or, for a relay event, the relay number) within the
    // panel's range; 0 for none.
    quint16 object;
};
