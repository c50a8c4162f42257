/*
 * Serves monitoring clients on a local link and a TCP link: it pushes panel events, zone and relay
 * states, ADC and counter readings, link statistics, configuration and descriptions to every
 * connected client, and answers their requests. Every message is a QDataStream byte array that
 * begins with a one-byte code. Incoming bytes go through readyReadLocal or readyReadTcp to
 * processRequest, which reads the code, dispatches through answer, and sends any reply back on the
 * same link. Push and request handlers dereference config, panel, state, eventStore and modbus,
 * which only setConfig assigns here, so it must run before any panel signal or request arrives.
 * Readings of zones that have a history threshold are also appended to per-zone history files,
 * held back by threshold and period.
 */
#include "app/OrvikMonitoring.h"

#include "app/OrvikConfig.h"
#include "core/BoundedStreamReader.h"
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"

#include <QDataStream>
#include <QDateTime>
#include <QVector>

#include <algorithm>
#include <limits>

namespace {

// Every message written or read here uses this one stream version, so both ends encode each type
// the same way.
constexpr int streamVersion = QDataStream::Qt_5_13;

using Code = OrvikMonitoring::MonitoringCode;
using Statistics = OrvikMonitoring::MonitoringStatistics;

// The whole code is compared, so that 280 is not taken for 24.
bool isZoneCommand(qint32 command)
{
    return command == 24 || command == 109 || command == 111 || command == 112;
}

// Only 24 and 109 reach a partition; any other command code is accepted and read but sent nowhere.
bool isPartitionCommand(qint32 command)
{
    return command == 24 || command == 109;
}

// The stream writes into the caller's byte array; a message begins with
// its code.
void startMessage(QDataStream &out, Code code)
{
    out.setVersion(streamVersion);
    out << qint8(code);
}

// Fields are written in argument order after the code byte: message(Code::ZoneState, qint16(5),
// qint8(3)) gives the code byte, two bytes of zone and one byte of state, four bytes in all.
template <typename... Fields> QByteArray message(Code code, const Fields &...fields)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, code);
    ((out << fields), ...);
    return bytes;
}

template <typename... Fields> QByteArray statistics(Statistics kind, const Fields &...fields)
{
    // The byte after the code names the kind of statistic, then come the kind's own fields.
    return message(Code::Statistics, qint8(kind), fields...);
}

// A reply that has the form of a push.
void writeMessage(QDataStream &out, const QByteArray &message)
{
    // Raw bytes, with no length prefix: streaming the QByteArray with << would put a 32-bit size
    // before it and change the reply's shape.
    out.writeRawData(message.constData(), message.size());
}

// Every field was there and nothing is left over: a request of another
// shape is not one the tool sends, whatever Qt would make of it.
bool complete(const QDataStream &in)
{
    return in.status() == QDataStream::Ok && in.atEnd();
}

// A set's elements, as unsigned numbers in ascending order. A set holds
// each value once, so its count cannot exceed the values the type has.
template <typename Unsigned, typename Signed>
bool readAscendingSet(QDataStream &in, QVector<Unsigned> &numbers)
{
    QVector<Signed> elements;
    // For quint8 this is 256, for quint16 65536; the sum is taken in 32 bits, so it does not wrap
    // to zero.
    const quint32 distinctValues = quint32(std::numeric_limits<Unsigned>::max()) + 1;
    // If the sequence cannot be read within this count, false goes back up and the whole request
    // is rejected.
    if (!BoundedStreamReader(in).readSequence(elements, distinctValues))
        return false;
    numbers.clear();
    for (Signed element : elements)
        numbers.append(Unsigned(element));
    std::sort(numbers.begin(), numbers.end());
    // Sorting then erasing duplicates turns {3, 1, 3} into {1, 3}, so each target is commanded
    // once and in ascending order.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return true;
}

// i runs in 64 bits: first + n must not wrap near the top of the index range.
void writeRecords(QDataStream &out, SimpleFileDB &file, qint32 first, quint8 n)
{
    // The end is clamped to the file's count: first 10, n 5 and 12 records give end 12, so records
    // 10 and 11 are written; a first at or past the count writes nothing.
    const qint64 end = qMin<qint64>(qint64(first) + n, file.count);
    for (qint64 i = first; i < end; ++i)
        out << qint32(i) << file.record(int(i));
}

OrvikMonitoring::HistoryRecord appendRecord(SimpleFileDB &file, const QByteArray &bytes)
{
    const int index = file.append(bytes);
    // A negative index means the file did not take the record; the empty result that follows is
    // what callers read as no record stored.
    if (index < 0)
        return {};
    return {index, bytes};
}

void writeHistoryTail(QDataStream &out, const OrvikMonitoring::HistoryRecord &record)
{
    // The index and record are added only when a record was stored, so a push without this tail
    // tells the client that the history did not grow.
    if (!record.bytes.isEmpty())
        out << qint32(record.index) << record.bytes;
}

void writeReadings(QDataStream &out, const QMap<quint16, qint16> &values)
{
    // By hand: the tool expects ascending keys whatever Qt's deprecation
    // settings make its own map writer do.
    out << quint32(values.size());
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        out << qint16(it.key()) << it.value();
}

} // namespace

OrvikMonitoring::OrvikMonitoring(QObject *parent) : QObject(parent)
{
    // Both links feed the same handlers; they differ only in which client set a connection joins
    // and which link a reply goes back on.
    connect(&localLink, &ServerLink::newConnection, this, &OrvikMonitoring::newLocalConnection);
    connect(&localLink, &ServerLink::delConnection, this, &OrvikMonitoring::delLocalConnection);
    connect(&localLink, &ServerLink::readyRead, this, &OrvikMonitoring::readyReadLocal);
    connect(&tcpLink, &ServerLink::newConnection, this, &OrvikMonitoring::newTcpConnection);
    connect(&tcpLink, &ServerLink::delConnection, this, &OrvikMonitoring::delTcpConnection);
    connect(&tcpLink, &ServerLink::readyRead, this, &OrvikMonitoring::readyReadTcp);
}

OrvikMonitoring::~OrvikMonitoring() = default;

void OrvikMonitoring::setConfig(OrvikConfig *orvikConfig)
{
    // Only the first non-null configuration is taken; later calls return at once, so no signal is
    // connected twice.
    if (config != nullptr || orvikConfig == nullptr)
        return;
    config = orvikConfig;
    panel = &config->c2000pp;
    modbus = &config->modbus;
    eventStore = &config->eventStore;
    state = &config->state;

    // The panel and the configuration can both report a new panel configuration; either one pushes
    // it to all clients.
    connect(panel, &C2000PP::signalNewConfigC2000PP, this, &OrvikMonitoring::slotNewConfigC2000PP);
    connect(config, &OrvikConfig::signalNewConfigC2000PP, this,
            &OrvikMonitoring::slotNewConfigC2000PP);
    connect(config, &OrvikConfig::signalNewDescriptions, this,
            &OrvikMonitoring::slotNewDescriptions);
    connectPanel();
}

void OrvikMonitoring::connectPanel()
{
    connect(panel, &C2000PP::eventReceived, this, &OrvikMonitoring::slotEventReceived);
    connect(panel, &C2000PP::versionChanged, this, &OrvikMonitoring::slotVersionChanged);
    connect(panel, &C2000PP::shStateChanged, this, &OrvikMonitoring::slotShStateChanged);
    connect(panel, &C2000PP::rlStateChanged, this, &OrvikMonitoring::slotRlStateChanged);
    connect(panel, &C2000PP::shOneCounter, this, &OrvikMonitoring::slotOneCounter);
    connect(panel, &C2000PP::shOneADC, this, &OrvikMonitoring::slotOneAdc);
    connect(panel, &C2000PP::shMultiADC, this, &OrvikMonitoring::slotMultiAdc);
    connect(panel, &C2000PP::satisticsRxTxOneSec, this, &OrvikMonitoring::slotRxTxOneSec);
    connect(panel, &C2000PP::satisticsRxTxOneMin, this, &OrvikMonitoring::slotRxTxOneMin);
    connect(panel, &C2000PP::satisticsModbusState, this, &OrvikMonitoring::slotLinkState);
    connect(panel, &C2000PP::satisticsModbusEroor, this, &OrvikMonitoring::slotLinkError);
}

// ---- Clients ----

void OrvikMonitoring::newLocalConnection(qintptr socketDescriptor)
{
    // Clients are keyed by socket descriptor; sendToAll reaches only descriptors still in these
    // sets, so a dropped connection stops getting pushes once delLocalConnection removes it.
    localClients.insert(socketDescriptor);
}

void OrvikMonitoring::newTcpConnection(qintptr socketDescriptor)
{
    tcpClients.insert(socketDescriptor);
}

void OrvikMonitoring::delLocalConnection(qintptr socketDescriptor)
{
    localClients.remove(socketDescriptor);
}

void OrvikMonitoring::delTcpConnection(qintptr socketDescriptor)
{
    tcpClients.remove(socketDescriptor);
}

void OrvikMonitoring::readyReadLocal(qintptr socketDescriptor, QByteArray data)
{
    // The link is passed on so that a reply leaves by the link the request came in on.
    processRequest(localLink, socketDescriptor, data);
}

void OrvikMonitoring::readyReadTcp(qintptr socketDescriptor, QByteArray data)
{
    processRequest(tcpLink, socketDescriptor, data);
}

// The local clients first.
void OrvikMonitoring::sendToAll(const QByteArray &message)
{
    localLink.sendToEach(localClients, message);
    tcpLink.sendToEach(tcpClients, message);
}

// ---- Pushes ----

void OrvikMonitoring::slotNewConfigC2000PP()
{
    sendToAll(panelConfigMessage());
}

void OrvikMonitoring::slotNewDescriptions()
{
    sendToAll(descriptionsMessage());
}

// Dispatch, store and acknowledgement keep their order whatever the store
// does: an event that cannot be stored still reaches every client, with an
// index that names no record, and the panel's log moves on.
void OrvikMonitoring::slotEventReceived(const EventC2000PP &event)
{
    const QByteArray record = event.toByteArray();
    const int index = eventStore->append(record);
    if (index < 0) {
        qCritical("[OrvikMonitoring::slotEventReceived] Событие не записано в базу событий: "
                  "код %u, номер %u, раздел %u, пользователь %u, время %s, запись %s",
                  event.code, event.number, event.part, event.user,
                  qUtf8Printable(event.dateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"))),
                  record.toHex().constData());
    }
    sendToAll(message(Code::Event, qint32(index), record));
}

void OrvikMonitoring::slotVersionChanged(ushort ver)
{
    // A push follows only when setVersion returns true; a false return sends nothing.
    if (state->setVersion(ver))
        sendToAll(versionMessage());
}

void OrvikMonitoring::slotShStateChanged(ushort nSh, uchar value)
{
    // The panel's configuration goes to the state along with the new value; the push happens only
    // on a true return.
    if (state->setShState(nSh, value, &panel->config))
        sendToAll(message(Code::ZoneState, qint16(nSh), qint8(value)));
}

void OrvikMonitoring::slotRlStateChanged(uchar nRl, bool on)
{
    if (state->setRlState(nRl, on))
        sendToAll(message(Code::RelayState, qint8(nRl), on));
}

void OrvikMonitoring::slotOneCounter(ushort nSh, qulonglong counter)
{
    // The state is updated and the reading pushed on every call; only the history append is
    // conditional.
    state->setOneCounter(nSh, counter);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::Counter);
    // Counter push: code, zone, full 64-bit counter, then an optional index and record when
    // history grew.
    out << qint16(nSh) << qint64(counter);
    if (recordsHistory(nSh))
        writeHistoryTail(out, appendCounterHistory(nSh, counter));
    sendToAll(bytes);
}

void OrvikMonitoring::slotOneAdc(ushort nSh, short value)
{
    state->setOneADC(nSh, value);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::Adc);
    out << qint16(nSh) << qint16(value);
    if (recordsHistory(nSh))
        writeHistoryTail(out, appendAdcHistory(nSh, value));
    sendToAll(bytes);
}

void OrvikMonitoring::slotMultiAdc(const QMap<quint16, qint16> &values)
{
    state->setMultiADC(values);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::MultiAdc);
    writeReadings(out, values);
    // After the readings, each zone that stored a history record adds its zone, index and record;
    // zones without a stored record add nothing, so the tail may be empty.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (!recordsHistory(it.key()))
            continue;
        const HistoryRecord record = appendAdcHistory(it.key(), it.value());
        if (!record.bytes.isEmpty())
            out << qint16(it.key()) << qint32(record.index) << record.bytes;
    }
    sendToAll(bytes);
}

void OrvikMonitoring::slotRxTxOneSec(ushort sent, ushort received)
{
    // The counts are cast to qint16, so a value above 32767 goes out with the same 16 bits but
    // reads back negative as signed.
    sendToAll(statistics(Statistics::PerSecond, qint16(sent), qint16(received)));
}

void OrvikMonitoring::slotRxTxOneMin(ushort sent, ushort received)
{
    sendToAll(statistics(Statistics::PerMinute, qint16(sent), qint16(received)));
}

void OrvikMonitoring::slotLinkState(bool up)
{
    sendToAll(statistics(Statistics::LinkState, up));
}

void OrvikMonitoring::slotLinkError(const QString &text)
{
    sendToAll(statistics(Statistics::LinkError, text));
}

QByteArray OrvikMonitoring::panelConfigMessage() const
{
    // The whole panel configuration goes out through its own stream operator, after the code byte.
    return message(Code::PanelConfig, panel->config);
}

QByteArray OrvikMonitoring::descriptionsMessage() const
{
    const ConfigC2000PP &panelConfig = panel->config;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::Descriptions);
    // Four lists in fixed order, zones, relays, partitions, users, each preceded by its size as
    // qint32, so the client splits them by the counts alone.
    for (const QVector<QString> *list :
         {&panelConfig.shDescriptions, &panelConfig.rlDescriptions, &panelConfig.partDescriptions,
          &panelConfig.userDescriptions}) {
        out << qint32(list->size());
        for (const QString &text : *list)
            out << text;
    }
    return bytes;
}

QByteArray OrvikMonitoring::versionMessage() const
{
    // Whether the panel is connected is taken from its Modbus device state when the message is
    // built, not stored.
    const bool connected = panel->deviceState == QModbusDevice::ConnectedState;
    return message(Code::Version, qint16(state->version), connected, modbus->lastErrorText);
}

// ---- Histories ----

bool OrvikMonitoring::recordsHistory(quint16 nSh) const
{
    // A zone records history only when it has a threshold entry; an entry of zero still counts.
    return config->historySettings.thresholds.contains(nSh);
}

// A last record stamped after now (the clock was set back) holds further
// records back until the clock has passed it.
bool OrvikMonitoring::periodPassed(quint16 nSh, quint32 lastTime, qint64 now) const
{
    // Periods are kept in minutes. A zone with no period entry gets 0, so now minus last is at
    // least 0 and every reading is recorded unless the clock was set back.
    const qint64 period = qint64(config->historySettings.periods.value(nSh)) * 60;
    return now - qint64(lastTime) >= period;
}

OrvikMonitoring::HistoryRecord OrvikMonitoring::appendAdcHistory(quint16 nSh, qint16 value)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // true lets the configuration create the zone's file on the first reading to be recorded.
    SimpleFileDB *file = historyFile(History::Adc, nSh, true);
    if (file == nullptr)
        return {};
    if (file->count > 0) {
        AdcC2000PP last;
        last.fromByteArray(file->record(file->count - 1));
        // The threshold counts hundredths of the converted value, a raw unit
        // is 1/256 of it: change >= threshold × 2.56, in whole numbers.
        const qint64 change = qAbs(int(value) - int(last.adc));
        const qint64 threshold = config->historySettings.thresholds.value(nSh);
        // With threshold 50, a change of 128 raw units gives 12800, not below 12800, and is
        // recorded; a change of 127 gives 12700 and is kept back unless the period has passed.
        if (change * 100 < threshold * 256 && !periodPassed(nSh, last.time, now))
            return {};
    }
    AdcC2000PP record;
    // The time is stored in 32 bits, as seconds since the epoch.
    record.time = quint32(now);
    record.adc = value;
    return appendRecord(*file, record.toByteArray());
}

// The file keeps the low 32 bits, so the change is measured on them: a
// counter past 2^32 would otherwise differ from its stored value at every
// reading and grow the history without end. A value below the stored one
// wraps to a huge change and is recorded at once.
OrvikMonitoring::HistoryRecord OrvikMonitoring::appendCounterHistory(quint16 nSh, quint64 counter)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    SimpleFileDB *file = historyFile(History::Counter, nSh, true);
    if (file == nullptr)
        return {};
    if (file->count > 0) {
        CounterC2000PP last;
        last.fromByteArray(file->record(file->count - 1));
        // Stored 100 and a counter of 2^32 + 150 give low bits 150 and a change of 50; a counter
        // of 90 gives 90 - 100, which wraps to a huge change.
        const quint64 change = quint64(quint32(counter)) - last.counter;
        const quint64 threshold = config->historySettings.thresholds.value(nSh);
        if (change < threshold && !periodPassed(nSh, last.time, now))
            return {};
    }
    CounterC2000PP record;
    record.time = quint32(now);
    record.counter = counter;
    return appendRecord(*file, record.toByteArray());
}

SimpleFileDB *OrvikMonitoring::historyFile(History kind, quint16 nSh, bool create)
{
    // Requests pass false, so asking about a zone never creates its file; only readings that pass
    // the checks do.
    return kind == History::Adc ? config->adcFile(nSh, create) : config->counterFile(nSh, create);
}

// ---- Requests ----

void OrvikMonitoring::processRequest(ServerLink &link, qintptr socketDescriptor,
                                     const QByteArray &request)
{
    // Every request starts with its one-byte code; a request too short to hold it fails the status
    // check below and is dropped.
    QDataStream in(request);
    in.setVersion(streamVersion);
    qint8 code = 0;
    in >> code;
    QByteArray reply;
    QDataStream out(&reply, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    // A false return from answer means the fields did not match the code's shape: the request is
    // logged and nothing is sent back.
    if (in.status() != QDataStream::Ok || !answer(Code(code), in, out)) {
        qCritical("[OrvikMonitoring::processRequest] Запрос %d клиента %lld отброшен: неверный "
                  "формат (%d байт)",
                  code, qlonglong(socketDescriptor), request.size());
        return;
    }
    // Commands, unknown codes and some empty answers leave the reply empty, and then nothing goes
    // to the client.
    if (!reply.isEmpty())
        emit link.sendData(socketDescriptor, reply);
}

// Each handler reads its own fields and checks that the request ends exactly there; handlers that
// receive only the input stream never reply.
bool OrvikMonitoring::answer(MonitoringCode code, QDataStream &in, QDataStream &out)
{
    switch (code) {
    case Code::GetPanelConfig:
        return answerPanelConfig(in, out);
    case Code::GetDescriptions:
        return answerDescriptions(in, out);
    case Code::GetVersion:
        return answerVersion(in, out);
    case Code::GetEventCount:
        return answerEventCount(in, out);
    case Code::GetEvents:
        return answerEvents(in, out);
    case Code::GetZoneStates:
        return answerZoneStates(in, out);
    case Code::GetRelayStates:
        return answerRelayStates(in, out);
    case Code::ZoneCommand:
        return zoneCommand(in);
    case Code::PartitionCommand:
        return partitionCommand(in);
    case Code::RelayCommand:
        return relayCommand(in);
    case Code::GetAdcCount:
        return answerHistoryCount(in, out, History::Adc);
    case Code::GetAdcRecords:
        return answerHistoryRecords(in, out, History::Adc);
    case Code::GetCounterCount:
        return answerHistoryCount(in, out, History::Counter);
    case Code::GetCounterRecords:
        return answerHistoryRecords(in, out, History::Counter);
    default:
        // Replies, pushes and unknown codes are not requests: ignored.
        return true;
    }
}

bool OrvikMonitoring::answerPanelConfig(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    // Without a configuration image the request is valid but the reply stays empty, so the client
    // gets no answer yet.
    if (!panel->config.image.isEmpty())
        out << qint8(Code::PanelConfig) << panel->config;
    return true;
}

bool OrvikMonitoring::answerDescriptions(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    // The reply is byte for byte the push a client gets when descriptions change.
    writeMessage(out, descriptionsMessage());
    return true;
}

bool OrvikMonitoring::answerVersion(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    writeMessage(out, versionMessage());
    return true;
}

bool OrvikMonitoring::answerEventCount(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    // The count is the event store's count as qint32; events can then be fetched by index from 0
    // up to it.
    out << qint8(Code::EventCount) << qint32(eventStore->count);
    return true;
}

bool OrvikMonitoring::answerEvents(QDataStream &in, QDataStream &out)
{
    qint32 first = 0;
    // n is one byte, so a single reply carries at most 255 events, each as its index and record.
    quint8 n = 0;
    in >> first >> n;
    if (!complete(in))
        return false;
    out << qint8(Code::Events);
    writeRecords(out, *eventStore, first, n);
    return true;
}

bool OrvikMonitoring::answerZoneStates(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    const QMap<quint16, quint8> &zones = state->zoneStates();
    // The state's map is written as a count, then zone and state pairs in the map's ascending key
    // order.
    out << qint8(Code::ZoneStates) << quint32(zones.size());
    for (auto it = zones.cbegin(); it != zones.cend(); ++it)
        out << qint16(it.key()) << qint8(it.value());
    return true;
}

bool OrvikMonitoring::answerRelayStates(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    const QMap<quint8, bool> &relays = state->relayStates();
    // The relay map is written as a count, then relay number and on/off pairs in ascending order.
    out << qint8(Code::RelayStates) << quint32(relays.size());
    for (auto it = relays.cbegin(); it != relays.cend(); ++it)
        out << qint8(it.key()) << it.value();
    return true;
}

bool OrvikMonitoring::zoneCommand(QDataStream &in)
{
    qint32 command = 0;
    in >> command;
    QVector<quint16> zones;
    // The command comes before the zone set; both must be read and the request must end there
    // before anything is done.
    if (!readAscendingSet<quint16, qint16>(in, zones) || !complete(in))
        return false;
    // A well-formed request with another command code is accepted, but no zone is commanded.
    if (isZoneCommand(command)) {
        for (quint16 nSh : zones)
            panel->controlSh(nSh, uchar(command));
    }
    return true;
}

bool OrvikMonitoring::partitionCommand(QDataStream &in)
{
    qint32 command = 0;
    in >> command;
    QVector<quint8> parts;
    if (!readAscendingSet<quint8, qint8>(in, parts) || !complete(in))
        return false;
    if (isPartitionCommand(command)) {
        for (quint8 nPart : parts)
            panel->controlPart(nPart, uchar(command));
    }
    return true;
}

bool OrvikMonitoring::relayCommand(QDataStream &in)
{
    bool on = false;
    in >> on;
    QVector<quint8> relays;
    if (!readAscendingSet<quint8, qint8>(in, relays) || !complete(in))
        return false;
    // Every relay in the set is switched to the same state; unlike zones and partitions, no
    // command code is checked.
    for (quint8 nRl : relays)
        panel->controlRelay(nRl, on);
    return true;
}

bool OrvikMonitoring::answerHistoryCount(QDataStream &in, QDataStream &out, History kind)
{
    qint16 nSh = 0;
    in >> nSh;
    if (!complete(in))
        return false;
    const SimpleFileDB *file = historyFile(kind, quint16(nSh), false);
    const Code reply = kind == History::Adc ? Code::AdcCount : Code::CounterCount;
    // The reply echoes the zone as sent; a zone with no file reports 0 records instead of leaving
    // the reply empty.
    out << qint8(reply) << nSh << qint32(file != nullptr ? file->count : 0);
    return true;
}

bool OrvikMonitoring::answerHistoryRecords(QDataStream &in, QDataStream &out, History kind)
{
    qint16 nSh = 0;
    qint32 first = 0;
    quint8 n = 0;
    in >> nSh >> first >> n;
    if (!complete(in))
        return false;
    SimpleFileDB *file = historyFile(kind, quint16(nSh), false);
    // Unlike the count request, a zone with no file gets no reply at all here.
    if (file == nullptr)
        return true;
    out << qint8(kind == History::Adc ? Code::AdcRecords : Code::CounterRecords) << nSh;
    // Records from first onward, at most n and clamped to the file's count, each written as index
    // and bytes after the echoed zone.
    writeRecords(out, *file, first, n);
    return true;
}
