#pragma once

#include <QtGlobal>

// The register map of the panel's C2000PP interface, as the addresses are
// carried in the data units (no offset). Holding registers unless said
// otherwise; a base is the address of number 0, so number n sits at
// base + n.
namespace C2000PPRegisters {

// Discrete input: non-zero while the panel takes a clock write.
constexpr quint16 clockAllowed = 8;
// Coil per relay: its state (read) and its command (write, 0xFFFF on).
constexpr quint16 relayBase = 9999;
// Raw ADC value per zone, signed 8.8 fixed point.
constexpr quint16 adcBase = 29999;
// Per zone: two state codes (read), a zone command (write).
constexpr quint16 zoneBase = 39999;
// Per partition: a partition command (write).
constexpr quint16 partBase = 44095;
// Relay, zone and partition counts, then the event record length in bytes.
constexpr quint16 counts = 46144;
constexpr quint16 countsLength = 7;
// Device type and firmware version.
constexpr quint16 identity = 46152;
constexpr quint16 identityLength = 2;
// The number of unread events.
constexpr quint16 unreadCount = 46162;
// Written with the number of the event read last, so that the panel
// presents the next one.
constexpr quint16 acknowledge = 46163;
// The panel clock, three registers.
constexpr quint16 clock = 46165;
constexpr quint16 clockLength = 3;
// Written with a zone number: start a reading of that one zone.
constexpr quint16 startAdc6 = 46179;
constexpr quint16 startCounter7 = 46180;
constexpr quint16 startAdc8 = 46181;
// The oldest unread event record.
constexpr quint16 eventRecord = 46264;
// Results of a one-zone reading: the ADC value, the 48-bit counter.
constexpr quint16 adcResult = 46328;
constexpr quint16 counterResult = 46332;
constexpr quint16 counterResultLength = 3;
// Input registers 0 to 2623 hold the configuration image, read in pages.
constexpr quint16 configPageLength = 64;

} // namespace C2000PPRegisters
