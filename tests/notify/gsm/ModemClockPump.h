#pragma once

#include "core/ClockTimer.h"
#include "notify/gsm/GsmSMS.h"
#include "tests/support/FakeClock.h"
#include "tools/modemsim/ModemSimulator.h"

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
class ModemClockPump {
public:
    static constexpr int tickMs = 5;
    // Ticks without a byte moving before the line counts as quiet.
    static constexpr int quietTicks = 4;
    // Below every time-out of the tests, so that a line written when a
    // timer fires is never timed out within the same step.
    static constexpr int stepMs = 100;

    ModemClockPump(FakeClock &clock, GsmSMS &gsm, ModemSimulator &modem)
        : clock(clock), gsm(gsm), modem(modem)
    {
        QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
        ticker.start(tickMs);
    }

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
        const bool moving = seen != lastSeen || modem.busy() || driverUnread();
        lastSeen = seen;
        quiet = moving ? 0 : quiet + 1;
        if (quiet < quietTicks)
            return;
        const qint64 nextMs = clock.untilNextTimerMs();
        clock.advance(leaping && nextMs >= 0 && !awaitingAnswer() ? nextMs : stepMs);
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
};
