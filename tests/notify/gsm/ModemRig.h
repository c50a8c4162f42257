#pragma once

#include "notify/gsm/GsmSMS.h"
#include "tests/notify/gsm/ModemClockPump.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PtyPair.h"
#include "tools/modemsim/ModemSimulator.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The driver on one end of a pseudo-terminal pair, the simulated modem on
// the other, and a spy on every signal of the driver. The driver keeps time
// by a test clock that the pump moves on while the line is quiet.
class ModemRig {
public:
    // Quick polls so that tests need not wait; answers and SMS keep time-outs
    // that a busy machine does not run into.
    static GsmSMS::Timing quickTiming()
    {
        GsmSMS::Timing timing;
        timing.pollMs = 250;
        timing.replyMs = 2000;
        timing.submitMs = 5000;
        return timing;
    }

    // The driver's own retry timing with polls far apart, so that with the
    // pump leaping, minutes of pauses pass in a few moments.
    static GsmSMS::Timing retryTiming()
    {
        GsmSMS::Timing timing;
        timing.pollMs = 60000;
        timing.submitMs = 5000;
        return timing;
    }

    ModemRig()
        : gsm(clock), pump(clock, gsm, modem), sent(&gsm, &GsmSMS::signalSMSsent),
          received(&gsm, &GsmSMS::signalSMSreceived), ussd(&gsm, &GsmSMS::signalUSSDreceived),
          level(&gsm, &GsmSMS::signalLevel), error(&gsm, &GsmSMS::signalError),
          operatorState(&gsm, &GsmSMS::signalOperator), model(&gsm, &GsmSMS::signalModel)
    {
    }

    bool startLine()
    {
        pty = std::make_unique<PtyPair>(dir.path());
        return dir.isValid() && pty->start() && modem.open(pty->panelSide);
    }

    // Ends the pseudo-terminal pair: both ends of the line vanish.
    void dropLine() { pty.reset(); }

    void startDriver(const GsmSMS::Timing &timing = quickTiming())
    {
        gsm.setTiming(timing);
        gsm.changePort(pty->hostSide);
        gsm.start();
    }

    // The modem has seen the last line of the driver's set-up (n times).
    bool setUp(int times = 1) const { return modem.commands().count("AT+CMGF=0") >= times; }

    // Argument `index` of the spy's last signal; invalid before the first.
    static QVariant last(const QSignalSpy &spy, int index)
    {
        return spy.isEmpty() ? QVariant() : spy.last().at(index);
    }

    // The phones of the SMS outcomes reported so far, with ok or not.
    QList<QPair<QByteArray, bool>> outcomes() const
    {
        QList<QPair<QByteArray, bool>> list;
        for (const QList<QVariant> &signal : sent)
            list.append({signal.at(0).toByteArray(), signal.at(1).toBool()});
        return list;
    }

    QTemporaryDir dir;
    std::unique_ptr<PtyPair> pty;
    ModemSimulator modem;
    FakeClock clock;
    GsmSMS gsm;
    ModemClockPump pump;
    QSignalSpy sent;
    QSignalSpy received;
    QSignalSpy ussd;
    QSignalSpy level;
    QSignalSpy error;
    QSignalSpy operatorState;
    QSignalSpy model;
};
