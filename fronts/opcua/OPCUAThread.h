#pragma once

#include "fronts/opcua/OpcUaCommandScope.h"
#include "fronts/opcua/QUaLog.h"
#include "fronts/opcua/ua/UaNode.h"

#include <QMap>
#include <QObject>

#include <open62541/types.h>

class Clock;
class OrvikRelay;
class OrvikSensor;
class UaObject;
class UaServer;

// The OPC UA server and its address space, living in the server's own
// thread: folders "Parts", "Sensors" and "Relays" with an object per
// partition, zone and relay. It applies the updates that reach it and turns
// the method calls of clients into command signals with the object's number.
// A call whose command the program would not carry to the panel (as the
// last command scope says) is answered with a bad status and goes no
// further, so that no client is told a refused command was taken.
class OPCUAThread : public QObject {
    Q_OBJECT
public:
    explicit OPCUAThread(Clock &clock, QObject *parent = nullptr);
    ~OPCUAThread() override;

public slots:
    void init();
    void start();
    void setPort(ushort port);
    void setAnonymousLoginAllowed(bool allowed);
    void addUser(const QString &userName, const QString &userKey);
    void sensorInit(ushort nSh, uchar typeSh, uchar state, const QString &description);
    void setSensorState(ushort nSh, uchar state);
    void setSensorDescription(ushort nSh, const QString &description);
    void partInit(uchar nPart, uchar state, const QString &description);
    void setPartState(uchar nPart, uchar state);
    void setPartDescription(uchar nPart, const QString &description);
    void setSensorADC(ushort nSh, double value);
    void setSensorCounter(ushort nSh, qulonglong value);
    void relayInit(uchar nRl, uchar state, const QString &description);
    void setRelayState(uchar nRl, uchar state);
    void setRelayDescription(uchar nRl, const QString &description);
    void setCommandScope(const OpcUaCommandScope &scope);

signals:
    void initOk();
    void logMessage(QUaLogLevel level, const QByteArray &message);
    void clientConnected(const QString &address, ushort port, const QString &applicationName);
    void clientDisconnected(const QString &address, ushort port, const QString &applicationName);
    void isRunningChanged(bool running);
    void sensorControlOn(ushort nSh);
    void sensorControlOff(ushort nSh);
    void sensorArm(ushort nSh);
    void sensorDisarm(ushort nSh);
    void partControlOn(uchar nPart);
    void partControlOff(uchar nPart);
    void partArm(uchar nPart);
    void partDisarm(uchar nPart);
    void turnOn(uchar nRl);
    void turnOff(uchar nRl);

private:
    void registerTypes();
    void addFolders();
    void forwardServerSignals();
    UA_StatusCode commandStatus(const UaObject &object) const;
    OpcUaCommandScope::Verdict verdictOf(const UaObject &object) const;
    OrvikSensor *addZoneObject(uchar typeSh, const QString &browseName);
    // Each of the object's commands as the command signal of that kind,
    // with the object's number.
    template <typename Number>
    void forwardCommands(OrvikSensor *object, void (OPCUAThread::*arm)(Number),
                         void (OPCUAThread::*disarm)(Number),
                         void (OPCUAThread::*controlOn)(Number),
                         void (OPCUAThread::*controlOff)(Number));

    Clock &clock;
    UaServer *server = nullptr;
    UaNode partsFolder;
    UaNode sensorsFolder;
    UaNode relaysFolder;
    QMap<quint16, OrvikSensor *> zones;
    QMap<quint8, OrvikSensor *> partitions;
    QMap<quint8, OrvikRelay *> relays;
    OpcUaCommandScope commandScope;
};
