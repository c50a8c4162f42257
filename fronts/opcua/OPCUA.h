#pragma once

#include "fronts/opcua/OpcUaCommandScope.h"
#include "fronts/opcua/QUaLog.h"

#include <QMetaObject>
#include <QObject>
#include <QVector>

class Clock;
class QThread;

// The OPC UA front as the rest of the program sees it: signals only. The
// server runs in a thread of its own, which startThread makes anew (with a
// new, empty address space) and stopThread ends; every signal crosses
// between the threads queued, so neither side ever waits for the other.
class OPCUA : public QObject {
    Q_OBJECT
public:
    // How long a stop waits for the server thread to end before giving it up.
    static constexpr unsigned long stopTimeoutMs = 5000;

    // The server keeps time by clock, from its own thread: clock must
    // make timers for any thread.
    explicit OPCUA(Clock &clock, QObject *parent = nullptr);
    ~OPCUA() override;

    // Stops a running front first. The new thread answers with initOk when
    // its address space is ready to be filled.
    void startThread();
    // Returns once the server has closed its port; safe when stopped.
    void stopThread();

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

    void start();
    void setPort(ushort port);
    void setAnonymousLoginAllowed(bool allowed);
    void addUser(const QString &userName, const QString &userKey);
    void sensorInit(ushort nSh, uchar typeSh, uchar state, const QString &description);
    void setSensorState(ushort nSh, uchar state);
    void setSensorDescription(ushort nSh, const QString &description);
    void setSensorADC(ushort nSh, double value);
    void setSensorCounter(ushort nSh, qulonglong value);
    void partInit(uchar nPart, uchar state, const QString &description);
    void setPartState(uchar nPart, uchar state);
    void setPartDescription(uchar nPart, const QString &description);
    void relayInit(uchar nRl, uchar state, const QString &description);
    void setRelayState(uchar nRl, uchar state);
    void setRelayDescription(uchar nRl, const QString &description);
    // How the server answers the commands of clients from now on.
    void setCommandScope(const OpcUaCommandScope &scope);

private:
    template <typename Sender, typename Signal, typename Receiver, typename Slot>
    void link(Sender *sender, Signal signal, Receiver *receiver, Slot slot);
    void giveUp();

    Clock &clock;
    QThread *thread = nullptr;
    // Every connection between this object and the thread's worker.
    QVector<QMetaObject::Connection> links;
};
