#pragma once

#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QModbusDataUnit>
#include <QModbusDevice>
#include <QObject>
#include <QSet>
#include <QVector>

#include <functional>

class Clock;
class ClockTimer;
class QModbusReply;

// The panel's C2000PP interface as seen over Modbus: identification, the
// request scheduler with its command and read queues, states, readings,
// events and the clock. The panel answers one request at a time, so exactly
// one request is in flight and the next one is chosen only when the reply to
// the previous one has been handled. Worker thread only.
//
// All time is read and waited on the clock handed in. The internals are
// protected so that tests can drive the ticks and inspect the queues through
// a subclass.
class C2000PP : public QObject {
    Q_OBJECT
public:
    explicit C2000PP(Clock &clock, QObject *parent = nullptr);

    // A queued command: zone, partition or relay number with its code (for a
    // relay 1 on, 0 off).
    struct Command {
        quint16 number = 0;
        quint8 code = 0;
        bool operator==(const Command &other) const
        {
            return number == other.number && code == other.code;
        }
    };
    // `count` zones or relays from `first` on.
    struct Run {
        quint16 first = 0;
        quint16 count = 0;
        bool operator==(const Run &other) const
        {
            return first == other.first && count == other.count;
        }
    };

    ConfigC2000PP config;
    // The link counts as up exactly while this is ConnectedState.
    QModbusDevice::State deviceState = QModbusDevice::UnconnectedState;

    // For fronts that must answer a command at once: takesCommands tells
    // whether the link is up, the panel identified and its counts read; the
    // others whether the command operations below would queue a command for
    // that number now (the configuration and those counts allow it).
    // commandScopeChanged tells when any of it may have changed.
    bool takesCommands() const;
    bool takesZoneCommand(quint16 nSh) const;
    bool takesPartCommand(quint8 nPart) const;
    bool takesRelayCommand(quint8 nRl) const;

    // From now on an event is acknowledged only once eventStored() says its
    // record is kept; meanwhile the link goes on with everything but the
    // next event.
    void holdAcknowledgements(bool hold);
    // The time the link keeps, for those who measure waits in it.
    Clock &linkClock() const { return clock; }

public slots:
    void stateChanged(QModbusDevice::State state);
    void extErrorOccurred(QModbusDevice::Error errCode, QString strErr);
    void readyRead();
    void readyWrite();

    void controlSh(ushort nSh, uchar code);
    void controlPart(uchar nPart, uchar code);
    void controlRelay(uchar nRl, bool on);
    void readConfiguration(bool start);
    void applyConfiguration();

    // The record of the event whose acknowledgement is held is on the disk:
    // the acknowledgement goes out next.
    void eventStored();
    // It could not be kept: the event stays unacknowledged in the panel and
    // is read again, no sooner than heldRereadPauseMs of link time from now;
    // meanwhile the link polls and serves commands.
    void eventNotStored();

signals:
    void sendReadRequest(QModbusDataUnit modbusDataUnit);
    void sendWriteRequest(QModbusDataUnit modbusDataUnit);
    void versionChanged(ushort ver);
    void satisticsRxTxOneSec(ushort t, ushort r);
    void satisticsRxTxOneMin(ushort t, ushort r);
    void satisticsModbusState(bool enable);
    void satisticsModbusEroor(QString err);
    void configReading(signed char percent);
    void signalNewConfigC2000PP();
    void commandScopeChanged();
    void eventReceived(EventC2000PP event);
    // While acknowledgements are held: the event reported last is in front
    // again, in the same link or first after a reconnect (not reported
    // again); its acknowledgement waits for eventStored() as well.
    void eventReadAgain();
    void shStateChanged(ushort nSh, uchar state);
    void rlStateChanged(uchar nRl, bool state);
    void shOneADC(ushort nSh, short adc);
    void shMultiADC(QMap<quint16, qint16> adc);
    void shOneCounter(ushort nSh, qulonglong counter);
    // Kept for the consumers that connect to it; the panel reports no relay
    // fault this interface could pass on.
    void errorRele(bool err);

protected:
    Clock &clock;

    // What the scheduler sends before anything else.
    enum class OneShot { None, Acknowledge, ReadAdcResult, ReadCounterResult };
    // The segment of the cyclic poll, named by the zone type it serves.
    enum class PollKind : quint8 { Off = 0, Adc6 = 6, Counter7 = 7, Adc8 = 8 };

    // A code of codeQueue that is no register of its own: read the clock.
    static constexpr quint16 codeReadClock = 46166;
    static constexpr quint16 deviceType = 36;
    // From this firmware on the panel says whether it takes a clock write,
    // and the configuration decides how ADC values are read.
    static constexpr quint16 firstClockFirmware = 200;
    // Fillers are not queued behind more codes than this.
    static constexpr int maxQueuedCodesForFillers = 4;
    // State and event codes the link acts on itself.
    static constexpr quint8 zoneLinkLost = 187;
    static constexpr quint8 zoneLinkRestored = 188;
    static constexpr quint8 deviceRestart = 203;
    static constexpr quint8 deviceLinkLost = 250;
    static constexpr quint8 deviceLinkRestored = 251;
    static constexpr quint8 deviceReplaced = 252;
    // However busy the queues, the unread count is read at least this often
    // of link time, so that a new event is read within a second even at
    // 9600 baud.
    static constexpr qint64 countReadPeriodMs = 750;
    // A record that keeps reading wrong is retried this long of link time
    // before it is taken as it reads.
    static constexpr qint64 unusableRecordBoundMs = 60000;
    // While an acknowledgement waits for the disk, the link waits this long
    // for it before its next request, so that after a quick sync the
    // acknowledgement follows the record read at once.
    static constexpr int heldAckGraceMs = 10;
    // An event whose record could not be kept is read again no faster than
    // this, so that a refusing disk costs the link two reads a second.
    static constexpr qint64 heldRereadPauseMs = 500;

    // The time since the one-zone request was accepted; virtual so that
    // tests can give the panel its time without stepping the link's clock.
    virtual qint64 oneZoneElapsed() const;
    ClockTimer *makeTimer(int ms, Qt::TimerType type, bool singleShot);
    void identifyTimeout();
    void ackGraceTimeout();

    // The periodic work of the three timers.
    void secondTick();
    void minuteTick();
    void hourTick();

    // An event as decoded from a record, with the zone or relay it names.
    struct DecodedEvent {
        EventC2000PP event;
        quint16 zone = 0;
        quint8 relay = 0;
        bool hasZone = false;
        bool hasRelay = false;
    };
    enum class PollResult { Sent, Skipped, Idle };

    // Requests (C2000PP.cpp). Each emits one data unit and counts it.
    void send(const QModbusDataUnit &unit, bool write);
    void readHolding(quint16 address, quint16 count);
    void readCoils(quint16 address, quint16 count);
    void readDiscrete(quint16 address, quint16 count);
    void readInput(quint16 address, quint16 count);
    void writeHolding(quint16 address, quint16 value);
    void writeCoil(quint16 address, quint16 value);
    void writeClock();
    static QVector<quint16> clockRegisters(const QDateTime &dateTime);
    void abandonOneZoneReading();

    // Link, identification, timers and the configuration reading (C2000PP.cpp).
    void linkUp();
    void linkDown(QModbusDevice::State state);
    void startTimers();
    void stopTimers();
    void reset();
    void reidentify();
    void identifyNow();
    void identifyLater();
    void setVersion(quint16 ver);
    void setClockWritable(bool flag);
    void recomputeDirectAdc();
    void onIdentity(const QModbusDataUnit &unit);
    void onCounts(const QModbusDataUnit &unit);
    void countdownTick(QMap<quint16, quint8> &countdowns, bool relays);
    void onConfigPage(const QModbusDataUnit &unit);
    void finishConfigReading();
    void failConfigReading(signed char reason);

    // Scheduler, queues and the polling plan (C2000PPScheduler.cpp).
    void schedule();
    bool sendOneShot();
    bool sendCode();
    bool sendAnnouncedEvents();
    bool sendCommandOrRead();
    void readUnreadCount();
    bool awaitHeldAcknowledgement();
    bool countReadDue() const;
    bool oneZoneResultDue() const;
    PollResult pollStep();
    PollResult pollOneZone(QList<quint16> &zones, quint16 reg);
    PollResult pollDirectAdc();
    void queuePartCommand(quint8 nPart, quint8 code);
    bool expandsPart(quint8 nPart, const QSet<quint16> &zones) const;
    bool partInRange(quint8 nPart) const;
    bool isConfiguredZone(quint16 nSh) const;
    bool isConfiguredPart(quint8 nPart) const;
    bool isConfiguredRelay(quint8 nRl) const;
    int zoneDevice(quint16 nSh) const;
    bool onDevices(quint16 nSh, const QSet<int> &devices) const;
    const QList<quint16> &zonesOfDevice(int device);
    void queueZoneRead(quint16 nSh);
    void queueZoneRun(quint16 first, quint16 count);
    void queueAdcRead(quint16 nSh);
    void queueAdcRun(quint16 first, quint16 count);
    void queueRelayRead(quint8 nRl);
    void queueAllRelaysRead();
    void queueDeviceRuns(int device);
    void queueDeviceAdcRuns(int device);
    void queueAdcRunsOf(const QSet<int> &devices);
    void dropDeviceAdcReads(int device);
    void dropAdcReadsOf(const QSet<int> &devices);
    void queueDeviceZoneReads(int device);
    void queueStateReads(int device);
    void queueFillers(int n);
    void mergeAdcReads();

    // Replies, states and readings (C2000PPReplies.cpp).
    bool acceptReply(QModbusReply *reply);
    void routeReply(QModbusReply *reply, bool write);
    void routeResult(const QModbusDataUnit &unit, bool write);
    void onCoilsRead(const QModbusDataUnit &unit);
    void onDiscreteRead(const QModbusDataUnit &unit);
    void onInputRead(const QModbusDataUnit &unit);
    void onHoldingRead(const QModbusDataUnit &unit);
    void onZoneStates(const QModbusDataUnit &unit);
    void recheckZone251(quint16 nSh);
    quint8 decodeZoneRegister(quint16 value) const;
    void onAdcValues(const QModbusDataUnit &unit);
    void onAdcResult(const QModbusDataUnit &unit);
    void onCounterResult(const QModbusDataUnit &unit);
    void onHoldingWritten(const QModbusDataUnit &unit);
    void onCoilWritten(const QModbusDataUnit &unit);
    void onCommandDone(QList<Command> &queue, QMap<quint16, quint8> &fails, int number);
    void onOneZoneStarted(quint16 address, quint16 zone);
    void onReadException(int code, int address);
    void onZoneReadFailed(bool retryable);
    void onAdcReadFailed();
    void onOneZoneResultFailed(bool counter);
    void onWriteException(int code, int address);
    void retryCommand(QList<Command> &queue, QMap<quint16, quint8> &fails, int code,
                      const std::function<void(const Command &)> &requeue);
    void dropPolledZone(int address);
    bool updateZoneState(quint16 nSh, quint8 state);
    void updateRelayState(quint8 nRl, bool on);

    // Event records (C2000PPEvents.cpp).
    void onUnreadCount(const QModbusDataUnit &unit);
    void onEventRecord(const QModbusDataUnit &unit);
    bool keepRetrying(const QModbusDataUnit &unit);
    bool isUnacknowledgedEvent(quint16 number, const EventC2000PP &event) const;
    void reportEvent(quint16 number, DecodedEvent &decoded);
    void onAcknowledged();
    void awaitAcknowledgement();
    void releaseAcknowledgement();
    bool eventReadDue() const;
    DecodedEvent decodeEvent(const QModbusDataUnit &unit);
    void decodeEventTime(EventC2000PP &event, quint16 w0, quint16 w1, quint16 w2);
    void queueImpliedReads(const DecodedEvent &decoded);

    bool deviceZeroLost = false;
    quint8 relayCmdRun = 0;
    quint8 partCmdRun = 0;
    quint8 zoneCmdRun = 0;
    quint8 zoneReadRun = 0;
    quint8 relayReadRun = 0;
    quint16 relayCount = 0;
    quint16 zoneCount = 0;
    quint16 partCount = 0;
    qint16 eventRegs = 0;
    quint16 ackNumber = 0;
    qint16 unread = 0;
    qint16 storedAtLink = -1;
    OneShot oneShot = OneShot::None;
    QList<quint16> codeQueue;
    qint16 configPage = -1;
    QList<Command> relayCmds;
    QList<Command> partCmds;
    QList<Command> zoneCmds;
    QList<Run> zoneReads;
    QList<Run> relayReads;
    QList<Run> adcReads;
    QList<quint16> pollType6;
    QList<quint16> pollType7;
    QList<quint16> pollType8;
    quint8 maxRelay = 0;
    QMap<quint16, quint8> recheck251;
    QMap<quint16, quint8> zoneReadFails;
    QMap<quint16, quint8> adcReadFails;
    QMap<quint16, quint8> zoneCmdFails;
    QMap<quint16, quint8> partCmdFails;
    QMap<quint16, quint8> relayCmdFails;
    QMap<int, QList<quint16>> deviceZones;
    QMap<quint16, quint16> stateRuns;
    QMap<quint16, quint16> adcRuns;
    QList<quint16> type6Zones;
    QList<quint16> type7Zones;
    QList<quint16> type8Zones;
    quint16 pendingAdcZone = 0;
    quint16 pendingCounterZone = 0;
    quint8 oneZoneFails = 0;
    // Monotonic time at which the one-zone request was accepted; -1: none.
    qint64 oneZoneStartMs = -1;
    bool directAdc = false;
    PollKind pollKind = PollKind::Off;
    quint16 pollPos = 0;
    quint8 pollsThisSecond = 0;
    quint16 txSecond = 0;
    quint16 txMinute = 0;
    quint16 rxSecond = 0;
    quint16 rxMinute = 0;
    ClockTimer *timerSecond;
    ClockTimer *timerMinute;
    ClockTimer *timerHour;
    QMap<quint16, quint8> zoneCountdown;
    QMap<quint16, quint8> relayCountdown;
    quint8 lastHour = 0;
    // Wider than an event number so that "none" (-1) never equals 65535.
    qint32 lastEventNumber = -1;
    // The event reported last, until the panel has taken its
    // acknowledgement: its number (-1: none) and its record. A reset keeps
    // them, so that an event whose acknowledgement was lost with the link is
    // known again when the panel presents it after the reconnect.
    qint32 unackedNumber = -1;
    EventC2000PP unackedEvent;
    bool clockWritable = true;
    quint16 version = 0;
    QMap<quint16, quint8> zoneCache;
    QMap<quint8, bool> relayCache;

    // The configuration being read; it replaces `config` only when complete.
    ConfigC2000PP configScratch;
    // A failed identification waits for the next tick instead of looping.
    bool identifyPending = false;
    ClockTimer *identifyTimer;
    // The request now in flight; a reply to anything else is stale.
    bool awaitingReply = false;
    QModbusDataUnit inFlight;
    // Link time from which the unread count is due at its guaranteed place.
    qint64 countReadDueMs = 0;
    // The events announced by that count are read before anything but the
    // single requests.
    bool eventsFirst = false;
    // Link time of the first unusable read of the record in front; -1: none.
    qint64 unusableRecordSinceMs = -1;
    // The acknowledgement of the event read waits for its record to be kept;
    // the next event is not read meanwhile.
    bool ackAfterStore = false;
    bool ackHeld = false;
    // The wait for a held acknowledgement: its timer, and over.
    ClockTimer *ackGraceTimer;
    bool ackGraceOver = false;
    // Link time before which the event that could not be kept is not read
    // again.
    qint64 eventReadDueMs = 0;
};
