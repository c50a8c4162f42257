/*
 * Fixed names of the server's data files, each beginning with a slash so that plain concatenation
 * onto the base folder joins them; the two history patterns carry a %1 for the zone number.
 */
#pragma once

// Relative paths of the data files; each is appended to baseDir().
namespace Paths {
inline constexpr char events[] = "/Events/C2000PP.bin";
// OrvikConfig fills %1 with the zone number padded to three digits, so zone 7 gives
// "/ADC/adc007.bin"; a zone above 999 gets more digits, not fewer.
inline constexpr char adcHistory[] = "/ADC/adc%1.bin";
inline constexpr char counterHistory[] = "/ADC/cnt%1.bin";
inline constexpr char serverIni[] = "/Base/server.ini";
inline constexpr char portIni[] = "/Base/port.ini";
inline constexpr char configPP[] = "/Base/configPP.cnu";
inline constexpr char descriptions[] = "/Base/descriptions.bin";
inline constexpr char configADC[] = "/Base/configADC.bin";
inline constexpr char mail[] = "/Base/mail.bin";
inline constexpr char gsm[] = "/Base/gsm.bin";
inline constexpr char tlgBot[] = "/Base/tlgBot.bin";
inline constexpr char tlgBotId[] = "/Base/tlgBotId.bin";
inline constexpr char tlgBotRTSP[] = "/Base/tlgBotRTSP.bin";
inline constexpr char mqtt[] = "/Base/mqtt.bin";
inline constexpr char opcua[] = "/Base/opcua.bin";
inline constexpr char scenario[] = "/Base/ScriptsServer/script.sj";
} // namespace Paths
