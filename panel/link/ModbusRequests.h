#pragma once

#include <QModbusDataUnit>
#include <QModbusPdu>

// The Modbus requests for the panel's data units, built as Qt's own clients
// build them, and the test whether a response really answers a request.
namespace ModbusRequests {

// Coils 1, discrete inputs 2, holding registers 3, input registers 4; an
// invalid request for an invalid unit.
QModbusRequest readRequest(const QModbusDataUnit &unit);
// Coils 5 (one value) or 15, holding registers 6 (one value) or 16; an
// invalid request for any other register kind.
QModbusRequest writeRequest(const QModbusDataUnit &unit);

// A regular (non-exception) response of the request's function that carries
// at most the values asked for (the panel protocol has a rule for the
// values an answer lacks), or echoes the written address and value or
// quantity. Qt's clients check neither, so a late answer to an earlier
// request would otherwise pass for this one.
bool answers(const QModbusRequest &request, const QModbusResponse &response);
// An answer that carries every value asked for, or a write echo that
// answers: nothing about it hints at another request's answer.
bool answersFully(const QModbusRequest &request, const QModbusResponse &response);
// The byte count of a read's full answer; -1 for any other request.
int readByteCount(const QModbusRequest &request);
// The values a read answer carries, no more: bits as 0 or 1, at most as many
// as asked for. Qt's decoders pad a short bit answer with zeros up to the
// count asked for, and refuse one without any value.
QVector<quint16> readValues(const QModbusRequest &request, const QModbusResponse &response);

} // namespace ModbusRequests
