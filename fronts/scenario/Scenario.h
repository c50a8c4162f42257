#pragma once

#include "fronts/scenario/ScenarioApi.h"
#include "fronts/scenario/ScenarioTimers.h"
#include "fronts/scenario/ScriptCaller.h"
#include "fronts/scenario/UdpSocket.h"

#include <QJSEngine>
#include <QObject>
#include <QString>

#include <functional>

class Clock;
class JSEngine;

// One running scenario: its script engine with the globals `orvik`, `udp`,
// `scriptPatch` and `scriptFileName`, and its timers. Destroying it ends
// everything the scenario set up: its handlers, its timers and its port.
// Its timers run on clock, their ids following lastTimerId.
class Scenario : public QObject {
    Q_OBJECT
public:
    Scenario(const QString &fileName, JSEngine &host, ScriptWatchdog &watchdog, Clock &clock,
             int &lastTimerId, std::function<void()> onSwitchedOff, QObject *parent = nullptr);

    // How an evaluation ended.
    struct Outcome {
        bool failed = false;
        // The line and the text of its error; 0 and the interruption's text
        // when the scenario was cut short and switched off.
        int line = 0;
        QString error;
    };

    // Runs the text, with the file name and 1 as its first line number.
    Outcome evaluate(const QString &text);

    ScenarioApi &api() { return orvik; }
    ScriptCaller &caller() { return scriptCaller; }

private:
    void setGlobals(const QString &fileName);

    QJSEngine engine;
    ScriptCaller scriptCaller;
    ScenarioTimers timers;
    UdpSocket udp;
    ScenarioApi orvik;
    QString fileName;
};
