#pragma once

#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QVector>

// A request PDU taken apart into what the panel acts on (register table,
// address, count, values written), and the replies to it. Only the eight
// data functions the panel interface knows are understood: read coils (1),
// discrete inputs (2), holding (3) and input registers (4), write one coil
// (5) or register (6), write several coils (15) or registers (16).
class PduRequest {
public:
    // invalidFunction: an unknown function code (exception 1).
    // invalidData: a malformed body or a count out of range (exception 3).
    enum class Status { Valid, InvalidFunction, InvalidData };

    static PduRequest parse(const QModbusRequest &request);

    Status status() const { return state; }
    bool isValid() const { return state == Status::Valid; }
    quint8 function() const { return code; }
    bool isWrite() const;
    QModbusDataUnit::RegisterType table() const { return registerTable; }
    int address() const { return start; }
    int count() const { return quantity; }
    // Values written; coils as 0 or 1.
    const QVector<quint16> &values() const { return written; }

    // The success reply: for reads the values, for writes the echo.
    QModbusResponse reply(const QVector<quint16> &readValues) const;
    QModbusResponse exception(quint8 exceptionCode) const;
    // The same reply carrying only its first `keep` values (bits rounded up
    // to whole bytes); below 0, one register or one byte of bits fewer. A
    // write's echo loses its last two bytes instead (see FaultPlan::Kind::Short).
    QModbusResponse shortened(const QModbusResponse &response, int keep = -1) const;

private:
    bool parseRead(const QByteArray &data, int maxCount);
    bool parseWriteSingle(const QByteArray &data);
    bool parseWriteMultiple(const QByteArray &data);

    Status state = Status::InvalidFunction;
    quint8 code = 0;
    QModbusDataUnit::RegisterType registerTable = QModbusDataUnit::Invalid;
    int start = -1;
    int quantity = 0;
    QVector<quint16> written;
    QByteArray body;
};
