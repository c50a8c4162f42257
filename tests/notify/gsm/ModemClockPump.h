#pragma once

#include "core/ClockTimer.h"
#include "notify/gsm/GsmSMS.h"
#include "tests/support/FakeClock.h"
#include "tools/modemsim/ModemSimulator.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSerialPort>
#include <QTimer>

#include <sys/ioctl.h>

// Moves the driver's clock on whenever nothing is on its way between the
// driver and the simulated modem: polls, the settling after a wake-up and a
// silent modem's time-outs pass at once, while an answer still on the line
// is never overtaken by a time-out however busy the machine is.
//
// It steps a little at a time, or, leaping, straight to the next timer due
// while the driver awaits no answer: minutes of pauses then pass in a few
// moments, and a reply's time-out still comes in small steps, since an
// answer held up inside the pseudo-terminal pair shows on neither end.
//
// What the driver wrote is counted until the modem has read as much: on its
// way through the pair and socat it shows on neither end either, and a busy
// machine may hold it there for longer than the quiet ticks, so that a step
// then would have the modem take a command later, by the clock, than the
// driver sent it.
class ModemClockPump {
public:
    static constexpr int tickMs = 5;
    // Ticks without a byte moving before the line counts as quiet.
    static constexpr int quietTicks = 4;
    // Below every time-out of the tests, so that a line written when a
    // timer fires is never timed out within the same step.
    static constexpr int stepMs = 100;
    // Real time after which bytes the modem has not read count as lost: a
    // line taken away, or the modem's end closed while they were under way.
    static constexpr int lostAfterMs = 2000;

    ModemClockPump(FakeClock &clock, GsmSMS &gsm, ModemSimulator &modem)
        : clock(clock), gsm(gsm), modem(modem)
    {
        QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
        ticker.start(tickMs);
        sinceHeard.start();
    }
    ~ModemClockPump() { QObject::disconnect(countingWrites); }
    ModemClockPump(const ModemClockPump &) = delete;
    ModemClockPump &operator=(const ModemClockPump &) = delete;

    void setLeaping(bool on) { leaping = on; }

private:
    // Bytes on their way to the driver, or from it.
    bool driverUnread() const
    {
        const auto *port = gsm.findChild<QSerialPort *>();
        if (!port || !port->isOpen())
            return false;
        int unread = 0;
        if (::ioctl(int(port->handle()), FIONREAD, &unread) != 0)
            unread = 0;
        return unread > 0 || port->bytesAvailable() > 0 || port->bytesToWrite() > 0;
    }

    void tick()
    {
        const int seen = modem.transcript().size();
        const bool moving =
            inTransit(seen - lastSeen) || seen != lastSeen || modem.busy() || driverUnread();
        lastSeen = seen;
        quiet = moving ? 0 : quiet + 1;
        if (quiet < quietTicks)
            return;
        const qint64 nextMs = clock.untilNextTimerMs();
        clock.advance(leaping && nextMs >= 0 && !awaitingAnswer() ? nextMs : stepMs);
    }

    // Written by the driver and not yet read by the modem, `heard` bytes
    // having been read since the last tick.
    bool inTransit(int heard)
    {
        followDriverPort();
        unheard = modem.isOpen() ? qMax<qint64>(0, unheard - qMax(0, heard)) : 0;
        if (heard > 0 || unheard == 0)
            sinceHeard.restart();
        else if (sinceHeard.hasExpired(lostAfterMs))
            unheard = 0;
        return unheard > 0;
    }

    // The driver makes its port anew when it changes lines: the count
    // starts again with it.
    void followDriverPort()
    {
        auto *port = gsm.findChild<QSerialPort *>();
        if (port == followed)
            return;
        QObject::disconnect(countingWrites);
        followed = port;
        unheard = 0;
        if (!port)
            return;
        countingWrites = QObject::connect(port, &QSerialPort::bytesWritten, [this](qint64 bytes) {
            if (modem.isOpen())
                unheard += bytes;
        });
    }

    bool awaitingAnswer() const
    {
        const auto *reply = gsm.findChild<ClockTimer *>(QStringLiteral("replyTimer"));
        return reply && reply->isActive();
    }

    FakeClock &clock;
    GsmSMS &gsm;
    ModemSimulator &modem;
    QTimer ticker;
    int lastSeen = 0;
    int quiet = 0;
    bool leaping = false;
    QPointer<QSerialPort> followed;
    QMetaObject::Connection countingWrites;
    qint64 unheard = 0;
    QElapsedTimer sinceHeard;
};
