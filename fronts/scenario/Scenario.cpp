#include "fronts/scenario/Scenario.h"

#include <QFileInfo>
#include <QJSValue>
#include <QQmlEngine>

Scenario::Scenario(const QString &fileName, JSEngine &host, ScriptWatchdog &watchdog, Clock &clock,
                   int &lastTimerId, std::function<void()> onSwitchedOff, QObject *parent)
    : QObject(parent), scriptCaller(engine, watchdog, std::move(onSwitchedOff)),
      timers(scriptCaller, clock, lastTimerId), udp(scriptCaller), orvik(host, timers),
      fileName(fileName)
{
    setGlobals(fileName);
}

// The objects belong to this scenario, never to the script: a script's
// destroy() is refused, and the globals can be neither replaced nor deleted.
// This runs before the scenario's text, so none of it is the script's code.
void Scenario::setGlobals(const QString &fileName)
{
    QQmlEngine::setObjectOwnership(&orvik, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(&udp, QQmlEngine::CppOwnership);
    const QFileInfo info(fileName);
    QJSValue define = engine.evaluate(QStringLiteral(
        "(function (name, value) { Object.defineProperty(this, name, "
        "{ value: value, writable: false, enumerable: true, configurable: false }); })"));
    const QJSValue global = engine.globalObject();
    define.callWithInstance(global, {QStringLiteral("orvik"), engine.newQObject(&orvik)});
    define.callWithInstance(global, {QStringLiteral("udp"), engine.newQObject(&udp)});
    define.callWithInstance(global, {QStringLiteral("scriptPatch"), info.absolutePath()});
    define.callWithInstance(global, {QStringLiteral("scriptFileName"), info.fileName()});
}

// An error's line and text are the script's to give: a getter, its own
// toString or one of its prototype's may run any code. So they are read in
// the evaluation's own call, under the watchdog. A call cut short has no
// text of the script's: the interruption is told as the engine tells it.
Scenario::Outcome Scenario::evaluate(const QString &text)
{
    Outcome outcome;
    scriptCaller.call([&] {
        const QJSValue result = engine.evaluate(text, fileName, 1);
        if (!result.isError())
            return;
        outcome.failed = true;
        outcome.line = result.property(QStringLiteral("lineNumber")).toInt();
        outcome.error = result.toString();
    });
    if (scriptCaller.isSwitchedOff())
        outcome = {true, 0, QStringLiteral("Error: Interrupted")};
    return outcome;
}
