/*
 * Carries each unframed request from any transport through the unit check, the log, the fault
 * plan, the model and a timed reply. handle() starts a log entry. Invalid PDUs go to
 * rejectInvalid(). A fault taken from the plan may end the request in refuse(). Otherwise
 * carryOut() acts on the model and builds the reply, and answer() schedules deliver(), which sends
 * through the transport's Responder. Every path after log.begin ends in one log.finish, either at
 * once or when the delayed delivery runs.
 */
#include "tools/panelsim/RequestCore.h"

#include "tools/panelsim/PanelModel.h"
#include "tools/panelsim/PduRequest.h"

#include <QTimer>
#include <QtMath>

namespace {

// This RTU overhead is counted for wire time on every transport, TCP included.
constexpr int rtuOverhead = 3; // unit address and CRC around the PDU

QByteArray bytesOf(const QModbusPdu &pdu)
{
    QByteArray bytes;
    // The function code is written with 0x80 set for an exception reply, then the data follows.
    bytes.append(char(pdu.functionCode() | (pdu.isException() ? 0x80 : 0)));
    bytes.append(pdu.data());
    return bytes;
}

RequestLog::Entry entryFor(const PduRequest &parsed, const QString &transport, quint8 unit,
                           qint64 now, quint8 function)
{
    RequestLog::Entry entry;
    entry.receivedNs = now;
    entry.transport = transport;
    entry.unit = unit;
    entry.function = function;
    entry.address = parsed.address();
    entry.count = parsed.count();
    entry.values = parsed.values();
    return entry;
}

} // namespace

RequestCore::RequestCore(PanelModel &model, FaultPlan &faults, RequestLog &log, QObject *parent)
    : QObject(parent), model(model), faults(faults), log(log)
{
}

void RequestCore::handle(const QString &transport, quint8 unit, const QByteArray &pdu,
                         const Responder &responder)
{
    // An empty PDU gets no log entry and no reply.
    if (pdu.isEmpty())
        return;
    const quint8 function = quint8(pdu[0]);
    const PduRequest parsed =
        PduRequest::parse(QModbusRequest(QModbusPdu::FunctionCode(function), pdu.mid(1)));
    RequestLog::Entry entry = entryFor(parsed, transport, unit, log.nowNs(), function);
    // When the panel's own unit is 0, unit 0 is an ordinary match, not a broadcast.
    const bool broadcast = unit == 0 && ownUnit != 0;
    if (unit != ownUnit && !broadcast) {
        // record() never puts the entry in flight, so another unit's traffic cannot cause an
        // overlap.
        entry.outcome = RequestLog::Outcome::OtherUnit;
        log.record(entry);
        return;
    }
    // The entry is begun before the validity check, so malformed requests also count as in flight
    // and can overlap others.
    const quint64 serial = log.begin(entry);
    const int requestBytes = pdu.size() + rtuOverhead;
    if (!parsed.isValid()) {
        rejectInvalid(serial, parsed, broadcast, requestBytes, responder);
        return;
    }
    const std::optional<FaultPlan::Fault> fault =
        broadcast ? std::nullopt : faults.take(function, parsed.address(), parsed.count());
    // The fault kind is logged even for kinds that do not refuse, such as Late or Short.
    if (fault)
        log.markFault(serial, fault->kind);
    if (fault && refuse(serial, *fault, parsed, requestBytes, responder))
        return;
    Answer result = carryOut(parsed, fault);
    // Broadcast writes (and reads) were already carried out on the model; only the reply is
    // suppressed.
    if (broadcast) {
        log.finish(serial, RequestLog::Outcome::Silent);
        return;
    }
    answer(serial, result, requestBytes, responder);
}

void RequestCore::rejectInvalid(quint64 serial, const PduRequest &parsed, bool broadcast,
                                int requestBytes, const Responder &responder)
{
    if (broadcast) {
        log.finish(serial, RequestLog::Outcome::Silent);
        return;
    }
    // Exception code 1 means an unknown function; code 3 means malformed data or a count out of
    // range.
    const quint8 code = parsed.status() == PduRequest::Status::InvalidFunction ? 1 : 3;
    answer(serial, {bytesOf(parsed.exception(code)), RequestLog::Outcome::Invalid, code},
           requestBytes, responder);
}

bool RequestCore::refuse(quint64 serial, const FaultPlan::Fault &fault, const PduRequest &parsed,
                         int requestBytes, const Responder &responder)
{
    switch (fault.kind) {
    case FaultPlan::Kind::Exception:
        answer(serial,
               {bytesOf(parsed.exception(fault.exceptionCode)), RequestLog::Outcome::Exception,
                fault.exceptionCode},
               requestBytes, responder);
        return true;
    // The request never reaches the model, so a write is not applied.
    case FaultPlan::Kind::NoReply:
        log.finish(serial, RequestLog::Outcome::Silent);
        return true;
    case FaultPlan::Kind::DropConnection:
        log.finish(serial, RequestLog::Outcome::Dropped);
        if (responder.drop)
            responder.drop();
        return true;
    // Kinds that do not refuse are applied by carryOut() to the reply it builds.
    default:
        return false;
    }
}

RequestCore::Answer RequestCore::carryOut(const PduRequest &parsed,
                                          const std::optional<FaultPlan::Fault> &fault)
{
    PanelModel::Result result;
    if (parsed.isWrite())
        result.exception = model.write(parsed.table(), parsed.address(), parsed.values());
    else
        result = model.read(parsed.table(), parsed.address(), parsed.count());
    // A model exception overrides any reply-shaping fault.
    if (result.exception != 0)
        return {bytesOf(parsed.exception(result.exception)), RequestLog::Outcome::Exception,
                result.exception};
    const auto is = [&fault](FaultPlan::Kind kind) { return fault && fault->kind == kind; };
    // Register 1 of the record holds the event code in its low byte.
    const int codeIndex = PanelEvent::recordAddress + 1 - parsed.address();
    if (is(FaultPlan::Kind::EventCodeZero) && codeIndex >= 0 && codeIndex < result.values.size())
        result.values[codeIndex] &= 0xFF00;
    QModbusResponse response = parsed.reply(result.values);
    if (is(FaultPlan::Kind::Short))
        response = parsed.shortened(response, fault->keep);
    // EventTooShort keeps one value: one register, or one byte of bits.
    if (is(FaultPlan::Kind::EventTooShort))
        response = parsed.shortened(response, 1);
    Answer answer{bytesOf(response), RequestLog::Outcome::Answered, 0};
    if (is(FaultPlan::Kind::Late))
        answer.extraDelayMs = fault->delayMs;
    answer.twice = is(FaultPlan::Kind::Duplicate);
    return answer;
}

void RequestCore::answer(quint64 serial, const Answer &answer, int requestBytes,
                         const Responder &responder)
{
    // Wire time covers both the request and the reply in RTU bytes; it is rounded up to whole
    // milliseconds, e.g. 1500 µs → 2 ms.
    const qint64 wireMicros = wire.delayMicroseconds(requestBytes, answer.pdu.size() + rtuOverhead);
    const int delay = replyDelayMs + answer.extraDelayMs + int(qCeil(wireMicros / 1000.0));
    // With no delay the reply goes out synchronously, before handle() returns.
    if (delay <= 0) {
        deliver(serial, answer, responder);
        return;
    }
    // The timer is tied to the core, so if the core is destroyed first the reply is never sent and
    // the entry stays pending.
    QTimer::singleShot(delay, Qt::PreciseTimer, this,
                       [this, serial, answer, responder] { deliver(serial, answer, responder); });
}

void RequestCore::deliver(quint64 serial, const Answer &answer, const Responder &responder)
{
    // The entry is finished after sending, so repliedNs is taken after the reply went out.
    responder.send(answer.pdu);
    if (answer.twice)
        responder.send(answer.pdu);
    log.finish(serial, answer.outcome, answer.exceptionCode);
}
