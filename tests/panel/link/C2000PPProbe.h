#pragma once

#include "core/ClockTimer.h"
#include "panel/link/C2000PP.h"
#include "tests/support/FakeClock.h"

#include <QList>

// One zone of a test configuration.
struct ZoneSpec {
    quint16 nSh;
    quint8 device;
    quint8 part;
    quint8 type;
};

// The probe's own clock, constructed before the link that keeps time by it.
struct C2000PPProbeClock {
    FakeClock testClock{QDateTime(QDate(2026, 12, 31), QTime(23, 5, 9))};
};

// C2000PP with its internals open to the tests and the clocks in their
// hands: time moves only when the test steps testClock (or the clock handed
// in), the ticks can also be called directly, and the wait for a one-zone
// result is a plain field.
class C2000PPProbe : private C2000PPProbeClock, public C2000PP {
public:
    C2000PPProbe() : C2000PP(testClock) {}
    explicit C2000PPProbe(Clock &clock) : C2000PP(clock) {}

    using C2000PPProbeClock::testClock;

    using C2000PP::hourTick;
    using C2000PP::minuteTick;
    using C2000PP::secondTick;
    using C2000PP::stopTimers;

    using C2000PP::ackNumber;
    using C2000PP::adcReads;
    using C2000PP::adcRuns;
    using C2000PP::clockRegisters;
    using C2000PP::clockWritable;
    using C2000PP::codeQueue;
    using C2000PP::configPage;
    using C2000PP::deviceZeroLost;
    using C2000PP::directAdc;
    using C2000PP::eventRegs;
    using C2000PP::lastEventNumber;
    using C2000PP::lastHour;
    using C2000PP::maxRelay;
    using C2000PP::partCmds;
    using C2000PP::partCount;
    using C2000PP::pendingAdcZone;
    using C2000PP::pendingCounterZone;
    using C2000PP::pollKind;
    using C2000PP::pollsThisSecond;
    using C2000PP::pollType6;
    using C2000PP::pollType7;
    using C2000PP::pollType8;
    using C2000PP::queueFillers;
    using C2000PP::relayCmds;
    using C2000PP::relayCount;
    using C2000PP::relayReads;
    using C2000PP::stateRuns;
    using C2000PP::storedAtLink;
    using C2000PP::timerHour;
    using C2000PP::timerMinute;
    using C2000PP::timerSecond;
    using C2000PP::type6Zones;
    using C2000PP::type7Zones;
    using C2000PP::type8Zones;
    using C2000PP::unread;
    using C2000PP::version;
    using C2000PP::zoneCache;
    using C2000PP::zoneCmds;
    using C2000PP::zoneCount;
    using C2000PP::zoneCountdown;
    using C2000PP::zoneReads;

    // A configuration image holding exactly these zones, relays and
    // partitions (partition p gets the number p), decoded and applied.
    void configure(const QList<ZoneSpec> &zones, const QList<quint8> &relays = {},
                   const QList<quint8> &parts = {}, bool adcMode = false)
    {
        ConfigC2000PP fresh;
        fresh.image = QByteArray(ConfigC2000PP::imageSize, char(0));
        if (adcMode)
            fresh.image[44] = 0x02;
        fresh.setRegisters(0, inputRegisters(zones, relays, parts));
        fresh.decode();
        config = fresh;
        applyConfiguration();
    }

    // The configuration's input registers as the panel serves them.
    static QVector<quint16> inputRegisters(const QList<ZoneSpec> &zones,
                                           const QList<quint8> &relays, const QList<quint8> &parts)
    {
        QVector<quint16> regs(ConfigC2000PP::registerCount, 0);
        for (const ZoneSpec &z : zones) {
            const int r = 4 * (z.nSh - 1);
            regs[r] = z.device;
            regs[r + 1] = 1;
            regs[r + 2] = z.part;
            regs[r + 3] = z.type;
        }
        for (quint8 nRl : relays)
            regs[2048 + 2 * (nRl - 1)] = regs[2048 + 2 * (nRl - 1) + 1] = 1;
        for (quint8 nPart : parts)
            regs[2559 + nPart] = nPart;
        return regs;
    }

    // The host's local time as the link reads it.
    QDateTime now() const { return clock.now(); }
    // The link's monotonic time.
    qint64 clockMs() const { return clock.monotonicMs(); }

    qint64 elapsedMs = 0;

protected:
    qint64 oneZoneElapsed() const override { return elapsedMs; }
};
