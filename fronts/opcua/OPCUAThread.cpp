/*
 * Runs the OPC UA server for the program. init builds the server, its object types and three top
 * folders, and only then reports initOk; after that the init slots create one object per zone,
 * partition and relay and keep each in a map keyed by number. The update slots find objects
 * through those maps and quietly drop numbers that were never created. Client method calls come
 * back as object signals, which forwardCommands and relayInit turn into this class's command
 * signals carrying the object's number. The server's call gate asks verdictOf, which reads the
 * last scope given to setCommandScope.
 */
#include "fronts/opcua/OPCUAThread.h"

#include "core/AppGlobals.h"
#include "fronts/opcua/OrvikRelay.h"
#include "fronts/opcua/OrvikSensor.h"
#include "fronts/opcua/OrvikSensorADC.h"
#include "fronts/opcua/OrvikSensorCounter.h"
#include "fronts/opcua/ua/UaServer.h"

#include <algorithm>
#include <iterator>

namespace {

// Zone types of the panel that measure or count.
constexpr uchar adcZoneTypes[] = {6, 8};
constexpr uchar counterZoneType = 7;

// Pads the number with leading zeros to at least the given digits: numbered("Sensor", 7, 3) gives
// "Sensor007", while 1234 with 3 digits gives "Sensor1234", since the width is only a minimum.
QString numbered(const char *prefix, int number, int digits)
{
    return QLatin1String(prefix) + QStringLiteral("%1").arg(number, digits, 10, QLatin1Char('0'));
}

// Unavailable, and any value outside the enum, falls through to BADRESOURCEUNAVAILABLE.
UA_StatusCode statusOf(OpcUaCommandScope::Verdict verdict)
{
    switch (verdict) {
    case OpcUaCommandScope::Verdict::Taken:
        return UA_STATUSCODE_GOOD;
    case OpcUaCommandScope::Verdict::Denied:
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    case OpcUaCommandScope::Verdict::OutOfRange:
        return UA_STATUSCODE_BADOUTOFRANGE;
    case OpcUaCommandScope::Verdict::Unavailable:
        break;
    }
    return UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
}

} // namespace

OPCUAThread::OPCUAThread(Clock &clock, QObject *parent) : QObject(parent), clock(clock) {}

OPCUAThread::~OPCUAThread()
{
    // Deleted here rather than with the children, so that its last reports
    // (the stop, the clients that were cut off) still leave through this
    // object's signals.
    delete server;
}

void OPCUAThread::init()
{
    // A second init leaves the existing server alone and emits no second initOk.
    if (server != nullptr)
        return;
    server = new UaServer(clock, this);
    server->setApplicationName(QString::fromLatin1(AppGlobals::applicationName));
    server->setProductName(QString::fromLatin1(AppGlobals::applicationName));
    server->setManufacturerName(QString::fromLatin1(AppGlobals::applicationName));
    server->setSoftwareVersion(QString::fromLatin1(AppGlobals::applicationVersion));
    server->setProductUri(QString::fromLatin1(AppGlobals::organisationDomain));
    server->setApplicationUri(
        QStringLiteral("http://%1/opcua").arg(QLatin1String(AppGlobals::organisationDomain)));
    // Types are registered before any instance can be added, and the folders exist before the init
    // slots place objects in them; initOk goes out last, so whoever fills the server on that
    // signal finds all of this ready.
    registerTypes();
    addFolders();
    forwardServerSignals();
    // The lambda goes through commandStatus, which reads commandScope each time it runs, so a
    // later setCommandScope takes effect without setting the gate again.
    server->setCallGate([this](const UaObject &object) { return commandStatus(object); });
    emit initOk();
}

void OPCUAThread::registerTypes()
{
    server->registerType<OrvikSensor>();
    server->registerType<OrvikSensorADC>();
    server->registerType<OrvikSensorCounter>();
    server->registerType<OrvikRelay>();
}

void OPCUAThread::addFolders()
{
    partsFolder = server->addFolder(server->objectsFolder(), QStringLiteral("Parts"));
    partsFolder.setDisplayName(QStringLiteral("Разделы"));
    sensorsFolder = server->addFolder(server->objectsFolder(), QStringLiteral("Sensors"));
    sensorsFolder.setDisplayName(QStringLiteral("Зоны"));
    relaysFolder = server->addFolder(server->objectsFolder(), QStringLiteral("Relays"));
    relaysFolder.setDisplayName(QStringLiteral("Реле"));
}

void OPCUAThread::forwardServerSignals()
{
    connect(server, &UaServer::isRunningChanged, this, &OPCUAThread::isRunningChanged);
    // QUaLog is split into its level and message, because this object's logMessage signal carries
    // them as two arguments.
    connect(server, &UaServer::logMessage, this,
            [this](const QUaLog &log) { emit logMessage(log.level, log.message); });
    connect(server, &UaServer::clientConnected, this, &OPCUAThread::clientConnected);
    connect(server, &UaServer::clientDisconnected, this, &OPCUAThread::clientDisconnected);
}

UA_StatusCode OPCUAThread::commandStatus(const UaObject &object) const
{
    return statusOf(verdictOf(object));
}

OpcUaCommandScope::Verdict OPCUAThread::verdictOf(const UaObject &object) const
{
    // Relays are judged by number alone, cut to 8 bits to match the uchar it was set from in
    // relayInit.
    if (const auto *relay = qobject_cast<const OrvikRelay *>(&object))
        return commandScope.relay(quint8(relay->number()));
    const auto *sensor = qobject_cast<const OrvikSensor *>(&object);
    if (sensor == nullptr)
        return OpcUaCommandScope::Verdict::Unavailable;
    // Zones and partitions share the OrvikSensor class and may share a number, so pointer identity
    // in each map decides which one this is: with zone 3 and partition 3 both present,
    // zones.value(3) is the zone object, so the partition object fails here and is matched against
    // partitions below.
    if (zones.value(sensor->number()) == sensor)
        return commandScope.zone(sensor->number());
    if (partitions.value(quint8(sensor->number())) == sensor)
        return commandScope.part(quint8(sensor->number()));
    // An object found in neither map is answered as unavailable.
    return OpcUaCommandScope::Verdict::Unavailable;
}

void OPCUAThread::setCommandScope(const OpcUaCommandScope &scope)
{
    commandScope = scope;
}

void OPCUAThread::start()
{
    // Before init this and the other setters do nothing; early calls are not queued.
    if (server != nullptr)
        server->start();
}

void OPCUAThread::setPort(ushort port)
{
    if (server != nullptr)
        server->setPort(port);
}

void OPCUAThread::setAnonymousLoginAllowed(bool allowed)
{
    if (server != nullptr)
        server->setAnonymousLoginAllowed(allowed);
}

void OPCUAThread::addUser(const QString &userName, const QString &userKey)
{
    // An empty user name adds no login.
    if (server != nullptr && !userName.isEmpty())
        server->addUser(userName, userKey);
}

void OPCUAThread::sensorInit(ushort nSh, uchar typeSh, uchar state, const QString &description)
{
    // The first init of a number wins; a repeated init, even with another type or description,
    // changes nothing, and later changes must come through the set slots.
    if (server == nullptr || zones.contains(nSh))
        return;
    OrvikSensor *object = addZoneObject(typeSh, numbered("Sensor", nSh, 3));
    // If the server makes no instance, nothing is stored, so every later update and command for
    // this number is ignored.
    if (object == nullptr)
        return;
    object->setNumber(nSh);
    object->setState(state);
    object->description().setValue(description);
    // The object is stored before its commands are wired, and verdictOf needs this entry to
    // recognise it as a zone.
    zones.insert(nSh, object);
    forwardCommands<ushort>(object, &OPCUAThread::sensorArm, &OPCUAThread::sensorDisarm,
                            &OPCUAThread::sensorControlOn, &OPCUAThread::sensorControlOff);
}

OrvikSensor *OPCUAThread::addZoneObject(uchar typeSh, const QString &browseName)
{
    // Picks the subclass by zone type: 6 or 8 gives an ADC object, 7 a counter object, any other
    // type a plain sensor; that choice later decides whether setSensorADC or setSensorCounter can
    // reach the zone.
    if (std::find(std::begin(adcZoneTypes), std::end(adcZoneTypes), typeSh) !=
        std::end(adcZoneTypes))
        return server->addInstance<OrvikSensorADC>(sensorsFolder, browseName);
    if (typeSh == counterZoneType)
        return server->addInstance<OrvikSensorCounter>(sensorsFolder, browseName);
    return server->addInstance<OrvikSensor>(sensorsFolder, browseName);
}

void OPCUAThread::partInit(uchar nPart, uchar state, const QString &description)
{
    if (server == nullptr || partitions.contains(nPart))
        return;
    // Partitions get two-digit names, so partition 5 becomes "Part05".
    OrvikSensor *object = server->addInstance<OrvikSensor>(partsFolder, numbered("Part", nPart, 2));
    if (object == nullptr)
        return;
    object->setNumber(nPart);
    object->setState(state);
    object->description().setValue(description);
    partitions.insert(nPart, object);
    forwardCommands<uchar>(object, &OPCUAThread::partArm, &OPCUAThread::partDisarm,
                           &OPCUAThread::partControlOn, &OPCUAThread::partControlOff);
}

void OPCUAThread::relayInit(uchar nRl, uchar state, const QString &description)
{
    if (server == nullptr || relays.contains(nRl))
        return;
    OrvikRelay *object = server->addInstance<OrvikRelay>(relaysFolder, numbered("Relay", nRl, 3));
    if (object == nullptr)
        return;
    object->setNumber(nRl);
    // Any non-zero state is shown as on.
    object->state().setValue(state != 0);
    object->description().setValue(description);
    relays.insert(nRl, object);
    // The lambdas read the number when the signal fires; it was set from a uchar just above, so
    // the cast loses nothing.
    connect(object, &OrvikRelay::signalTurnOn, this,
            [this, object] { emit turnOn(static_cast<uchar>(object->number())); });
    connect(object, &OrvikRelay::signalTurnOff, this,
            [this, object] { emit turnOff(static_cast<uchar>(object->number())); });
}

template <typename Number>
void OPCUAThread::forwardCommands(OrvikSensor *object, void (OPCUAThread::*arm)(Number),
                                  void (OPCUAThread::*disarm)(Number),
                                  void (OPCUAThread::*controlOn)(Number),
                                  void (OPCUAThread::*controlOff)(Number))
{
    // forward turns a pointer to one of this class's command signals into a slot that emits it
    // with the object's number, read when the client's call arrives and cast to the signal's
    // number type.
    const auto forward = [this, object](void (OPCUAThread::*command)(Number)) {
        return [this, object, command] { (this->*command)(static_cast<Number>(object->number())); };
    };
    // Only the signal pointers passed in differ, which lets zones with ushort numbers and
    // partitions with uchar numbers share this wiring.
    connect(object, &OrvikSensor::signalArm, this, forward(arm));
    connect(object, &OrvikSensor::signalDisarm, this, forward(disarm));
    connect(object, &OrvikSensor::signalControlOn, this, forward(controlOn));
    connect(object, &OrvikSensor::signalControlOff, this, forward(controlOff));
}

void OPCUAThread::setSensorState(ushort nSh, uchar state)
{
    // QMap::value yields nullptr for an unknown number, so updates for objects never created are
    // dropped.
    if (OrvikSensor *object = zones.value(nSh))
        object->setState(state);
}

void OPCUAThread::setSensorDescription(ushort nSh, const QString &description)
{
    if (OrvikSensor *object = zones.value(nSh))
        object->description().setValue(description);
}

void OPCUAThread::setPartState(uchar nPart, uchar state)
{
    if (OrvikSensor *object = partitions.value(nPart))
        object->setState(state);
}

void OPCUAThread::setPartDescription(uchar nPart, const QString &description)
{
    if (OrvikSensor *object = partitions.value(nPart))
        object->description().setValue(description);
}

void OPCUAThread::setSensorADC(ushort nSh, double value)
{
    // qobject_cast gives nullptr both for a missing zone and for a zone created as another
    // subclass, so an ADC value for a counter or plain zone is dropped.
    if (auto *object = qobject_cast<OrvikSensorADC *>(zones.value(nSh)))
        object->adc().setValue(value);
}

void OPCUAThread::setSensorCounter(ushort nSh, qulonglong value)
{
    if (auto *object = qobject_cast<OrvikSensorCounter *>(zones.value(nSh)))
        object->counter().setValue(QVariant::fromValue(value), QMetaType::ULongLong);
}

void OPCUAThread::setRelayState(uchar nRl, uchar state)
{
    if (OrvikRelay *object = relays.value(nRl))
        object->state().setValue(state != 0);
}

void OPCUAThread::setRelayDescription(uchar nRl, const QString &description)
{
    if (OrvikRelay *object = relays.value(nRl))
        object->description().setValue(description);
}
