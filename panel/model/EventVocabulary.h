#pragma once

#include <QString>

#include <array>

// The panel's one dictionary of its 8-bit codes: the same code space names
// events, zone and partition states and commands. Every table is constant
// data fixed at compile time, so the look-ups may run in any thread at once
// without a lock and are usable even from other static initialisers.
namespace EventVocabulary {

using EventCode = quint8;
using EventGroup = quint8;

// The codes that count as alarms: they go out by mail and SMS and mark a zone
// object as alarmed.
inline constexpr std::array<EventCode, 29> alarmCodes{
    3,   18,  27,  33,  37,  40,  43,  44,  45,  58,  79,  137, 138, 139, 141,
    144, 145, 146, 147, 149, 150, 159, 161, 162, 214, 229, 230, 250, 252};

// Shared by the event texts and the bot's event lists.
inline constexpr char dateFormat[] = "dd.MM.yyyy";

bool isListed(EventCode code);
// Empty for 0; "Неизвестное событие N" for a code the table does not list.
QString eventText(EventCode code);
// Empty when the code has no state text of its own.
QString stateText(EventCode code);
// The text shown for a zone or partition state.
QString convertStateToString(EventCode code);
// 0 for an unlisted code.
EventGroup convertStateToGroup(EventCode code);
// A lower number is more important; an unlisted code has 0 and so outranks
// every listed one.
quint8 convertStateToPriority(EventCode code);
QString groupEmoji(EventCode code);
// Null when the code has no emoji of its own.
QString ownEmoji(EventCode code);
bool isAlarmCode(EventCode code);

} // namespace EventVocabulary
