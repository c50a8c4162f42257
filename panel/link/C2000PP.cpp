#include "panel/link/C2000PP.h"

#include "core/AppGlobals.h"
#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "core/Paths.h"
#include "panel/link/C2000PPRegisters.h"

namespace Reg = C2000PPRegisters;

namespace {

constexpr int secondMs = 1000;
constexpr int minuteMs = 60000;
constexpr int hourMs = 3600000;
// Pace of identification retries while the periodic timers are stopped.
constexpr int identifyRetryMs = 200;
constexpr qint16 minRecordRegisters = 2;
constexpr qint16 maxRecordRegisters = 125;

} // namespace

C2000PP::C2000PP(Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), timerSecond(makeTimer(secondMs, Qt::CoarseTimer, false)),
      timerMinute(makeTimer(minuteMs, Qt::CoarseTimer, false)),
      timerHour(makeTimer(hourMs, Qt::CoarseTimer, false)),
      identifyTimer(makeTimer(identifyRetryMs, Qt::CoarseTimer, true)),
      ackGraceTimer(makeTimer(heldAckGraceMs, Qt::PreciseTimer, true))
{
    // The signals reach other threads through queued connections.
    qRegisterMetaType<EventC2000PP>();
    qRegisterMetaType<QMap<quint16, qint16>>("QMap<quint16,qint16>");
    connect(timerSecond, &ClockTimer::timeout, this, &C2000PP::secondTick);
    connect(timerMinute, &ClockTimer::timeout, this, &C2000PP::minuteTick);
    connect(timerHour, &ClockTimer::timeout, this, &C2000PP::hourTick);
    connect(identifyTimer, &ClockTimer::timeout, this, &C2000PP::identifyTimeout);
    connect(ackGraceTimer, &ClockTimer::timeout, this, &C2000PP::ackGraceTimeout);
}

ClockTimer *C2000PP::makeTimer(int ms, Qt::TimerType type, bool singleShot)
{
    ClockTimer *timer = clock.createTimer(this);
    timer->setInterval(ms);
    timer->setTimerType(type);
    timer->setSingleShot(singleShot);
    return timer;
}

qint64 C2000PP::oneZoneElapsed() const
{
    return oneZoneStartMs < 0 ? 0 : clock.monotonicMs() - oneZoneStartMs;
}

// ---- Requests ----

void C2000PP::send(const QModbusDataUnit &unit, bool write)
{
    awaitingReply = true;
    inFlight = unit;
    ++txSecond;
    ++txMinute;
    if (write)
        emit sendWriteRequest(unit);
    else
        emit sendReadRequest(unit);
}

void C2000PP::readHolding(quint16 address, quint16 count)
{
    send(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address, count), false);
}

void C2000PP::readCoils(quint16 address, quint16 count)
{
    send(QModbusDataUnit(QModbusDataUnit::Coils, address, count), false);
}

void C2000PP::readDiscrete(quint16 address, quint16 count)
{
    send(QModbusDataUnit(QModbusDataUnit::DiscreteInputs, address, count), false);
}

void C2000PP::readInput(quint16 address, quint16 count)
{
    send(QModbusDataUnit(QModbusDataUnit::InputRegisters, address, count), false);
}

void C2000PP::writeHolding(quint16 address, quint16 value)
{
    send(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address, QVector<quint16>{value}),
         true);
}

void C2000PP::writeCoil(quint16 address, quint16 value)
{
    send(QModbusDataUnit(QModbusDataUnit::Coils, address, QVector<quint16>{value}), true);
}

void C2000PP::writeClock()
{
    abandonOneZoneReading();
    send(
        QModbusDataUnit(QModbusDataUnit::HoldingRegisters, Reg::clock, clockRegisters(clock.now())),
        true);
}

QVector<quint16> C2000PP::clockRegisters(const QDateTime &dateTime)
{
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    return {quint16(time.hour() << 8 | time.minute()), quint16(time.second() << 8 | date.day()),
            quint16(date.month() << 8 | ((date.year() + 48) & 0xFF))};
}

// A one-zone reading cannot survive a clock write or an acknowledgement on
// newer firmware: the panel reuses the result registers.
void C2000PP::abandonOneZoneReading()
{
    if (version < firstClockFirmware)
        return;
    if (pendingAdcZone != 0)
        pendingAdcZone = 0;
    else
        pendingCounterZone = 0;
}

// ---- Link ----

void C2000PP::stateChanged(QModbusDevice::State state)
{
    if (state == QModbusDevice::ConnectedState && deviceState != QModbusDevice::ConnectedState)
        linkUp();
    else if ((state == QModbusDevice::UnconnectedState || state == QModbusDevice::ClosingState) &&
             deviceState == QModbusDevice::ConnectedState)
        linkDown(state);
}

void C2000PP::extErrorOccurred(QModbusDevice::Error errCode, QString strErr)
{
    Q_UNUSED(errCode)
    if (!strErr.isEmpty())
        emit satisticsModbusEroor(strErr);
}

void C2000PP::linkUp()
{
    deviceState = QModbusDevice::ConnectedState;
    // Zeroed before the first request so that the identification read is
    // counted in the first second.
    txSecond = txMinute = rxSecond = rxMinute = 0;
    awaitingReply = false;
    identifyPending = false;
    reidentify();
    startTimers();
    emit satisticsModbusState(true);
}

void C2000PP::linkDown(QModbusDevice::State state)
{
    deviceState = state;
    stopTimers();
    // The transport aborts the request in flight; whatever comes back for it
    // is stale.
    awaitingReply = false;
    identifyPending = false;
    reset();
    emit satisticsModbusState(false);
}

void C2000PP::startTimers()
{
    for (ClockTimer *timer : {timerSecond, timerMinute, timerHour}) {
        if (!timer->isActive())
            timer->start();
    }
}

void C2000PP::stopTimers()
{
    for (ClockTimer *timer : {timerHour, timerMinute, timerSecond, identifyTimer})
        timer->stop();
}

void C2000PP::reset()
{
    if (version == 0)
        return;
    deviceZeroLost = false;
    directAdc = false;
    pollPos = 0;
    if (configPage >= 0)
        failConfigReading(-1);
    unread = 0;
    storedAtLink = -1;
    oneShot = OneShot::None;
    releaseAcknowledgement();
    codeQueue.clear();
    relayCmdRun = partCmdRun = zoneCmdRun = zoneReadRun = relayReadRun = 0;
    relayCount = zoneCount = partCount = 0;
    eventRegs = 0;
    pollKind = PollKind::Off;
    pendingAdcZone = pendingCounterZone = 0;
    eventsFirst = false;
    unusableRecordSinceMs = -1;

    zoneReads.clear();
    relayReads.clear();
    adcReads.clear();
    pollType6.clear();
    pollType7.clear();
    pollType8.clear();

    recheck251.clear();
    zoneReadFails.clear();
    adcReadFails.clear();
    zoneCmdFails.clear();
    relayCmdFails.clear();
    zoneCountdown.clear();
    relayCountdown.clear();
    zoneCache.clear();
    relayCache.clear();
    // The event not yet acknowledged is kept (unackedNumber): the panel
    // presents it first again after the reconnect.
    lastEventNumber = -1;

    setVersion(0);
    setClockWritable(true);
    emit commandScopeChanged();
}

void C2000PP::reidentify()
{
    reset();
    identifyNow();
}

void C2000PP::identifyNow()
{
    identifyPending = false;
    if (deviceState == QModbusDevice::ConnectedState && version == 0 && !awaitingReply)
        readHolding(Reg::identity, Reg::identityLength);
}

// After a transport failure: a link that fails at once (a refused
// connection, an aborted request) would otherwise be asked again at once,
// for ever.
void C2000PP::identifyLater()
{
    identifyPending = true;
    if (!timerSecond->isActive() && !identifyTimer->isActive())
        identifyTimer->start();
}

void C2000PP::setVersion(quint16 ver)
{
    if (ver == version)
        return;
    version = ver;
    recomputeDirectAdc();
    emit versionChanged(ver);
}

void C2000PP::setClockWritable(bool flag)
{
    if (flag == clockWritable)
        return;
    clockWritable = flag;
    recomputeDirectAdc();
}

void C2000PP::recomputeDirectAdc()
{
    directAdc = version >= firstClockFirmware ? config.adcMode() : clockWritable;
}

// ---- Identification ----

// Any other answer is asked again at once: the panel is there, and the
// sooner it is known the sooner its events are read.
void C2000PP::onIdentity(const QModbusDataUnit &unit)
{
    if (unit.startAddress() == Reg::identity && unit.valueCount() >= 2 &&
        unit.value(0) == deviceType && unit.value(1) != 0) {
        setVersion(unit.value(1));
        readHolding(Reg::counts, Reg::countsLength);
        return;
    }
    identifyNow();
}

// Counts cut short lack the record length, and every record would then be
// read too short: they count as a failed read, and the link starts again.
void C2000PP::onCounts(const QModbusDataUnit &unit)
{
    if (unit.valueCount() < Reg::countsLength) {
        qCritical("[C2000PP::onCounts] ответ без длины записи события (регистров %u из %u), "
                  "связь начинается заново",
                  unit.valueCount(), unsigned(Reg::countsLength));
        reset();
        identifyLater();
        return;
    }
    const auto value = [&unit](int i) { return i < int(unit.valueCount()) ? unit.value(i) : 0; };
    relayCount = value(0);
    zoneCount = value(1);
    partCount = value(2);
    const int regs = value(6) >> 1;
    eventRegs = qint16(qBound(int(minRecordRegisters), regs, int(maxRecordRegisters)));
    if (eventRegs != regs)
        qCritical("[C2000PP::onCounts] длина записи события %d регистров вне 2..125, принято %d",
                  regs, int(eventRegs));

    codeQueue.append(version >= firstClockFirmware ? Reg::clockAllowed : Reg::clock);
    codeQueue.append(Reg::unreadCount);
    countReadDueMs = clock.monotonicMs() + countReadPeriodMs;
    for (auto run = stateRuns.cbegin(); run != stateRuns.cend(); ++run)
        queueZoneRun(run.key(), run.value());
    queueAllRelaysRead();
    for (auto run = adcRuns.cbegin(); run != adcRuns.cend(); ++run)
        queueAdcRun(run.key(), run.value());
    pollType6.append(type6Zones);
    pollType7.append(type7Zones);
    pollType8.append(type8Zones);
    pollKind = !type6Zones.isEmpty()   ? PollKind::Adc6
               : !type7Zones.isEmpty() ? PollKind::Counter7
               : !type8Zones.isEmpty() ? PollKind::Adc8
                                       : PollKind::Off;
    emit commandScopeChanged();
}

// ---- Timers ----

void C2000PP::ackGraceTimeout()
{
    ackGraceOver = true;
    schedule();
}

void C2000PP::identifyTimeout()
{
    if (identifyPending)
        identifyNow();
}

void C2000PP::secondTick()
{
    emit satisticsRxTxOneSec(txSecond, rxSecond);
    txSecond = rxSecond = 0;
    pollsThisSecond = 0;
    countdownTick(zoneCountdown, false);
    countdownTick(relayCountdown, true);
    if (identifyPending)
        identifyNow();
}

// A countdown of 5 reads at its second and at its sixth tick: once the
// command should have acted, and once more after the panel's own delays.
void C2000PP::countdownTick(QMap<quint16, quint8> &countdowns, bool relays)
{
    for (auto it = countdowns.begin(); it != countdowns.end();) {
        if (it.value() == 0 || it.value() == 4) {
            if (relays)
                queueRelayRead(quint8(it.key()));
            else
                queueZoneRead(it.key());
        }
        if (it.value() == 0) {
            it = countdowns.erase(it);
        } else {
            --it.value();
            ++it;
        }
    }
}

void C2000PP::minuteTick()
{
    emit satisticsRxTxOneMin(txMinute, rxMinute);
    txMinute = rxMinute = 0;
}

void C2000PP::hourTick()
{
    if (clockWritable)
        codeQueue.append(Reg::clock);
    queueStateReads(0);
    queueAllRelaysRead();
    if (directAdc)
        mergeAdcReads();
}

// ---- Configuration reading ----

void C2000PP::readConfiguration(bool start)
{
    if (!start) {
        configPage = -1;
        configScratch = ConfigC2000PP();
        emit configReading(-2);
        return;
    }
    if (configPage >= 0 || version < firstClockFirmware)
        return;
    // Pages land in a copy, so that a reading that does not finish leaves
    // the image (and what is derived from it) as it was.
    configScratch = config;
    configPage = 0;
}

// A page short of values would leave the old image's registers in the new
// one: the reading fails as on an exception, and the image stays whole.
void C2000PP::onConfigPage(const QModbusDataUnit &unit)
{
    if (unit.valueCount() < Reg::configPageLength) {
        qCritical("[C2000PP::onConfigPage] страница конфигурации %d: %u регистров из %d, чтение "
                  "конфигурации прервано",
                  unit.startAddress(), unit.valueCount(), int(Reg::configPageLength));
        failConfigReading(-1);
        return;
    }
    configScratch.setRegisters(unit.startAddress(), unit.values());
    configPage += Reg::configPageLength;
    emit configReading(static_cast<signed char>(configPage * 100 / ConfigC2000PP::registerCount));
    if (configPage >= ConfigC2000PP::registerCount)
        finishConfigReading();
}

void C2000PP::finishConfigReading()
{
    configPage = -1;
    config.image = configScratch.image;
    configScratch = ConfigC2000PP();
    if (!config.save(baseDir() + Paths::configPP))
        qCritical("[C2000PP] %s", qUtf8Printable(config.errorText));
    config.decode();
    applyConfiguration();
    emit signalNewConfigC2000PP();
}

void C2000PP::failConfigReading(signed char reason)
{
    configPage = -1;
    configScratch = ConfigC2000PP();
    emit configReading(reason);
}
