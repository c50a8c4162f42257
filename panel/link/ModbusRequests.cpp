/*
 * Builds Modbus request PDUs for read and write data units, tests whether a raw response really
 * answers such a request, and extracts the values a read answer carries. readRequest and
 * writeRequest produce the request that a reply is then judged against. answers compares the
 * function code and data shape, using readByteCount for the size a full read answer has.
 * answersFully also demands that full size. readValues decodes only after answers has accepted the
 * response.
 */
#include "panel/link/ModbusRequests.h"

#include <QtEndian>

namespace ModbusRequests {

namespace {

constexpr quint16 coilOn = 0xFF00;
constexpr quint16 coilOff = 0x0000;

// Bits are packed from the lowest bit up, so 10 coils with values set at indexes 0 and 9 give a
// byte count of 2 and the bytes 0x01, 0x02; a count of 0 gives no bytes at all.
QModbusRequest multipleCoils(const QModbusDataUnit &unit)
{
    const int count = int(unit.valueCount());
    const int byteCount = (count + 7) / 8;
    QVector<quint8> bytes(byteCount, 0);
    for (int i = 0; i < count; ++i) {
        if (unit.value(i) != 0)
            bytes[i / 8] |= quint8(1U << (i % 8));
    }
    return QModbusRequest(QModbusRequest::WriteMultipleCoils, quint16(unit.startAddress()),
                          quint16(count), quint8(byteCount), bytes);
}

// Reads a big-endian word and does no bounds check, so callers must ensure offset plus one lies
// inside data.
quint16 wordAt(const QByteArray &data, int offset)
{
    return qFromBigEndian<quint16>(data.constData() + offset);
}

// A read answer is a byte count followed by exactly that many bytes; the
// panel may send fewer values than asked, never more.
bool carriesBytes(const QByteArray &data, int most, int unit)
{
    // Example: a read of 3 registers allows at most 6 bytes, so {4, b1, b2, b3, b4} passes (size
    // 5, 4 ≤ 6, even), while {3, …} fails the unit test.
    if (data.isEmpty())
        return false;
    const int count = quint8(data.at(0));
    return data.size() == count + 1 && count <= most && count % unit == 0;
}

} // namespace

QModbusRequest readRequest(const QModbusDataUnit &unit)
{
    if (!unit.isValid())
        return QModbusRequest();
    QModbusRequest::FunctionCode code = QModbusRequest::Invalid;
    switch (unit.registerType()) {
    case QModbusDataUnit::Coils:
        code = QModbusRequest::ReadCoils;
        break;
    case QModbusDataUnit::DiscreteInputs:
        code = QModbusRequest::ReadDiscreteInputs;
        break;
    case QModbusDataUnit::HoldingRegisters:
        code = QModbusRequest::ReadHoldingRegisters;
        break;
    case QModbusDataUnit::InputRegisters:
        code = QModbusRequest::ReadInputRegisters;
        break;
    default:
        return QModbusRequest();
    }
    return QModbusRequest(code, quint16(unit.startAddress()), quint16(unit.valueCount()));
}

QModbusRequest writeRequest(const QModbusDataUnit &unit)
{
    if (!unit.isValid())
        return QModbusRequest();
    const auto address = quint16(unit.startAddress());
    switch (unit.registerType()) {
    case QModbusDataUnit::Coils:
        // A single coil is written as 0xFF00 for on and 0x0000 for off, so any nonzero value
        // counts as on.
        if (unit.valueCount() == 1) {
            return QModbusRequest(QModbusRequest::WriteSingleCoil, address,
                                  unit.value(0) == 0 ? coilOff : coilOn);
        }
        return multipleCoils(unit);
    case QModbusDataUnit::HoldingRegisters:
        if (unit.valueCount() == 1)
            return QModbusRequest(QModbusRequest::WriteSingleRegister, address, unit.value(0));
        return QModbusRequest(QModbusRequest::WriteMultipleRegisters, address,
                              quint16(unit.valueCount()), quint8(unit.valueCount() * 2),
                              unit.values());
    default:
        return QModbusRequest();
    }
}

bool answers(const QModbusRequest &request, const QModbusResponse &response)
{
    // The check for at least four data bytes lets readByteCount and the echo comparison below read
    // the address and quantity words without running past the data.
    if (!request.isValid() || !response.isValid() || response.isException() ||
        response.functionCode() != request.functionCode() || request.dataSize() < 4) {
        return false;
    }
    const QByteArray answer = response.data();
    switch (request.functionCode()) {
    case QModbusRequest::ReadCoils:
    case QModbusRequest::ReadDiscreteInputs:
        return carriesBytes(answer, readByteCount(request), 1);
    case QModbusRequest::ReadHoldingRegisters:
    case QModbusRequest::ReadInputRegisters:
        return carriesBytes(answer, readByteCount(request), 2);
    case QModbusRequest::WriteSingleCoil:
    case QModbusRequest::WriteSingleRegister:
    case QModbusRequest::WriteMultipleCoils:
    case QModbusRequest::WriteMultipleRegisters:
        // The echo repeats the address and the value or the quantity.
        return answer == request.data().left(4);
    default:
        return false;
    }
}

bool answersFully(const QModbusRequest &request, const QModbusResponse &response)
{
    const int full = readByteCount(request);
    // For writes, full is -1 and answers alone decides. For reads, answers has already ensured a
    // leading byte count, so reading it here stays inside the data.
    return answers(request, response) && (full < 0 || quint8(response.data().at(0)) == full);
}

int readByteCount(const QModbusRequest &request)
{
    if (request.dataSize() < 4)
        return -1;
    const int count = wordAt(request.data(), 2);
    switch (request.functionCode()) {
    case QModbusRequest::ReadCoils:
    case QModbusRequest::ReadDiscreteInputs:
        // Example: 10 coils need (10 + 7) / 8 = 2 bytes, while 3 registers need 6 bytes.
        return (count + 7) / 8;
    case QModbusRequest::ReadHoldingRegisters:
    case QModbusRequest::ReadInputRegisters:
        return 2 * count;
    default:
        return -1;
    }
}

QVector<quint16> readValues(const QModbusRequest &request, const QModbusResponse &response)
{
    // The leading byte count is skipped; answers has already checked it against the payload
    // length.
    const QByteArray payload = response.data().mid(1);
    QVector<quint16> values;
    switch (request.functionCode()) {
    case QModbusRequest::ReadCoils:
    case QModbusRequest::ReadDiscreteInputs: {
        // The count is capped by the bits actually present: asking for 10 coils and receiving 1
        // byte yields 8 values, and an empty payload yields none.
        const int count = qMin(int(wordAt(request.data(), 2)), 8 * int(payload.size()));
        for (int i = 0; i < count; ++i)
            values << quint16((quint8(payload.at(i / 8)) >> (i % 8)) & 1);
        break;
    }
    default:
        // Words are taken in pairs, so an odd trailing byte is ignored.
        for (int at = 0; at + 1 < payload.size(); at += 2)
            values << wordAt(payload, at);
        break;
    }
    return values;
}

} // namespace ModbusRequests
