// Datagrams from the serial-to-UDP converter, and the answers they carry to
// each kind of request the panel link sends. Whatever the bytes: a datagram
// accepted has the converter's header and a whole RTU frame after it, which
// frames again to the same bytes; an answer taken for a read carries at most
// the values asked for, a full one exactly those, and decodes the same
// through Qt's client as through the link's own reading of it.
#include "panel/link/ModbusRequests.h"
#include "panel/link/ModbusRtuC2000EthernetMaster.h"

#include <QModbusDataUnit>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int headerSize = ModbusRtuC2000EthernetMaster::headerSize;

// Qt's own decoding of an answer into the request's data unit.
class Decoder : public QModbusClient {
public:
    bool decode(const QModbusResponse &response, QModbusDataUnit *unit)
    {
        return processResponse(response, unit);
    }

protected:
    bool open() override { return false; }
    void close() override {}
};

void checkAnswer(const QModbusResponse &response, const QModbusDataUnit &unit)
{
    const QModbusRequest request = ModbusRequests::readRequest(unit);
    if (!ModbusRequests::answers(request, response))
        return;
    const QVector<quint16> values = ModbusRequests::readValues(request, response);
    if (values.size() > int(unit.valueCount()))
        abort();
    // A full answer is taken at once over UDP: it must carry every value.
    if (ModbusRequests::answersFully(request, response) && values.size() != int(unit.valueCount()))
        abort();
    QModbusDataUnit decoded = unit;
    static Decoder qt;
    // Qt pads a short bit answer with zeros and refuses one without a value;
    // whatever it takes, the values sent agree.
    if (qt.decode(response, &decoded) && decoded.values().mid(0, values.size()) != values)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    const std::optional<ModbusRtuFrame::Response> response =
        ModbusRtuC2000EthernetMaster::decodeDatagram(datagram);
    if (!response)
        return 0;
    if (datagram.size() <= headerSize || datagram.at(0) != 0x10 ||
        quint8(datagram.at(1)) + headerSize != datagram.size() ||
        (quint8(datagram.at(4)) & 0x0F) != 0 ||
        ModbusRtuFrame::frame(response->serverAddress, response->pdu) !=
            datagram.mid(headerSize, response->size))
        abort();
    for (const QModbusDataUnit &unit :
         {QModbusDataUnit(QModbusDataUnit::Coils, 10000, 255),
          QModbusDataUnit(QModbusDataUnit::DiscreteInputs, 8, 1),
          QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 40000, 8),
          QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 46264, 16),
          QModbusDataUnit(QModbusDataUnit::InputRegisters, 0, 64)})
        checkAnswer(response->pdu, unit);
    return 0;
}
