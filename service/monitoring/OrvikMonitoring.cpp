/*
 * Turns what the panel link reports into pushes to every monitoring client, and answers client
 * requests on the local and TCP monitoring canals. bind stores the inputs once, builds the history
 * recorder, routes panel events through EventRoad, whose push sends message 12, and connects the
 * panel's signals. Each push slot updates the state model first, then sends one message to both
 * canals; the counter and ADC slots also append to the zone's history and add the appended record
 * to that message. processRequest reads the one-byte code and hands the rest to a handler that
 * parses it, rejects it if incomplete, and writes at most one reply. Requests read through the
 * pointers bind sets, so bind must run before the canals serve.
 */
#include "service/monitoring/OrvikMonitoring.h"

#include "core/BoundedStreamReader.h"
#include "core/SimpleFileDB.h"
#include "core/WireMessage.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "panel/model/HistoryFiles.h"
#include "panel/model/StateC2000PP.h"

#include <QDataStream>
#include <QVector>

#include <algorithm>
#include <limits>

namespace {

using Code = OrvikMonitoring::MonitoringCode;
using Statistics = OrvikMonitoring::MonitoringStatistics;

// The whole code is compared, so that 280 is not taken for 24.
bool isZoneCommand(qint32 command)
{
    // zoneCommand narrows the code to uchar only after this check passes, so a code that would
    // truncate to an accepted value is already rejected.
    return command == 24 || command == 109 || command == 111 || command == 112;
}

bool isPartitionCommand(qint32 command)
{
    // Partition commands accept only two of the four zone codes, 24 and 109.
    return command == 24 || command == 109;
}

using WireMessage::complete;

// The stream writes into the caller's byte array; a message begins with
// its code.
void startMessage(QDataStream &out, Code code)
{
    // The version must match the one processRequest reads with, or the clients decode fields with
    // a different layout.
    out.setVersion(WireMessage::streamVersion);
    out << qint8(code);
}

template <typename... Fields> QByteArray message(Code code, const Fields &...fields)
{
    return WireMessage::build(code, fields...);
}

template <typename... Fields> QByteArray statistics(Statistics kind, const Fields &...fields)
{
    // The statistics message is code 1, then the kind byte, then the kind's fields: PerSecond with
    // 5 sent and 7 received gives Statistics, 0, 5, 7.
    return message(Code::Statistics, qint8(kind), fields...);
}

// A set's elements, as unsigned numbers in ascending order. A set holds
// each value once, so its count cannot exceed the values the type has.
template <typename Unsigned, typename Signed>
bool readAscendingSet(QDataStream &in, QVector<Unsigned> &numbers)
{
    QVector<Signed> elements;
    // The count limit is one more than the type's maximum: 256 for quint8, 65536 for quint16. A
    // longer sequence fails the read and the request is dropped as malformed.
    const quint32 distinctValues = quint32(std::numeric_limits<Unsigned>::max()) + 1;
    if (!BoundedStreamReader(in).readSequence(elements, distinctValues))
        return false;
    numbers.clear();
    // The signed wire value is reinterpreted, not clamped: qint8 -1 becomes relay or partition
    // 255, and qint16 -1 becomes zone 65535.
    for (Signed element : elements)
        numbers.append(Unsigned(element));
    // Sorting and then removing adjacent duplicates turns {3, 1, 3} into {1, 3}. Each listed
    // number is then commanded once, in ascending order.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return true;
}

// i runs in 64 bits: first + n must not wrap near the top of the index range.
void writeRecords(QDataStream &out, SimpleFileDB &file, qint32 first, quint8 n)
{
    // end is clipped to the file's count. With first 98, n 5 and 100 records, records 98 and 99 go
    // out; a first at or past the count, or n 0, writes no pairs.
    const qint64 end = qMin<qint64>(qint64(first) + n, file.count);
    for (qint64 i = first; i < end; ++i)
        out << qint32(i) << file.record(int(i));
}

void writeHistoryTail(QDataStream &out, const HistoryRecorder::Record &record)
{
    // Empty bytes mean the recorder appended nothing. No tail is written, so the message ends
    // right after the reading.
    if (!record.bytes.isEmpty())
        out << qint32(record.index) << record.bytes;
}

void writeReadings(QDataStream &out, const QMap<quint16, qint16> &values)
{
    // By hand: the tool expects ascending keys whatever Qt's deprecation
    // settings make its own map writer do.
    out << quint32(values.size());
    // QMap iterates in ascending key order, and each key is written as a signed 16-bit zone
    // number.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        out << qint16(it.key()) << it.value();
}

} // namespace

OrvikMonitoring::OrvikMonitoring(QObject *parent) : QObject(parent)
{
    // Both canals share one handler, but each passes itself, so a reply goes back on the canal the
    // request came in on.
    connect(&local, &CanalClients::request, this,
            [this](qintptr socketDescriptor, const QByteArray &data) {
                processRequest(local, socketDescriptor, data);
            });
    connect(&tcp, &CanalClients::request, this,
            [this](qintptr socketDescriptor, const QByteArray &data) {
                processRequest(tcp, socketDescriptor, data);
            });
}

OrvikMonitoring::~OrvikMonitoring() = default;

void OrvikMonitoring::bind(const MonitoringInputs &inputs)
{
    // A non-null panel means bind already ran; a later call changes nothing.
    if (panel != nullptr)
        return;
    panel = &inputs.panel;
    modbus = &inputs.modbus;
    eventStore = &inputs.eventStore;
    state = &inputs.state;
    historyFiles = &inputs.historyFiles;
    history = std::make_unique<HistoryRecorder>(inputs.clock, inputs.historyFiles,
                                                inputs.historySettings);
    connect(panel, &C2000PP::signalNewConfigC2000PP, this, &OrvikMonitoring::slotNewConfigC2000PP);
    // The push gets the index the store gave the record; per EventRoad this is -1 when the record
    // was not written.
    events.bind(*panel, *eventStore, [this](int index, const QByteArray &record) {
        sendToAll(message(Code::Event, qint32(index), record));
    });
    connectPanel();
}

void OrvikMonitoring::connectPanel()
{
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

// The local clients first.
void OrvikMonitoring::sendToAll(const QByteArray &message)
{
    local.sendToAll(message);
    tcp.sendToAll(message);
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

void OrvikMonitoring::slotVersionChanged(ushort ver)
{
    // A version message goes out only when setVersion returns true. The same gate applies to the
    // zone and relay state pushes below.
    if (state->setVersion(ver))
        sendToAll(versionMessage());
}

void OrvikMonitoring::slotShStateChanged(ushort nSh, uchar value)
{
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
    // The state is updated whether or not the zone keeps a history. The message carries code 19,
    // the zone and the 64-bit counter. An index and record follow only when the zone has a
    // threshold and the recorder appended a reading.
    state->setOneCounter(nSh, counter);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::Counter);
    out << qint16(nSh) << qint64(counter);
    if (history->records(nSh))
        writeHistoryTail(out, history->appendCounter(nSh, counter));
    sendToAll(bytes);
}

void OrvikMonitoring::slotOneAdc(ushort nSh, short value)
{
    state->setOneADC(nSh, value);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::Adc);
    out << qint16(nSh) << qint16(value);
    if (history->records(nSh))
        writeHistoryTail(out, history->appendAdc(nSh, value));
    sendToAll(bytes);
}

void OrvikMonitoring::slotMultiAdc(const QMap<quint16, qint16> &values)
{
    state->setMultiADC(values);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::MultiAdc);
    writeReadings(out, values);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // Zones without a history threshold are sent in the map but never appended.
        if (!history->records(it.key()))
            continue;
        const HistoryRecorder::Record record = history->appendAdc(it.key(), it.value());
        if (!record.bytes.isEmpty())
            out << qint16(it.key()) << qint32(record.index) << record.bytes;
    }
    sendToAll(bytes);
}

void OrvikMonitoring::slotRxTxOneSec(ushort sent, ushort received)
{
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
    return message(Code::PanelConfig, panel->config);
}

QByteArray OrvikMonitoring::descriptionsMessage() const
{
    const ConfigC2000PP &panelConfig = panel->config;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    startMessage(out, Code::Descriptions);
    // The four lists go in a fixed order: zones, relays, partitions, users. Each list is its count
    // followed by its strings.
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
    // Connected is true only in ConnectedState; connecting or closing states report false.
    const bool connected = panel->deviceState == QModbusDevice::ConnectedState;
    return message(Code::Version, qint16(state->version), connected, modbus->lastErrorText);
}

// ---- Histories ----

SimpleFileDB *OrvikMonitoring::historyFile(History kind, quint16 nSh, bool create)
{
    // Request handlers pass create false, so asking about a zone never creates its history file.
    // HistoryRecorder opens files with create true.
    return kind == History::Adc ? historyFiles->adcFile(nSh, create)
                                : historyFiles->counterFile(nSh, create);
}

// ---- Requests ----

void OrvikMonitoring::processRequest(CanalClients &canal, qintptr socketDescriptor,
                                     const QByteArray &request)
{
    QDataStream in(request);
    in.setVersion(WireMessage::streamVersion);
    qint8 code = 0;
    in >> code;
    QByteArray reply;
    QDataStream out(&reply, QIODevice::WriteOnly);
    out.setVersion(WireMessage::streamVersion);
    // A request too short to hold its code fails the status check and is logged and dropped like a
    // malformed one.
    if (in.status() != QDataStream::Ok || !answer(Code(code), in, out)) {
        qCritical("[OrvikMonitoring::processRequest] Запрос %d клиента %lld отброшен: неверный "
                  "формат (%d байт)",
                  code, qlonglong(socketDescriptor), request.size());
        return;
    }
    // Commands and ignored codes write nothing, and neither does a config request before any
    // config exists; in those cases no reply is sent.
    if (!reply.isEmpty())
        canal.send(socketDescriptor, reply);
}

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
    // Returning true here keeps these codes out of the malformed-request log.
    default:
        // Replies, pushes and unknown codes are not requests: ignored.
        return true;
    }
}

bool OrvikMonitoring::answerPanelConfig(QDataStream &in, QDataStream &out) const
{
    // Every handler reads all its fields and checks complete before writing. A rejected request
    // therefore leaves the reply empty, and nothing is sent.
    if (!complete(in))
        return false;
    // An empty image means no configuration has been read or uploaded yet. The client then gets no
    // reply rather than an empty configuration.
    if (!panel->config.image.isEmpty())
        out << qint8(Code::PanelConfig) << panel->config;
    return true;
}

bool OrvikMonitoring::answerDescriptions(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    // The reply reuses the push's bytes, so a requested copy and a pushed copy have the same
    // layout.
    WireMessage::append(out, descriptionsMessage());
    return true;
}

bool OrvikMonitoring::answerVersion(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    WireMessage::append(out, versionMessage());
    return true;
}

bool OrvikMonitoring::answerEventCount(QDataStream &in, QDataStream &out) const
{
    if (!complete(in))
        return false;
    out << qint8(Code::EventCount) << qint32(eventStore->count);
    return true;
}

bool OrvikMonitoring::answerEvents(QDataStream &in, QDataStream &out)
{
    qint32 first = 0;
    // n is a single byte, so one reply carries at most 255 records. The reply is code 11 followed
    // by index and record pairs, with no count.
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
    // States go as a count, then zone and state pairs in ascending zone order.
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
    // An unknown command still parses and returns true. It is ignored without a log entry, while a
    // malformed set is rejected.
    if (!readAscendingSet<quint16, qint16>(in, zones) || !complete(in))
        return false;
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
    // The relay command has no code filter: every listed relay is switched to the same on value.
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
    // A zone without a file is answered with count 0. The zone number is echoed exactly as it was
    // received.
    const SimpleFileDB *file = historyFile(kind, quint16(nSh), false);
    const Code reply = kind == History::Adc ? Code::AdcCount : Code::CounterCount;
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
    // Unlike the count request, a records request for a zone without a file gets no reply at all.
    if (file == nullptr)
        return true;
    // The reply is code 28 or 32, the echoed zone, then index and record pairs from writeRecords.
    out << qint8(kind == History::Adc ? Code::AdcRecords : Code::CounterRecords) << nSh;
    writeRecords(out, *file, first, n);
    return true;
}
