/*
 * Joins the OPC UA front to the panel link, the settings and the state model. When a new server
 * reports initOk, fill sends the port, the logins, the visible objects with their current state
 * and the command scope, and only then start. Client commands come back as front signals and are
 * checked against the panel's range and the FrontSets before leaving as zoneCommand, partCommand
 * or relayCommand with panel codes. State-model updates pass through the same sets, so nothing
 * hidden reaches the server, and log and client reports become time-stamped text lines.
 */
#include "fronts/opcua/OpcUaGlue.h"

#include "fronts/opcua/OPCUA.h"
#include "fronts/opcua/OpcUaLogLines.h"
#include "panel/link/C2000PP.h"
#include "panel/model/AdcConversion.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/StateC2000PP.h"
#include "settings/OpcUaSettings.h"

#include <QTime>

namespace {

// The panel's zone and partition commands.
constexpr uchar armCode = 24;
constexpr uchar disarmCode = 109;
constexpr uchar controlOnCode = 111;
constexpr uchar controlOffCode = 112;

} // namespace

OpcUaGlue::OpcUaGlue(OPCUA &front, const OpcUaSettings &settings, const C2000PP &panel,
                     const StateC2000PP &state, QObject *parent)
    : QObject(parent), front(front), settings(settings), panel(panel), config(panel.config),
      state(state)
{
    // fill runs once for each new server, when that server says it is ready; the constructor
    // itself sends nothing to the front.
    connect(&front, &OPCUA::initOk, this, &OpcUaGlue::fill);
    connect(&panel, &C2000PP::commandScopeChanged, this, &OpcUaGlue::commandScopeChanged);
    forwardCommands();
    forwardReports();
}

void OpcUaGlue::forwardCommands()
{
    // zone and part each build a slot that passes one fixed panel code along, so the eight zone
    // and partition signals differ only in the code: sensorArm, for instance, ends up as
    // controlZone(nSh, armCode).
    const auto zone = [this](uchar code) {
        return [this, code](ushort nSh) { controlZone(nSh, code); };
    };
    const auto part = [this](uchar code) {
        return [this, code](uchar nPart) { controlPart(nPart, code); };
    };
    connect(&front, &OPCUA::sensorControlOn, this, zone(controlOnCode));
    connect(&front, &OPCUA::sensorControlOff, this, zone(controlOffCode));
    connect(&front, &OPCUA::sensorArm, this, zone(armCode));
    connect(&front, &OPCUA::sensorDisarm, this, zone(disarmCode));
    connect(&front, &OPCUA::partControlOn, this, part(controlOnCode));
    connect(&front, &OPCUA::partControlOff, this, part(controlOffCode));
    connect(&front, &OPCUA::partArm, this, part(armCode));
    connect(&front, &OPCUA::partDisarm, this, part(disarmCode));
    connect(&front, &OPCUA::turnOn, this, [this](uchar nRl) { controlRelay(nRl, true); });
    connect(&front, &OPCUA::turnOff, this, [this](uchar nRl) { controlRelay(nRl, false); });
}

void OpcUaGlue::forwardReports()
{
    connect(&front, &OPCUA::logMessage, this, &OpcUaGlue::serverLog);
    connect(&front, &OPCUA::clientConnected, this,
            [this](const QString &address, ushort port, const QString &applicationName) {
                clientLine(true, address, port, applicationName);
            });
    connect(&front, &OPCUA::clientDisconnected, this,
            [this](const QString &address, ushort port, const QString &applicationName) {
                clientLine(false, address, port, applicationName);
            });
    connect(&front, &OPCUA::isRunningChanged, this, &OpcUaGlue::setRunning);
}

bool OpcUaGlue::isOn() const
{
    return settings.on;
}

void OpcUaGlue::restart()
{
    // The sets are refreshed first, so the new server and any commands checked meanwhile use the
    // current settings.
    updateSets();
    front.stopThread();
    // With the front off, the server stays stopped and nothing is filled.
    if (settings.on)
        front.startThread();
}

// Arming a partition arms its zones: its right to take commands follows
// the zones the panel puts in it now, not those it held at the last fill.
void OpcUaGlue::panelConfigChanged()
{
    updateSets();
    commandScopeChanged();
}

void OpcUaGlue::commandScopeChanged()
{
    // While the front is off no scope is sent; the next fill sends a fresh one anyway.
    if (settings.on)
        emit front.setCommandScope(commandScope());
}

OpcUaCommandScope OpcUaGlue::commandScope() const
{
    using Verdict = OpcUaCommandScope::Verdict;
    // Readiness is read once, so all verdicts in one scope agree on it.
    const bool ready = panel.takesCommands();
    const auto verdict = [ready](bool controlled, bool inRange) {
        // Settings come first: a number kept from control is Denied even while the link is down or
        // the number is out of range. A controlled zone with the link down gives Unavailable, and
        // with the link up but a number the panel lacks gives OutOfRange.
        if (!controlled)
            return Verdict::Denied;
        if (!ready)
            return Verdict::Unavailable;
        return inRange ? Verdict::Taken : Verdict::OutOfRange;
    };
    OpcUaCommandScope scope;
    // Only numbers 1 up to each count are set; 0 and anything above stay Unavailable in the scope.
    for (quint16 nSh = 1; nSh <= ConfigC2000PP::zoneCount; ++nSh)
        scope.setZone(nSh, verdict(sets.zoneControlled(nSh), panel.takesZoneCommand(nSh)));
    for (quint8 nPart = 1; nPart <= ConfigC2000PP::partCount; ++nPart)
        scope.setPart(nPart, verdict(sets.partControlled(nPart), panel.takesPartCommand(nPart)));
    // An int counter ends the loop even if relayCount is 255, where a quint8 would wrap to 0 and
    // never pass it; for relays, being shown is what grants control.
    for (int nRl = 1; nRl <= ConfigC2000PP::relayCount; ++nRl)
        scope.setRelay(quint8(nRl),
                       verdict(sets.relayShown(quint8(nRl)), panel.takesRelayCommand(quint8(nRl))));
    return scope;
}

void OpcUaGlue::updateSets()
{
    sets.update(settings.hiddenZones, settings.noControlZones, settings.hiddenRelays, config);
}

void OpcUaGlue::fill()
{
    // Port and logins go out before start, so the server opens with them.
    emit front.setPort(ushort(quint16(settings.port)));
    emit front.setAnonymousLoginAllowed(settings.anonymousAllowed);
    if (!settings.user.isEmpty())
        emit front.addUser(settings.user, settings.password);
    // Sets are refreshed before the objects are made, and the scope is sent after them and before
    // start, so calls are judged against a real scope from the first client on rather than against
    // the all-Unavailable default.
    updateSets();
    fillZones();
    fillPartitions();
    fillRelays();
    emit front.setCommandScope(commandScope());
    emit front.start();
}

// A zone's reading is its ADC value when it has one, else its counter; a
// zone with neither shows none rather than a made-up 0.
void OpcUaGlue::fillZones()
{
    for (quint16 nSh : config.shList) {
        if (!sets.zoneShown(nSh))
            continue;
        // Descriptions are indexed from 0 for number 1; value() returns a default string instead
        // of reading past a short list.
        emit front.sensorInit(nSh, uchar(config.getShType(nSh)), state.shState(nSh),
                              config.shDescriptions.value(nSh - 1));
        // The ADC reading wins when a zone has both.
        if (state.hasShAdc(nSh))
            emit front.setSensorADC(nSh,
                                    AdcConversion::convertShAdc(nSh, state.shAdc(nSh), &config));
        else if (state.hasShCounter(nSh))
            emit front.setSensorCounter(nSh, state.shCounter(nSh));
    }
}

void OpcUaGlue::fillPartitions()
{
    for (quint8 nPart : config.partList)
        if (sets.partShown(nPart))
            emit front.partInit(nPart, state.partState(nPart),
                                config.partDescriptions.value(nPart - 1));
}

void OpcUaGlue::fillRelays()
{
    for (quint8 nRl : config.rlList)
        if (sets.relayShown(nRl))
            emit front.relayInit(nRl, state.rlState(nRl) ? 1 : 0,
                                 config.rlDescriptions.value(nRl - 1));
}

void OpcUaGlue::descriptionsChanged()
{
    // With the front off there is no server to update.
    if (!settings.on)
        return;
    for (quint16 nSh : config.shList)
        if (sets.zoneShown(nSh))
            emit front.setSensorDescription(nSh, config.shDescriptions.value(nSh - 1));
    for (quint8 nRl : config.rlList)
        if (sets.relayShown(nRl))
            emit front.setRelayDescription(nRl, config.rlDescriptions.value(nRl - 1));
    for (quint8 nPart : config.partList)
        if (sets.partShown(nPart))
            emit front.setPartDescription(nPart, config.partDescriptions.value(nPart - 1));
}

// The objects were made for the sets of the last fill; a partition may hold
// a hidden zone since, and must not tell its state.
void OpcUaGlue::zoneState(quint16 nSh, quint8 state)
{
    if (sets.zoneShown(nSh))
        emit front.setSensorState(nSh, state);
}

void OpcUaGlue::partState(quint8 nPart, quint8 state)
{
    if (sets.partShown(nPart))
        emit front.setPartState(nPart, state);
}

void OpcUaGlue::relayState(quint8 nRl, bool on)
{
    if (sets.relayShown(nRl))
        emit front.setRelayState(nRl, on ? 1 : 0);
}

void OpcUaGlue::adcValue(quint16 nSh, double value)
{
    if (sets.zoneShown(nSh))
        emit front.setSensorADC(nSh, value);
}

void OpcUaGlue::counterValue(quint16 nSh, quint64 counter)
{
    if (sets.zoneShown(nSh))
        emit front.setSensorCounter(nSh, counter);
}

void OpcUaGlue::controlZone(ushort nSh, uchar code)
{
    // The number comes from a server object, so range and control are checked again here; a zone
    // outside 1..zoneCount or without control is dropped without a reply.
    if (nSh >= 1 && nSh <= ConfigC2000PP::zoneCount && sets.zoneControlled(nSh))
        emit zoneCommand(nSh, code);
}

void OpcUaGlue::controlPart(uchar nPart, uchar code)
{
    if (nPart >= 1 && nPart <= ConfigC2000PP::partCount && sets.partControlled(nPart))
        emit partCommand(nPart, code);
}

void OpcUaGlue::controlRelay(uchar nRl, bool on)
{
    if (nRl >= 1 && sets.relayShown(nRl))
        emit relayCommand(nRl, on);
}

void OpcUaGlue::setRunning(bool value)
{
    // Stored before the signal, so a slot that calls isRunning sees the new value.
    running = value;
    emit runningChanged(value);
}

void OpcUaGlue::serverLog(QUaLogLevel level, const QByteArray &message)
{
    const QString line = OpcUaLogLines::serverLine(level, message, QTime::currentTime());
    // Warnings and errors go out as alertLine, every other level as logLine.
    if (OpcUaLogLines::isAlert(level))
        emit alertLine(line);
    else
        emit logLine(line);
}

void OpcUaGlue::clientLine(bool connected, const QString &address, ushort port,
                           const QString &applicationName)
{
    emit logLine(
        OpcUaLogLines::clientLine(connected, address, port, applicationName, QTime::currentTime()));
}
