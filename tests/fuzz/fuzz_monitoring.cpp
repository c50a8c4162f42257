// The monitoring canal in process, bound as the composition root binds it,
// with the event store, the state model and the zones' histories in an
// application directory of its own. An input is a run of steps: raw requests
// of a local or a TCP client, the panel link's signals (events, states,
// readings, statistics), history-recording settings, clients joining and
// leaving, and a zone history file planted before its first use.
//
// Whatever comes: a message goes only to a client on its canal; a request is
// answered only to its sender, with the reply its shape calls for, which
// reads whole; the store holds exactly the events pushed, under the indices
// pushed, and answers them back byte for byte; a history tail names the next
// record of the zone's file and carries the reading; no file is left with a
// partial record behind what was appended.
//
// Input: steps of one op byte (low nibble the step, high bits the link, the
// client and join or leave) and its operands (FuzzInput: 0 past the end).
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SimpleFileDB.h"
#include "core/SystemClock.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"
#include "panel/model/EventC2000PP.h"
#include "panel/model/HistoryFiles.h"
#include "panel/model/StateC2000PP.h"
#include "service/monitoring/OrvikMonitoring.h"
#include "settings/HistorySettings.h"
#include "tests/fuzz/FuzzDir.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/QuietJournal.h"
#include "tools/fixtures/FixtureImage.h"

#include <QDataStream>
#include <QFile>
#include <QMap>
#include <QSet>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

using Code = OrvikMonitoring::MonitoringCode;

constexpr int streamVersion = QDataStream::Qt_5_13;

// The line of the broken rule goes with the crash report.
void check(bool condition, int line = __builtin_LINE())
{
    if (condition)
        return;
    std::fprintf(stderr, "%s:%d: rule broken\n", __FILE__, line);
    abort();
}

struct Sent {
    bool local;
    qintptr socketDescriptor;
    QByteArray data;
};

// Reads one message whole, field by field; any shortfall or left-over byte
// is a broken message.
class Reader {
public:
    explicit Reader(const QByteArray &message) : bytes(message), in(bytes)
    {
        in.setVersion(streamVersion);
    }
    template <typename T> T take()
    {
        T value{};
        in >> value;
        check(in.status() == QDataStream::Ok);
        return value;
    }
    bool atEnd() const { return in.atEnd(); }
    void end() const { check(in.status() == QDataStream::Ok && in.atEnd()); }

private:
    QByteArray bytes;
    QDataStream in;
};

enum class Kind { Adc, Counter };

// What the harness knows of one zone's history file.
struct History {
    // Unknown until the service first tells it.
    std::optional<int> count;
    QMap<int, QByteArray> records;
    bool appended = false;
};

enum Op {
    RequestOp,
    EventOp,
    ZoneStateOp,
    RelayStateOp,
    AdcOp,
    CounterOp,
    MultiAdcOp,
    ThresholdOp,
    ClientOp,
    PlantOp,
    VersionOp,
    StatisticsOp,
    OpCount
};

// The application directory, in force before any member of the run is built.
struct AppDir {
    AppDir() { AppGlobals::setBaseDir(dir.path()); }
    FuzzDir dir;
};

class Run {
public:
    Run()
    {
        eventStore.openFile(baseDir() + Paths::events, EventC2000PP::recordSize,
                            SimpleFileDB::OnHeaderMismatch::Fatal,
                            SimpleFileDB::Durability::Synced);
        modbus.attachC2000PP(&c2000pp);
        c2000pp.config = FixtureImage().config();
        monitoring.bind({clock, c2000pp, modbus, eventStore, state, historyFiles, historySettings});
        for (bool local : {true, false}) {
            QObject::connect(&canal(local).link, &ServerLink::sendData,
                             [this, local](qintptr d, const QByteArray &data) {
                                 sent.append({local, d, data});
                             });
        }
        join(true, 1);
        join(false, 1);
    }
    ~Run()
    {
        c2000pp.disconnect(&modbus);
        modbus.disconnect(&c2000pp);
    }

    void step(FuzzInput &in);
    void finish();

private:
    CanalClients &canal(bool local) { return local ? monitoring.local : monitoring.tcp; }
    QSet<qintptr> &clients(bool local) { return local ? localClients : tcpClients; }
    void join(bool local, qintptr d);
    QByteArray bytes(FuzzInput &in, int count);

    void request(bool local, qintptr d, const QByteArray &payload);
    void checkReply(const QByteArray &request, const QByteArray &reply);
    void checkEvents(Reader &in, qint32 first, quint8 n);
    void checkHistoryRecords(Reader &in, Kind kind, qint16 zone, qint32 first, quint8 n);
    void checkHistoryCount(Reader &in, Kind kind, qint16 zone);
    bool heard() const { return !localClients.isEmpty() || !tcpClients.isEmpty(); }
    // Every message of the step went to every client on its canal, once.
    QByteArray pushedToAll();

    void event(FuzzInput &in);
    void reading(FuzzInput &in, Kind kind);
    void multiAdc(FuzzInput &in);
    void checkTail(Reader &in, Kind kind, quint16 zone, qint64 value);
    void plant(FuzzInput &in);
    void checkFile(const QString &path, int recordSize, int count, const QByteArray &content);

    AppDir appDir;
    SystemClock clock;
    C2000PP c2000pp{clock};
    Modbus modbus{clock};
    SimpleFileDB eventStore;
    StateC2000PP state{clock};
    HistoryFiles historyFiles;
    HistorySettings historySettings;
    OrvikMonitoring monitoring;

    QList<Sent> sent;
    QSet<qintptr> localClients;
    QSet<qintptr> tcpClients;
    QList<QByteArray> events;
    QMap<quint16, History> adc;
    QMap<quint16, History> counters;
};

History &historyOf(QMap<quint16, History> &adc, QMap<quint16, History> &counters, Kind kind,
                   quint16 zone)
{
    return kind == Kind::Adc ? adc[zone] : counters[zone];
}

int recordSizeOf(Kind kind)
{
    return kind == Kind::Adc ? AdcC2000PP::recordSize : CounterC2000PP::recordSize;
}

QString historyPath(Kind kind, quint16 zone)
{
    return baseDir() +
           QString::fromLatin1(kind == Kind::Adc ? Paths::adcHistory : Paths::counterHistory)
               .arg(zone, 3, 10, QLatin1Char('0'));
}

void Run::join(bool local, qintptr d)
{
    clients(local).insert(d);
    emit canal(local).link.newConnection(d);
}

QByteArray Run::bytes(FuzzInput &in, int count)
{
    QByteArray chunk;
    for (int i = 0; i < count && !in.atEnd(); ++i)
        chunk.append(char(in.byte()));
    return chunk;
}

void Run::step(FuzzInput &in)
{
    sent.clear();
    const quint8 op = in.byte();
    // The low bits choose the step, the high ones its client.
    switch ((op & 0x0F) % OpCount) {
    case RequestOp: {
        const bool local = op & 0x80;
        const qintptr d = 1 + (op >> 5 & 1);
        request(local, d, bytes(in, in.byte()));
        return;
    }
    case EventOp:
        event(in);
        return;
    case ZoneStateOp: {
        const quint16 zone = in.word();
        const quint8 value = in.byte();
        emit c2000pp.shStateChanged(zone, value);
        if (sent.isEmpty())
            return;
        Reader push(pushedToAll());
        check(push.take<qint8>() == qint8(Code::ZoneState) && push.take<qint16>() == qint16(zone) &&
              push.take<quint8>() == value);
        push.end();
        // Zone 0 stands for every zone: all states are cleared.
        check(zone == 0 ? state.zoneStates().isEmpty() : state.zoneStates().value(zone) == value);
        return;
    }
    case RelayStateOp: {
        const quint8 relay = in.byte();
        const bool on = in.byte() & 1;
        emit c2000pp.rlStateChanged(relay, on);
        if (sent.isEmpty())
            return;
        Reader push(pushedToAll());
        check(push.take<qint8>() == qint8(Code::RelayState) && push.take<quint8>() == relay &&
              push.take<bool>() == on);
        push.end();
        return;
    }
    case AdcOp:
        reading(in, Kind::Adc);
        return;
    case CounterOp:
        reading(in, Kind::Counter);
        return;
    case MultiAdcOp:
        multiAdc(in);
        return;
    case ThresholdOp: {
        const quint16 zone = in.byte();
        const quint16 threshold = in.word();
        const quint16 period = in.word();
        if (op & 0x80) {
            historySettings.thresholds.remove(zone);
        } else {
            historySettings.thresholds.insert(zone, threshold);
            historySettings.periods.insert(zone, period);
        }
        return;
    }
    case ClientOp: {
        const bool local = op & 0x80;
        const qintptr d = 1 + (op >> 5 & 1);
        if (op & 0x40) {
            join(local, d);
        } else {
            clients(local).remove(d);
            emit canal(local).link.delConnection(d);
        }
        check(sent.isEmpty());
        return;
    }
    case PlantOp:
        plant(in);
        return;
    case VersionOp: {
        const quint16 version = in.word();
        emit c2000pp.versionChanged(version);
        if (sent.isEmpty())
            return;
        Reader push(pushedToAll());
        check(push.take<qint8>() == qint8(Code::Version) && push.take<quint16>() == version);
        push.take<bool>();
        push.take<QString>();
        push.end();
        return;
    }
    default: {
        const quint16 requests = in.word();
        const quint16 replies = in.word();
        emit c2000pp.satisticsRxTxOneSec(requests, replies);
        if (!heard())
            return;
        Reader push(pushedToAll());
        check(push.take<qint8>() == qint8(Code::Statistics) && push.take<qint8>() == 0 &&
              push.take<quint16>() == requests && push.take<quint16>() == replies);
        push.end();
        return;
    }
    }
}

QByteArray Run::pushedToAll()
{
    check(sent.size() == localClients.size() + tcpClients.size());
    QSet<qintptr> local;
    QSet<qintptr> tcp;
    for (const Sent &s : qAsConst(sent)) {
        check(s.data == sent.first().data);
        (s.local ? local : tcp).insert(s.socketDescriptor);
    }
    check(local == localClients && tcp == tcpClients);
    return sent.first().data;
}

void Run::request(bool local, qintptr d, const QByteArray &payload)
{
    emit canal(local).link.readyRead(d, payload);
    check(sent.size() <= 1);
    if (sent.isEmpty()) {
        checkReply(payload, QByteArray());
        return;
    }
    check(sent.first().local == local && sent.first().socketDescriptor == d);
    checkReply(payload, sent.first().data);
}

// The request read on its own, as the tool writes it: a reply comes exactly
// when the request has the whole shape of one that is answered.
void Run::checkReply(const QByteArray &request, const QByteArray &reply)
{
    QDataStream in(request);
    in.setVersion(streamVersion);
    qint8 code = 0;
    qint16 zone = 0;
    qint32 first = 0;
    quint8 n = 0;
    in >> code;
    switch (Code(code)) {
    case Code::GetEvents:
        in >> first >> n;
        break;
    case Code::GetAdcCount:
    case Code::GetCounterCount:
        in >> zone;
        break;
    case Code::GetAdcRecords:
    case Code::GetCounterRecords:
        in >> zone >> first >> n;
        break;
    default:
        break;
    }
    const bool whole = in.status() == QDataStream::Ok && in.atEnd();
    static const QMap<Code, Code> replyTo = {{Code::GetPanelConfig, Code::PanelConfig},
                                             {Code::GetDescriptions, Code::Descriptions},
                                             {Code::GetVersion, Code::Version},
                                             {Code::GetEventCount, Code::EventCount},
                                             {Code::GetEvents, Code::Events},
                                             {Code::GetZoneStates, Code::ZoneStates},
                                             {Code::GetRelayStates, Code::RelayStates},
                                             {Code::GetAdcCount, Code::AdcCount},
                                             {Code::GetAdcRecords, Code::AdcRecords},
                                             {Code::GetCounterCount, Code::CounterCount},
                                             {Code::GetCounterRecords, Code::CounterRecords}};
    const bool historyRecords =
        Code(code) == Code::GetAdcRecords || Code(code) == Code::GetCounterRecords;
    if (!whole || !replyTo.contains(Code(code))) {
        check(reply.isEmpty());
        return;
    }
    // A zone without a history file has no records to answer with.
    if (historyRecords && reply.isEmpty()) {
        const Kind kind = Code(code) == Code::GetAdcRecords ? Kind::Adc : Kind::Counter;
        check(historyOf(adc, counters, kind, quint16(zone)).count.value_or(0) == 0);
        return;
    }
    check(!reply.isEmpty());
    Reader out(reply);
    check(out.take<qint8>() == qint8(replyTo.value(Code(code))));
    switch (Code(code)) {
    case Code::GetPanelConfig:
        check(out.take<ConfigC2000PP>().image == c2000pp.config.image);
        break;
    case Code::GetDescriptions:
        for (int list = 0; list < 4; ++list) {
            const qint32 count = out.take<qint32>();
            check(count >= 0 && count <= ConfigC2000PP::zoneCount);
            for (qint32 i = 0; i < count; ++i)
                out.take<QString>();
        }
        break;
    case Code::GetVersion:
        check(out.take<qint16>() == qint16(state.version));
        out.take<bool>();
        out.take<QString>();
        break;
    case Code::GetEventCount:
        check(out.take<qint32>() == events.size());
        break;
    case Code::GetEvents:
        checkEvents(out, first, n);
        break;
    case Code::GetZoneStates:
        check(out.take<QMap<qint16, qint8>>().size() == state.zoneStates().size());
        break;
    case Code::GetRelayStates:
        check(out.take<QMap<qint8, bool>>().size() == state.relayStates().size());
        break;
    case Code::GetAdcCount:
        checkHistoryCount(out, Kind::Adc, zone);
        break;
    case Code::GetCounterCount:
        checkHistoryCount(out, Kind::Counter, zone);
        break;
    case Code::GetAdcRecords:
        checkHistoryRecords(out, Kind::Adc, zone, first, n);
        break;
    default:
        checkHistoryRecords(out, Kind::Counter, zone, first, n);
        break;
    }
    out.end();
}

// Index after index from the first asked, up to the count or n; an index
// below 0 names no record.
void Run::checkEvents(Reader &in, qint32 first, quint8 n)
{
    const qint64 end = qMin<qint64>(qint64(first) + n, events.size());
    for (qint64 i = first; i < end; ++i) {
        check(in.take<qint32>() == i);
        const QByteArray record = in.take<QByteArray>();
        check(i < 0 ? record.isEmpty() : record == events.at(int(i)));
    }
}

void Run::checkHistoryCount(Reader &in, Kind kind, qint16 zone)
{
    check(in.take<qint16>() == zone);
    const qint32 count = in.take<qint32>();
    History &history = historyOf(adc, counters, kind, quint16(zone));
    check(count >= 0 && (!history.count || *history.count == count));
    if (count > 0)
        history.count = count;
}

void Run::checkHistoryRecords(Reader &in, Kind kind, qint16 zone, qint32 first, quint8 n)
{
    check(in.take<qint16>() == zone);
    History &history = historyOf(adc, counters, kind, quint16(zone));
    qint64 expected = first;
    while (!in.atEnd()) {
        check(in.take<qint32>() == expected && expected < qint64(first) + n);
        const QByteArray record = in.take<QByteArray>();
        check(expected < 0 ? record.isEmpty() : record.size() == recordSizeOf(kind));
        if (history.records.contains(int(expected)))
            check(record == history.records.value(int(expected)));
        ++expected;
    }
    if (history.count && expected < qint64(first) + n)
        check(expected == qMax<qint64>(first, *history.count));
}

// Stored first, then pushed to every client with the index the store gave.
void Run::event(FuzzInput &in)
{
    EventC2000PP event;
    event.fromByteArray(bytes(in, EventC2000PP::recordSize));
    emit c2000pp.eventReceived(event);
    if (heard()) {
        Reader push(pushedToAll());
        check(push.take<qint8>() == qint8(Code::Event));
        check(push.take<qint32>() == events.size());
        check(push.take<QByteArray>() == event.toByteArray());
        push.end();
    }
    events.append(event.toByteArray());
}

void Run::reading(FuzzInput &in, Kind kind)
{
    const quint16 zone = in.byte();
    // Unheard, a tail would go unseen: the file's count is then unknown.
    if (!heard())
        historyOf(adc, counters, kind, zone).count.reset();
    if (kind == Kind::Adc) {
        const qint16 value = qint16(in.word());
        emit c2000pp.shOneADC(zone, value);
        if (!heard())
            return;
        Reader push(pushedToAll());
        check(push.take<qint8>() == qint8(Code::Adc) && push.take<quint16>() == zone &&
              push.take<qint16>() == value);
        checkTail(push, kind, zone, value);
        return;
    }
    const quint64 value = quint64(in.word()) << 32 | quint64(in.word()) << 16 | in.word();
    emit c2000pp.shOneCounter(zone, value);
    if (!heard())
        return;
    Reader push(pushedToAll());
    check(push.take<qint8>() == qint8(Code::Counter) && push.take<quint16>() == zone &&
          push.take<quint64>() == value);
    checkTail(push, kind, zone, qint64(value));
}

// The readings in ascending zone order, then a tail for each zone whose
// reading went into its history, in the same order.
void Run::multiAdc(FuzzInput &in)
{
    QMap<quint16, qint16> values;
    const int count = in.byte() % 8;
    for (int i = 0; i < count; ++i) {
        const quint16 zone = in.byte();
        values.insert(zone, qint16(in.word()));
    }
    emit c2000pp.shMultiADC(values);
    if (!heard()) {
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            adc[it.key()].count.reset();
        return;
    }
    Reader push(pushedToAll());
    check(push.take<qint8>() == qint8(Code::MultiAdc));
    check(push.take<quint32>() == quint32(values.size()));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        check(push.take<quint16>() == it.key() && push.take<qint16>() == it.value());
    int last = -1;
    while (!push.atEnd()) {
        const quint16 zone = push.take<quint16>();
        check(values.contains(zone) && int(zone) > last);
        last = zone;
        checkTail(push, Kind::Adc, zone, values.value(zone));
    }
}

// A tail only for a zone that is recorded; its index is the file's next one
// and its record carries the reading.
void Run::checkTail(Reader &in, Kind kind, quint16 zone, qint64 value)
{
    if (in.atEnd())
        return;
    check(historySettings.thresholds.contains(zone));
    const qint32 index = in.take<qint32>();
    const QByteArray record = in.take<QByteArray>();
    History &history = historyOf(adc, counters, kind, zone);
    check(record.size() == recordSizeOf(kind) && index >= 0);
    check(!history.count || *history.count == index);
    if (kind == Kind::Adc) {
        AdcC2000PP stored;
        stored.fromByteArray(record);
        check(stored.adc == qint16(value));
    } else {
        CounterC2000PP stored;
        stored.fromByteArray(record);
        check(stored.counter == quint64(quint32(value)));
    }
    history.count = index + 1;
    history.records.insert(index, record);
    history.appended = true;
}

// A file the server has not opened yet: anything a crash, a copy or an
// older version may have left.
void Run::plant(FuzzInput &in)
{
    const Kind kind = in.byte() & 1 ? Kind::Counter : Kind::Adc;
    const quint16 zone = in.byte();
    const QByteArray content = bytes(in, in.byte());
    History &history = historyOf(adc, counters, kind, zone);
    if (history.count || history.appended)
        return;
    const QString path = historyPath(kind, zone);
    if (QFile::exists(path))
        return;
    FuzzDir::writeFile(path, reinterpret_cast<const uint8_t *>(content.constData()),
                       size_t(content.size()));
}

void Run::checkFile(const QString &path, int recordSize, int count, const QByteArray &content)
{
    QFile file(path);
    check(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    check(bytes.size() == 1 + qint64(recordSize) * count && quint8(bytes.at(0)) == recordSize);
    if (!content.isNull())
        check(bytes.mid(1) == content);
}

// What the files hold once the run is over.
void Run::finish()
{
    QByteArray all;
    for (const QByteArray &record : qAsConst(events))
        all += record;
    checkFile(baseDir() + Paths::events, EventC2000PP::recordSize, events.size(), all);
    for (Kind kind : {Kind::Adc, Kind::Counter}) {
        const QMap<quint16, History> &histories = kind == Kind::Adc ? adc : counters;
        for (auto it = histories.cbegin(); it != histories.cend(); ++it) {
            if (it->appended && it->count)
                checkFile(historyPath(kind, it.key()), recordSizeOf(kind), *it->count,
                          QByteArray());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput::setUp();
    {
        Run run;
        FuzzInput in(data, size);
        while (!in.atEnd())
            run.step(in);
        run.finish();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
