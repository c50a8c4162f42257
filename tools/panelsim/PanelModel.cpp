/*
 * Serves the simulated panel's Modbus register map. read() and write() dispatch by table to
 * handlers that check each address range against the reported counts, capped by the
 * configuration's limits, and answer exceptions 1, 2, 3 or 6. Zone, partition and coil commands
 * change state and append to the event log; the host reads the front record at the record address
 * and removes it by writing its number back. A one-zone ADC or counter reading starts with a write
 * and stays busy until the delay has passed. Its result is then latched by the next holding read
 * that leaves both zone blocks and the record and is not refused as busy.
 */
#include "tools/panelsim/PanelModel.h"

#include "tools/fixtures/FixtureImage.h"

#include <algorithm>

namespace {

constexpr int coilBase = 9999;
constexpr int adcBase = 29999;
constexpr int zoneBase = 39999;
constexpr int partBase = 44095;
constexpr int countsAddress = 46144;
constexpr int recordBytesAddress = 46150;
constexpr int identityAddress = 46152;
constexpr int unreadAddress = 46162;
constexpr int ackAddress = 46163;
constexpr int clockAddress = 46165;
constexpr int adcStartAddress = 46179;
constexpr int counterStartAddress = 46180;
constexpr int adc8StartAddress = 46181;
constexpr int recordAddress = PanelEvent::recordAddress;
constexpr int adcResultAddress = 46328;
constexpr int counterResultAddress = 46332;
constexpr int clockFlagInput = 8;
constexpr int clockLogLimit = 1000;
// Firmware up to and including this version gets the old relay-event time layout in headRecord().
constexpr quint16 lastOldFirmware = 132;

constexpr quint8 illegalAddress = 2;
constexpr quint8 illegalValue = 3;
constexpr quint8 illegalFunction = 1;
constexpr quint8 busy = 6;

bool isControlCode(quint16 code)
{
    return code == 24 || code == 109 || code == 111 || code == 112;
}

// The whole range address..address+count-1 must lie inside first..last: with 255 relays, coils
// 10000..10254 pass and a range running to 10255 is refused.
bool within(int address, int count, int first, int last)
{
    return address >= first && address + count - 1 <= last;
}

// Any overlap counts: a read of 46330..46333 touches the counter result at 46332.
bool touches(int address, int count, int first, int last)
{
    return address <= last && address + count - 1 >= first;
}

quint8 byteAt(const QByteArray &image, int index)
{
    return quint8(image.at(index));
}

// The inverse of storing input registers into the image: what the panel
// answers for register r, so that a read-back rebuilds the same bytes.
QVector<quint16> registersOf(const QByteArray &image)
{
    QVector<quint16> regs(ConfigC2000PP::registerCount, 0);
    // Registers 0..2047 take four registers from each five-byte group starting at byte 512: r = 5
    // falls in group 1 (base 517) at position 1, so it is byte 518; position 2 joins two bytes,
    // low byte first.
    for (int r = 0; r < 2048; ++r) {
        const int base = 512 + 5 * (r / 4);
        switch (r % 4) {
        case 0:
            regs[r] = byteAt(image, base);
            break;
        case 1:
            regs[r] = byteAt(image, base + 1);
            break;
        case 2:
            regs[r] = quint16(byteAt(image, base + 2) | byteAt(image, base + 3) << 8);
            break;
        default:
            regs[r] = byteAt(image, base + 4);
            break;
        }
    }
    // One byte per register: register 2048 is byte 3072.
    for (int r = 2048; r < 2560; ++r)
        regs[r] = byteAt(image, r + 1024);
    // Two bytes per register, low first: register 2560 is bytes 4096 and 4097.
    for (int r = 2560; r < ConfigC2000PP::registerCount; ++r)
        regs[r] = quint16(byteAt(image, 2 * r - 1024) | byteAt(image, 2 * r - 1023) << 8);
    return regs;
}

} // namespace

PanelModel::PanelModel(QObject *parent) : QObject(parent)
{
    setImage(FixtureImage().image());
}

bool PanelModel::setImage(const QByteArray &image)
{
    // A refused image leaves the previous image, configuration and input registers as they were.
    if (image.size() < ConfigC2000PP::imageSize)
        return false;
    config.image = image;
    config.decode();
    input = registersOf(image);
    return true;
}

void PanelModel::setCounts(quint16 relayTotal, quint16 zoneTotal, quint16 partTotal)
{
    relays = relayTotal;
    zones = zoneTotal;
    parts = partTotal;
}

int PanelModel::zoneLimit() const
{
    // The register blocks of the map end there, whatever count is reported.
    return qMin<int>(zones, ConfigC2000PP::zoneCount);
}

int PanelModel::relayLimit() const
{
    return qMin<int>(relays, ConfigC2000PP::relayCount);
}

int PanelModel::partLimit() const
{
    return qMin<int>(parts, ConfigC2000PP::partCount);
}

void PanelModel::setZoneRegister(quint16 nSh, quint16 value)
{
    // Zero removes the entry, so zoneRegs holds only non-zero registers and zoneRegister() answers
    // 0 for the rest.
    if (value == 0)
        zoneRegs.remove(nSh);
    else
        zoneRegs[nSh] = value;
}

void PanelModel::setRelay(quint8 nRl, bool on)
{
    relayOn[nRl] = on;
}

int PanelModel::pushEvent(PanelEvent event)
{
    if (events.size() >= maxEvents)
        return -1;
    // An event without a valid time is stamped with the simulated clock, offset included.
    if (!event.time.isValid())
        event.time = clock();
    quint16 number = nextNumber;
    // A raw record that keeps its own number does not advance nextNumber; otherwise nextNumber is
    // incremented as a quint16, wrapping from 65535 to 0.
    if (!event.raw.isEmpty() && !event.replaceNumber)
        number = event.raw.first();
    else
        ++nextNumber;
    events.append({number, event});
    emit eventPushed(number);
    return number;
}

QVector<quint16> PanelModel::headRecord(int length) const
{
    if (events.isEmpty())
        return QVector<quint16>(qMax(0, length), 0);
    const LoggedEvent &head = events.first();
    return head.event.encode(head.number, length, firmwareVersion <= lastOldFirmware);
}

void PanelModel::setClock(const QDateTime &time)
{
    // Only the offset from the host clock is kept, so the simulated clock keeps running: setting
    // 10:00 at host time 09:00 stores 3600, and clock() adds it to every later reading.
    clockOffset = QDateTime::currentDateTime().secsTo(time);
}

PanelModel::Result PanelModel::read(QModbusDataUnit::RegisterType table, int address, int count)
{
    switch (table) {
    case QModbusDataUnit::Coils:
        return readCoils(address, count);
    case QModbusDataUnit::DiscreteInputs:
        return readDiscrete(address, count);
    case QModbusDataUnit::InputRegisters:
        return readInput(address, count);
    case QModbusDataUnit::HoldingRegisters:
        return readHolding(address, count);
    default:
        // Any other table, such as an invalid one, is refused as an illegal function.
        return {illegalFunction, {}};
    }
}

PanelModel::Result PanelModel::readCoils(int address, int count) const
{
    if (!within(address, count, coilBase + 1, coilBase + relayLimit()))
        return {illegalAddress, {}};
    Result result;
    for (int i = 0; i < count; ++i)
        result.values << quint16(relay(quint8(address - coilBase + i)) ? 1 : 0);
    return result;
}

PanelModel::Result PanelModel::readDiscrete(int address, int count) const
{
    // Only a single-bit read of discrete input 8 exists.
    if (address != clockFlagInput || count != 1)
        return {illegalAddress, {}};
    return {0, {quint16(clockFlag ? 1 : 0)}};
}

PanelModel::Result PanelModel::readInput(int address, int count) const
{
    if (!within(address, count, 0, ConfigC2000PP::registerCount - 1))
        return {illegalAddress, {}};
    return {0, input.mid(address, count)};
}

PanelModel::Result PanelModel::readHolding(int address, int count)
{
    // Zone n is holding register 39999 + n and its ADC value is 29999 + n; both blocks end at
    // zoneLimit().
    if (within(address, count, zoneBase + 1, zoneBase + zoneLimit()))
        return readZoneBlock(address - zoneBase, count, false);
    if (within(address, count, adcBase + 1, adcBase + zoneLimit()))
        return readZoneBlock(address - adcBase, count, true);
    // The record is served from where the host starts reading it, up to the
    // one-zone results that follow at 46328, whatever length it claims.
    const int recordSpan = qBound(1, eventRegisters(), adcResultAddress - recordAddress);
    // With 32-byte records the span is 16, so 46264..46279 serve the record; a read of 4 registers
    // at 46270 builds 10 registers and returns the last 4. A read may run past the span, and
    // encode() pads it with zeros.
    if (address >= recordAddress && address < recordAddress + recordSpan) {
        const int offset = address - recordAddress;
        return {0, headRecord(offset + count).mid(offset)};
    }
    if (oneZoneBusy(address, count))
        return {busy, {}};
    // Latching before the loop lets the first non-busy read after the delay see the new result.
    finishOneZone();
    Result result;
    for (int i = 0; i < count; ++i) {
        const std::optional<quint16> value = systemRegister(address + i);
        // One address without a register refuses the whole read with exception 2.
        if (!value)
            return {illegalAddress, {}};
        result.values << *value;
    }
    return result;
}

PanelModel::Result PanelModel::readZoneBlock(int first, int count, bool adcValues) const
{
    Result result;
    for (int nSh = first; nSh < first + count; ++nSh)
        result.values << (adcValues ? quint16(adc(quint16(nSh))) : zoneRegister(quint16(nSh)));
    return result;
}

bool PanelModel::oneZoneBusy(int address, int count) const
{
    // A reading in progress keeps its own result registers busy.
    if (oneZoneKind == OneZone::None || oneZoneReady())
        return false;
    // Both ADC starts (46179 and 46181) report at 46328 only; the counter uses 46332..46334.
    if (oneZoneKind == OneZone::Adc)
        return touches(address, count, adcResultAddress, adcResultAddress);
    return touches(address, count, counterResultAddress, counterResultAddress + 2);
}

void PanelModel::finishOneZone()
{
    // Nothing started, or still within the delay: the previous result stays.
    if (oneZoneKind == OneZone::None || !oneZoneReady())
        return;
    if (oneZoneKind == OneZone::Adc)
        adcResult = adc(oneZoneZone);
    else
        counterResult = counter(oneZoneZone);
    oneZoneKind = OneZone::None;
}

std::optional<quint16> PanelModel::systemRegister(int address) const
{
    if (address >= countsAddress && address <= recordBytesAddress) {
        // 46144..46150 hold relays, zones and partitions, three zero registers, then the record
        // length in bytes; 46151 is not in the map.
        const quint16 block[] = {relays, zones, parts, 0, 0, 0, recordBytes};
        return block[address - countsAddress];
    }
    if (address == identityAddress)
        return deviceType;
    if (address == identityAddress + 1)
        return firmwareVersion;
    // The unread count is capped to fit one register.
    if (address == unreadAddress)
        return quint16(qMin(events.size(), 0xFFFF));
    if (address >= clockAddress && address <= clockAddress + 2)
        return PanelEvent::clockRegisters(clock()).at(address - clockAddress);
    return oneZoneRegister(address);
}

std::optional<quint16> PanelModel::oneZoneRegister(int address) const
{
    if (address == adcResultAddress)
        return quint16(adcResult);
    if (address >= counterResultAddress && address <= counterResultAddress + 2) {
        // 46332 carries bits 32..47, 46333 bits 16..31 and 46334 bits 0..15: a counter of
        // 0x123456789ABC reads 0x1234, 0x5678, 0x9ABC.
        const int shift = 16 * (2 - (address - counterResultAddress));
        return quint16((counterResult >> shift) & 0xFFFF);
    }
    return std::nullopt;
}

bool PanelModel::oneZoneReady() const
{
    // The timer is invalid until the first start, so no reading is ever ready before one.
    return oneZoneTimer.isValid() && oneZoneTimer.elapsed() >= oneZoneDelayMs;
}

quint8 PanelModel::write(QModbusDataUnit::RegisterType table, int address,
                         const QVector<quint16> &values)
{
    // An empty write is refused with exception 3 before the table is checked.
    if (values.isEmpty())
        return illegalValue;
    if (table == QModbusDataUnit::Coils) {
        if (!within(address, values.size(), coilBase + 1, coilBase + relayLimit()))
            return illegalAddress;
        // Each coil in the range is set and logs its own relay event.
        for (int i = 0; i < values.size(); ++i)
            writeCoil(address + i, values[i]);
        return 0;
    }
    if (table != QModbusDataUnit::HoldingRegisters)
        return illegalFunction;
    // Three registers are taken only at the clock address; any other multi-register write gets
    // exception 2, and single writes go to writeHolding().
    if (address == clockAddress && values.size() == 3)
        return writeClock(values);
    if (values.size() != 1)
        return illegalAddress;
    return writeHolding(address, values.first());
}

quint8 PanelModel::writeHolding(int address, quint16 value)
{
    // Zone n is commanded at 39999 + n and partition n at 44095 + n.
    if (isZone(address - zoneBase))
        return commandZone(quint16(address - zoneBase), value);
    if (address > partBase && address <= partBase + partLimit())
        return commandPart(quint8(address - partBase), value);
    if (address == ackAddress) {
        acknowledge(value);
        return 0;
    }
    if (address == adcStartAddress || address == counterStartAddress || address == adc8StartAddress)
        return startOneZone(address, value);
    return illegalAddress;
}

quint8 PanelModel::writeCoil(int address, quint16 value)
{
    const quint8 nRl = quint8(address - coilBase);
    const bool on = value != 0;
    setRelay(nRl, on);
    PanelEvent event;
    event.code = relayEventCode;
    event.relay = nRl;
    event.relayState = on ? 1 : 0;
    pushEvent(event);
    emit relayCommanded(nRl, on);
    return 0;
}

quint8 PanelModel::writeClock(const QVector<quint16> &values)
{
    // The write flag is checked before the values, so a cleared flag answers exception 1 even for
    // an invalid date.
    if (!clockFlag)
        return illegalFunction;
    const QDateTime time = PanelEvent::clockFromRegisters(values);
    if (!time.isValid())
        return illegalValue;
    clockLog.append(values);
    // The log is capped at 1000 entries by dropping the oldest.
    if (clockLog.size() > clockLogLimit)
        clockLog.removeFirst();
    setClock(time);
    emit clockWritten(time);
    return 0;
}

quint8 PanelModel::commandZone(quint16 nSh, quint16 code)
{
    if (!isControlCode(code))
        return illegalValue;
    applyZoneCommand(nSh, code);
    emit zoneCommanded(nSh, code);
    return 0;
}

quint8 PanelModel::commandPart(quint8 nPart, quint16 code)
{
    if (!isControlCode(code))
        return illegalValue;
    // Members are sorted so events are logged in ascending zone order; members beyond zoneLimit()
    // are skipped, and the command succeeds even when none remain.
    QList<quint16> members = config.partZones(nPart).values();
    std::sort(members.begin(), members.end());
    for (quint16 nSh : members)
        if (isZone(nSh))
            applyZoneCommand(nSh, code);
    emit partCommanded(nPart, code);
    return 0;
}

void PanelModel::applyZoneCommand(quint16 nSh, quint16 code)
{
    // The command code is also the state the zone takes and the event it logs.
    setZoneState(nSh, quint8(code));
    PanelEvent event;
    event.code = quint8(code);
    event.zone = nSh;
    const int part = config.getShPart(nSh);
    // Only partition numbers 1..254 get a partition tag.
    if (part >= 1 && part <= 254)
        event.part = part;
    pushEvent(event);
}

quint8 PanelModel::startOneZone(int address, quint16 nSh)
{
    if (!isZone(nSh))
        return illegalValue;
    // Both 46179 and 46181 start an ADC reading.
    oneZoneKind = address == counterStartAddress ? OneZone::Counter : OneZone::Adc;
    oneZoneZone = nSh;
    // A new start replaces any reading in progress, whose result is then never latched.
    oneZoneTimer.start();
    emit oneZoneStarted(quint16(address), nSh);
    return 0;
}

void PanelModel::acknowledge(quint16 number)
{
    // Only the number of the event in front removes it; any other number is
    // accepted and changes nothing, as the panel does.
    if (events.isEmpty() || events.first().number != number)
        return;
    events.removeFirst();
    // Counts only events actually removed, not ignored acknowledgements.
    ++acknowledged;
    emit eventAcknowledged(number);
}
