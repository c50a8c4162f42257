#pragma once

#include <QByteArray>

// Whether an SMS that the modem or the network would not take may go on a
// later try. A refusal that names the SMS itself as wrong (its number, its
// PDU, its text) or the subscription as not allowing it is final; a
// refusal that tells of the path (no service, a time-out, congestion, a busy
// or missing SIM, a failure of the modem) may pass, and so may anything
// this table does not know: an alarm is rather tried for long than lost.
//
// The codes are those of 3GPP TS 27.005 (+CMS ERROR: the RP-causes of
// TS 24.011 below 128, the TP-FCS values of TS 23.040 from 128 to 255, its
// own from 300) and TS 27.007 (+CME ERROR), numeric or, with verbose errors,
// as texts.
class SmsRefusal {
public:
    enum class Kind { Passing, Final };

    // From the final result line of AT+CMGS or of its PDU ("ERROR",
    // "+CMS ERROR: 331", "+CME ERROR: SIM busy", ...).
    static Kind of(const QByteArray &finalLine);
};
