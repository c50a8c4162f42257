/*
 * Carries each call a scenario makes on its `orvik` object to where the work is done. Journal
 * lines, files and programs go to the host's services, and timers go to the scenario's own
 * ScenarioTimers. Readings go to the host's configuration and state model, which are empty ones
 * until the host's setObjects runs. State codes are named, ranked and grouped by the shared event
 * vocabulary. The object keeps nothing but its two references, so its calls need no order, and
 * this file emits none of its signals.
 */
#include "fronts/scenario/ScenarioApi.h"

#include "fronts/scenario/JSEngine.h"
#include "fronts/scenario/ScenarioTimers.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventVocabulary.h"
#include "panel/model/StateC2000PP.h"

namespace {

// Widens each panel number to int and keeps the list's order, so scripts get plain numbers
// whatever type the panel uses.
template <typename Number> QList<int> numbers(const QList<Number> &list)
{
    QList<int> result;
    result.reserve(list.size());
    for (Number n : list)
        result.append(int(n));
    return result;
}

} // namespace

ScenarioApi::ScenarioApi(JSEngine &host, ScenarioTimers &timers, QObject *parent)
    : QObject(parent), host(host), timers(timers)
{
}

void ScenarioApi::writeLog(const QString &str)
{
    host.writeLog(str);
}

void ScenarioApi::writeFile(const QString &fileName, const QString &str)
{
    JSEngine::writeFile(fileName, str);
}

bool ScenarioApi::fileExists(const QString &fileName)
{
    return JSEngine::fileExists(fileName);
}

// Fires once at the next such time of day, its date ignored, and gives -1 when either time is
// invalid.
int ScenarioApi::setSheduler(const QDateTime &dateTime, const QJSValue &expression)
{
    return timers.setSheduler(dateTime, expression);
}

void ScenarioApi::clearSheduler(int timerId)
{
    timers.clearSheduler(timerId);
}

// Like the other timers, gives -1 for a negative delay or an expression that is neither a string
// nor a function. Ids come from a counter that every scenario of the host shares.
int ScenarioApi::setTimeout(int delay, const QJSValue &expression)
{
    return timers.setTimeout(delay, expression);
}

void ScenarioApi::clearTimeout(int timerId)
{
    timers.clearTimeout(timerId);
}

int ScenarioApi::setInterval(int delay, const QJSValue &expression)
{
    return timers.setInterval(delay, expression);
}

void ScenarioApi::clearInterval(int timerId)
{
    timers.clearInterval(timerId);
}

// Read from the host's state model at the moment of the call, apart from any update signal the
// script may have heard.
int ScenarioApi::getShState(ushort nSh)
{
    return host.stateModel().shState(nSh);
}

int ScenarioApi::getPartState(uchar nPart)
{
    return host.stateModel().partState(nPart);
}

bool ScenarioApi::getRelayState(uchar nRl)
{
    return host.stateModel().rlState(nRl);
}

int ScenarioApi::getShNum(ushort nSh)
{
    return host.configuration().getShNum(nSh);
}

int ScenarioApi::getShType(ushort nSh)
{
    return host.configuration().getShType(nSh);
}

int ScenarioApi::getShPart(ushort nSh)
{
    return host.configuration().getShPart(nSh);
}

int ScenarioApi::getShDev(ushort nSh)
{
    return host.configuration().getShDev(nSh);
}

QList<int> ScenarioApi::getShList()
{
    return numbers(host.configuration().shList);
}

QList<int> ScenarioApi::getRlList()
{
    return numbers(host.configuration().rlList);
}

QList<int> ScenarioApi::getPartList()
{
    return numbers(host.configuration().partList);
}

// Numbers wrap as the panel's own types do: zone 0 asks for entry 65535,
// partition or relay 0 for entry 255, and both are empty.
QString ScenarioApi::getShDescription(ushort nSh)
{
    return host.configuration().shDescriptions.value(quint16(nSh - 1));
}

QString ScenarioApi::getPartDescription(uchar nPart)
{
    return host.configuration().partDescriptions.value(quint8(nPart - 1));
}

QString ScenarioApi::getRelayDescription(uchar nRl)
{
    return host.configuration().rlDescriptions.value(quint8(nRl - 1));
}

bool ScenarioApi::runProgram(const QString &program, const QStringList &arguments)
{
    return host.runProgram(program, arguments);
}

// The same as the two-argument form with an empty argument list.
bool ScenarioApi::runProgram(const QString &program)
{
    return host.runProgram(program, QStringList());
}

// Fixed answers, whatever the call.
bool ScenarioApi::isOsLinux()
{
    return true;
}

bool ScenarioApi::isOsWindows()
{
    return false;
}

QString ScenarioApi::convertStateToString(uchar state)
{
    return EventVocabulary::convertStateToString(state);
}

int ScenarioApi::convertStateToPriority(uchar state)
{
    return EventVocabulary::convertStateToPriority(state);
}

int ScenarioApi::convertStateToGroup(uchar state)
{
    return EventVocabulary::convertStateToGroup(state);
}

bool ScenarioApi::isAlarmState(uchar state)
{
    return EventVocabulary::isAlarmCode(state);
}
