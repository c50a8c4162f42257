/*
 * Parses a request PDU for the eight data functions into register table, start address, count and
 * written values, checking the exact body length and the per-function count limits. It also builds
 * the replies to such a request. parse() chooses the table from the function code and hands the
 * body to one of three parsers; the state stays InvalidFunction for any other code. reply(),
 * exception() and shortened() reuse the stored code, quantity and raw body, so they only make
 * sense on a parsed request.
 */
#include "tools/panelsim/PduRequest.h"

#include <QtEndian>

namespace {

// These are the Modbus count limits: 2000 bits or 125 registers per read, and 1968 bits or 123
// registers per write.
constexpr int maxReadBits = 2000;
constexpr int maxReadRegisters = 125;
constexpr int maxWriteBits = 1968;
constexpr int maxWriteRegisters = 123;

// The caller must ensure that bytes at and at+1 exist; every caller checks the body size first.
quint16 word(const QByteArray &data, int at)
{
    return qFromBigEndian<quint16>(data.constData() + at);
}

void appendWord(QByteArray &data, quint16 value)
{
    data.append(char(value >> 8));
    data.append(char(value & 0xFF));
}

bool readsBits(quint8 function)
{
    return function == QModbusPdu::ReadCoils || function == QModbusPdu::ReadDiscreteInputs;
}

} // namespace

PduRequest PduRequest::parse(const QModbusRequest &request)
{
    PduRequest result;
    result.code = quint8(request.functionCode());
    result.body = request.data();
    bool ok = false;
    switch (result.code) {
    case QModbusPdu::ReadCoils:
        result.registerTable = QModbusDataUnit::Coils;
        ok = result.parseRead(result.body, maxReadBits);
        break;
    case QModbusPdu::ReadDiscreteInputs:
        result.registerTable = QModbusDataUnit::DiscreteInputs;
        ok = result.parseRead(result.body, maxReadBits);
        break;
    case QModbusPdu::ReadHoldingRegisters:
        result.registerTable = QModbusDataUnit::HoldingRegisters;
        ok = result.parseRead(result.body, maxReadRegisters);
        break;
    case QModbusPdu::ReadInputRegisters:
        result.registerTable = QModbusDataUnit::InputRegisters;
        ok = result.parseRead(result.body, maxReadRegisters);
        break;
    case QModbusPdu::WriteSingleCoil:
        result.registerTable = QModbusDataUnit::Coils;
        ok = result.parseWriteSingle(result.body);
        break;
    case QModbusPdu::WriteSingleRegister:
        result.registerTable = QModbusDataUnit::HoldingRegisters;
        ok = result.parseWriteSingle(result.body);
        break;
    case QModbusPdu::WriteMultipleCoils:
        result.registerTable = QModbusDataUnit::Coils;
        ok = result.parseWriteMultiple(result.body);
        break;
    case QModbusPdu::WriteMultipleRegisters:
        result.registerTable = QModbusDataUnit::HoldingRegisters;
        ok = result.parseWriteMultiple(result.body);
        break;
    // start stays -1 and quantity 0, and the body is not examined.
    default:
        result.registerTable = QModbusDataUnit::Invalid;
        return result;
    }
    // A known function with a bad body becomes InvalidData, which the core answers with exception
    // 3.
    result.state = ok ? Status::Valid : Status::InvalidData;
    return result;
}

bool PduRequest::isWrite() const
{
    return code == QModbusPdu::WriteSingleCoil || code == QModbusPdu::WriteSingleRegister ||
           code == QModbusPdu::WriteMultipleCoils || code == QModbusPdu::WriteMultipleRegisters;
}

bool PduRequest::parseRead(const QByteArray &data, int maxCount)
{
    // Reads carry exactly address and quantity; a body with even one extra byte is rejected.
    if (data.size() != 4)
        return false;
    start = word(data, 0);
    quantity = word(data, 2);
    // Quantity 0 is refused, and so is a quantity above the limit, e.g. 126 holding registers.
    return quantity >= 1 && quantity <= maxCount;
}

bool PduRequest::parseWriteSingle(const QByteArray &data)
{
    if (data.size() != 4)
        return false;
    start = word(data, 0);
    quantity = 1;
    const quint16 value = word(data, 2);
    if (code == QModbusPdu::WriteSingleCoil) {
        // A single coil accepts only 0xFF00 (on) or 0x0000 (off), stored as 1 or 0; any other
        // value is InvalidData.
        if (value != 0xFF00 && value != 0x0000)
            return false;
        written = {quint16(value ? 1 : 0)};
    } else {
        written = {value};
    }
    return true;
}

bool PduRequest::parseWriteMultiple(const QByteArray &data)
{
    // The address, quantity and byte count must be present before the counts can be checked.
    if (data.size() < 5)
        return false;
    start = word(data, 0);
    quantity = word(data, 2);
    const int byteCount = quint8(data[4]);
    const bool bits = code == QModbusPdu::WriteMultipleCoils;
    const int maxCount = bits ? maxWriteBits : maxWriteRegisters;
    // Coils round up to whole bytes (10 coils → 2 bytes); registers take two bytes each (3 → 6).
    // The byte count must match this and also be exactly what follows it.
    const int expected = bits ? (quantity + 7) / 8 : 2 * quantity;
    if (quantity < 1 || quantity > maxCount || byteCount != expected ||
        data.size() != 5 + byteCount)
        return false;
    // Coil i is bit i%8 of data byte i/8, least significant bit first.
    for (int i = 0; i < quantity; ++i) {
        if (bits)
            written << quint16((quint8(data[5 + i / 8]) >> (i % 8)) & 1);
        else
            written << word(data, 5 + 2 * i);
    }
    return true;
}

QModbusResponse PduRequest::reply(const QVector<quint16> &readValues) const
{
    const auto function = QModbusPdu::FunctionCode(code);
    // A write reply echoes the first four body bytes: the address and the quantity for multiple
    // writes, or the address and the value for single writes.
    if (isWrite())
        return QModbusResponse(function, body.left(4));
    QByteArray data;
    if (readsBits(code)) {
        // Bits are packed least significant first. Positions beyond readValues stay 0, e.g. 10
        // coils give a byte count of 2.
        QByteArray bits((quantity + 7) / 8, '\0');
        for (int i = 0; i < quantity && i < readValues.size(); ++i)
            if (readValues[i])
                bits[i / 8] = char(quint8(bits[i / 8]) | (1 << (i % 8)));
        data.append(char(bits.size()));
        data.append(bits);
    } else {
        // readValues.value(i) yields 0 for a missing index, so a short vector still gives a
        // full-length reply.
        data.append(char(2 * quantity));
        for (int i = 0; i < quantity; ++i)
            appendWord(data, readValues.value(i));
    }
    return QModbusResponse(function, data);
}

QModbusResponse PduRequest::exception(quint8 exceptionCode) const
{
    return QModbusExceptionResponse(QModbusPdu::FunctionCode(code),
                                    QModbusPdu::ExceptionCode(exceptionCode));
}

QModbusResponse PduRequest::shortened(const QModbusResponse &response, int keep) const
{
    // Exception replies pass through unchanged.
    if (response.isException())
        return response;
    QByteArray data = response.data();
    if (isWrite()) {
        // Only the address of the echo is left.
        data.chop(2);
    } else if (!data.isEmpty()) {
        const bool bits = readsBits(code);
        const int bytes = quint8(data[0]);
        // With keep below 0 the reply drops one byte of bits or one register (2 bytes). Otherwise
        // it keeps keep values, with bits rounded up to bytes. For a 5-register read (10 bytes),
        // keep -1 → 8 bytes and keep 3 → 6 bytes. The result is clamped to 0..bytes.
        const int wanted = keep < 0 ? bytes - (bits ? 1 : 2) : bits ? (keep + 7) / 8 : 2 * keep;
        const int left = qBound(0, wanted, bytes);
        // The byte count is rewritten to match the data kept, so the reply is short but
        // self-consistent.
        data = char(left) + data.mid(1, left);
    }
    return QModbusResponse(response.functionCode(), data);
}
