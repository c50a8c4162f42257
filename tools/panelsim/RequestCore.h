#pragma once

#include "tools/panelsim/FaultPlan.h"
#include "tools/panelsim/RequestLog.h"
#include "tools/panelsim/WireTiming.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class PanelModel;
class PduRequest;

// The one place where a request meets the panel, whatever carried it: the
// unit address check, the log, the fault plan, the model, and the timing of
// the reply. The transports only frame and unframe, so a fault or a delay
// looks the same on every transport.
//
// A request addressed to the panel's unit is logged, checked against the
// fault plan, carried out on the model and answered after the reply delay
// plus the wire time. Unit 0, when the panel's own unit is not 0, is a
// broadcast: writes are carried out, nothing is answered. Any other unit is
// logged and ignored.
class RequestCore : public QObject {
    Q_OBJECT
public:
    // How a transport answers: send() frames and sends one reply PDU (it may
    // be called twice for a duplicate), drop() closes the connection when
    // the transport has one. Both must cope with a connection that is gone.
    struct Responder {
        std::function<void(const QByteArray &pdu)> send;
        std::function<void()> drop;
    };

    RequestCore(PanelModel &model, FaultPlan &faults, RequestLog &log, QObject *parent = nullptr);

    void setUnit(quint8 unit) { ownUnit = unit; }
    quint8 unit() const { return ownUnit; }
    void setReplyDelay(int ms) { replyDelayMs = qMax(0, ms); }
    int replyDelay() const { return replyDelayMs; }
    void setWireTiming(const WireTiming &timing) { wire = timing; }
    const WireTiming &wireTiming() const { return wire; }

    // `pdu` is function code plus data.
    void handle(const QString &transport, quint8 unit, const QByteArray &pdu,
                const Responder &responder);

private:
    struct Answer {
        QByteArray pdu;
        RequestLog::Outcome outcome = RequestLog::Outcome::Answered;
        quint8 exceptionCode = 0;
        int extraDelayMs = 0;
        bool twice = false;
    };

    void rejectInvalid(quint64 serial, const PduRequest &parsed, bool broadcast, int requestBytes,
                       const Responder &responder);
    // True when the fault leaves the request undone (refused or unheard).
    bool refuse(quint64 serial, const FaultPlan::Fault &fault, const PduRequest &parsed,
                int requestBytes, const Responder &responder);
    Answer carryOut(const PduRequest &parsed, const std::optional<FaultPlan::Fault> &fault);
    void answer(quint64 serial, const Answer &answer, int requestBytes, const Responder &responder);
    void deliver(quint64 serial, const Answer &answer, const Responder &responder);

    PanelModel &model;
    FaultPlan &faults;
    RequestLog &log;
    quint8 ownUnit = 1;
    int replyDelayMs = 0;
    WireTiming wire;
};
