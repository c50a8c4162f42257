#pragma once

class C2000PP;
class HistorySettings;
class JSEngine;
class Modbus;
class ServerSettings;

// What the configuration protocol reads and changes: the panel link with its
// configuration image, the Modbus transport with "/Base/port.ini", the
// server's own settings, the history-recording settings and the scenario
// host, whose scenario in use the backup carries.
struct ConfigInputs {
    C2000PP &panel;
    Modbus &modbus;
    ServerSettings &serverSettings;
    HistorySettings &historySettings;
    JSEngine &scripts;
};
