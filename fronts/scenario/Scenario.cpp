#include "fronts/scenario/Scenario.h"

#include <QFileInfo>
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

QJSValue Scenario::evaluate(const QString &text)
{
    QJSValue result;
    scriptCaller.call([&] { result = engine.evaluate(text, fileName, 1); });
    return result;
}
