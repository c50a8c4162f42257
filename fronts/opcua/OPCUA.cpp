/*
 * Owns the thread the OPC UA server runs in and relays signals both ways between the program and
 * the OPCUAThread worker there. startThread creates the thread and worker, ties the worker's init
 * to the thread's start and its deletion to the thread's end, and records every relayed connection
 * in links. stopThread asks the event loop to quit and waits for a bounded time. A thread that
 * does not end in that time goes to giveUp, which cuts the links and lets the thread delete itself
 * when it finishes.
 */
#include "fronts/opcua/OPCUA.h"

#include "fronts/opcua/OPCUAThread.h"

#include <QThread>

OPCUA::OPCUA(Clock &clock, QObject *parent) : QObject(parent), clock(clock)
{
    // Queued connections copy their arguments, so these types must be registered by name before
    // any signal carrying them crosses threads.
    qRegisterMetaType<QUaLog>("QUaLog");
    qRegisterMetaType<QUaLogLevel>("QUaLogLevel");
    qRegisterMetaType<OpcUaCommandScope>("OpcUaCommandScope");
}

OPCUA::~OPCUA()
{
    stopThread();
}

template <typename Sender, typename Signal, typename Receiver, typename Slot>
void OPCUA::link(Sender *sender, Signal signal, Receiver *receiver, Slot slot)
{
    // Recorded so that giveUp can disconnect exactly these. The started and finished connections
    // made in startThread are not recorded.
    links.append(connect(sender, signal, receiver, slot, Qt::QueuedConnection));
}

void OPCUA::startThread()
{
    stopThread();
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("OPCUA"));
    // The worker gets no parent, since an object with a parent cannot be moved to another thread;
    // the thread's finished signal deletes it instead.
    auto *worker = new OPCUAThread(clock);
    worker->moveToThread(thread);
    // Connected after the move, so init runs in the new thread once its event loop starts.
    connect(thread, &QThread::started, worker, &OPCUAThread::init);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);

    link(worker, &OPCUAThread::initOk, this, &OPCUA::initOk);
    link(worker, &OPCUAThread::logMessage, this, &OPCUA::logMessage);
    link(worker, &OPCUAThread::clientConnected, this, &OPCUA::clientConnected);
    link(worker, &OPCUAThread::clientDisconnected, this, &OPCUA::clientDisconnected);
    link(worker, &OPCUAThread::isRunningChanged, this, &OPCUA::isRunningChanged);
    link(worker, &OPCUAThread::sensorControlOn, this, &OPCUA::sensorControlOn);
    link(worker, &OPCUAThread::sensorControlOff, this, &OPCUA::sensorControlOff);
    link(worker, &OPCUAThread::sensorArm, this, &OPCUA::sensorArm);
    link(worker, &OPCUAThread::sensorDisarm, this, &OPCUA::sensorDisarm);
    link(worker, &OPCUAThread::partControlOn, this, &OPCUA::partControlOn);
    link(worker, &OPCUAThread::partControlOff, this, &OPCUA::partControlOff);
    link(worker, &OPCUAThread::partArm, this, &OPCUA::partArm);
    link(worker, &OPCUAThread::partDisarm, this, &OPCUA::partDisarm);
    link(worker, &OPCUAThread::turnOn, this, &OPCUA::turnOn);
    link(worker, &OPCUAThread::turnOff, this, &OPCUA::turnOff);

    link(this, &OPCUA::start, worker, &OPCUAThread::start);
    link(this, &OPCUA::setPort, worker, &OPCUAThread::setPort);
    link(this, &OPCUA::setAnonymousLoginAllowed, worker, &OPCUAThread::setAnonymousLoginAllowed);
    link(this, &OPCUA::addUser, worker, &OPCUAThread::addUser);
    link(this, &OPCUA::sensorInit, worker, &OPCUAThread::sensorInit);
    link(this, &OPCUA::setSensorState, worker, &OPCUAThread::setSensorState);
    link(this, &OPCUA::setSensorDescription, worker, &OPCUAThread::setSensorDescription);
    link(this, &OPCUA::setSensorADC, worker, &OPCUAThread::setSensorADC);
    link(this, &OPCUA::setSensorCounter, worker, &OPCUAThread::setSensorCounter);
    link(this, &OPCUA::partInit, worker, &OPCUAThread::partInit);
    link(this, &OPCUA::setPartState, worker, &OPCUAThread::setPartState);
    link(this, &OPCUA::setPartDescription, worker, &OPCUAThread::setPartDescription);
    link(this, &OPCUA::relayInit, worker, &OPCUAThread::relayInit);
    link(this, &OPCUA::setRelayState, worker, &OPCUAThread::setRelayState);
    link(this, &OPCUA::setRelayDescription, worker, &OPCUAThread::setRelayDescription);
    link(this, &OPCUA::setCommandScope, worker, &OPCUAThread::setCommandScope);

    thread->start();
}

void OPCUA::stopThread()
{
    if (thread == nullptr)
        return;
    // The worker goes with the end of the thread's event loop, and the server
    // with it, which closes the port before the wait returns. A thread is
    // never terminated: one stopped in the middle of the stack would leave
    // its locks and the port behind.
    thread->quit();
    if (thread->wait(stopTimeoutMs))
        thread->deleteLater();
    else
        giveUp();
    // Cleared in both branches, so a later startThread or the destructor never touches the old
    // thread.
    thread = nullptr;
    links.clear();
}

void OPCUA::giveUp()
{
    qCritical("[OPCUA::stopThread] Поток сервера OPC UA не завершился за %lu мс", stopTimeoutMs);
    // Cut off from the program, it may end whenever it can and deletes
    // itself then.
    for (const QMetaObject::Connection &connection : qAsConst(links))
        disconnect(connection);
    // Detached so that destroying this object does not delete a thread that is still running.
    thread->setParent(nullptr);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // If the thread finished between the timed-out wait and the connection above, finished has
    // already fired and would never delete it.
    if (thread->isFinished())
        thread->deleteLater();
}
