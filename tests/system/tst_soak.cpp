// A soak of the real server beside the simulated panel, on each transport:
// a steady and a bursty stream of events, link faults of every kind on the
// event record, its acknowledgement and the unread count, the server killed
// or stopped at random moments and just as an acknowledgement reaches the
// panel, and started again in the same directory each time, with a
// monitoring client connected throughout. At the end every event is in the
// store, once, or once more for each time the link started anew while the
// event waited for its acknowledgement or an answer carrying its record was
// on its way; nothing else is there; and every
// event stored while the client listened was pushed to it as stored.
//
// ZELVAN_SOAK_SECONDS sets the length of each transport's run (30 s by
// default), ZELVAN_SOAK_SEED the seed; both are printed, so that a run can be
// replayed (scripts/soak.sh runs it for hours).
#include "panel/link/C2000PPRegisters.h"
#include "panel/model/EventC2000PP.h"
#include "tests/support/FreePort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/system/ServerRig.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>

namespace {

namespace Reg = C2000PPRegisters;

constexpr int bound = ServerRig::bound;
constexpr quint8 monitoringCanal = ServerRig::monitoringCanal;
constexpr qint8 eventPush = 12;
constexpr quint8 readHolding = 3;
constexpr quint8 writeRegister = 6;
constexpr int recordRegisters = 16;
// Ordinary event codes: none of them makes the link re-read whole devices.
const QVector<quint8> eventCodes = {3, 24, 44, 45, 109, 37, 1, 38};

enum class Transport { Tcp, Udp, Serial };

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// The distinct fields of one simulated event.
struct Key {
    quint16 zone = 0;
    quint16 user = 0;
    quint32 time = 0;
    bool operator<(const Key &other) const
    {
        return std::tie(zone, user, time) < std::tie(other.zone, other.user, other.time);
    }
};

Key keyOf(const EventC2000PP &event)
{
    return {event.number, event.user, event.time};
}

// One run of the server, from its start to its end.
struct Session {
    // The store's count once the client had subscribed, and when the server
    // was gone.
    qint32 subscribedAt = 0;
    qint32 endedAt = 0;
    // Killed or stopped in the middle of the run.
    bool interrupted = false;
    QMap<qint32, QByteArray> pushes;
};

struct Figures {
    int events = 0;
    int bursts = 0;
    int faultsInjected = 0;
    // Faults that met a request, by kind.
    QMap<QString, int> faults;
    int kills = 0;
    int killsAtAck = 0;
    int stops = 0;
    int stopsAtAck = 0;
    int identifications = 0;
    // Identifications while an event the server had read waited for its
    // acknowledgement, and answers carrying an acknowledged event's record
    // delivered after an identification that followed their read: each
    // allows that event one more copy.
    int interruptions = 0;
    int lost = 0;
    int duplicates = 0;
    int beyondAllowance = 0;
    int phantoms = 0;
    int unpushed = 0;
    int unpushedAtInterruption = 0;
    int pushMismatches = 0;
    // Ends nobody asked for, and stops that did not end with status 0 or
    // left a sanitizer report.
    int failedStops = 0;
};

class Soak {
public:
    Soak(Transport transport, quint32 seed, int seconds)
        : transport(transport), random(seed), seconds(seconds)
    {
    }

    bool setUp();
    void run();
    bool settle();
    void analyse();
    QString report() const;
    const Figures &figures() const { return counts; }
    // Every fault and interruption, with the time into the run.
    QStringList history;

private:
    bool listenAsConverter();
    void watchPanel();
    void onRequest(const RequestLog::Entry &entry);
    void onFinished(const RequestLog::Entry &entry);
    void pushEvents(int n);
    void injectFault();
    void interrupt();
    bool restart();
    void subscribe();
    void drainPushes();
    int storeCount() const { return rig.storedRecords().size(); }
    void note(const QString &line)
    {
        history << QStringLiteral("%1 ms: %2").arg(clock.elapsed()).arg(line);
    }
    int between(int low, int high) { return int(random.bounded(low, high + 1)); }
    std::optional<quint16> head();
    QString lastRequests();

    Transport transport;
    QRandomGenerator random;
    int seconds;
    ServerRig rig{false};
    QTemporaryDir lines;
    std::unique_ptr<PtyPair> pty;
    const QHostAddress converter{QStringLiteral("127.0.0.2")};
    quint16 udpPort = 0;
    QElapsedTimer clock;
    Figures counts;
    QList<Session> sessions;
    QDateTime firstTime = QDateTime(QDate(2024, 1, 10), QTime(12, 0));
    QMap<Key, int> expected;
    QMap<quint16, Key> waiting;
    QSet<quint16> served;
    // A record read the panel has taken: the event whose record its answer
    // carries, and the identifications so far.
    struct RecordRead {
        quint16 number = 0;
        Key key;
        int identifications = 0;
    };
    QMap<quint64, RecordRead> recordReads;
    QMap<Key, int> allowance;
    QList<EventC2000PP> stored;
    std::optional<int> signalAtAck;
    // The signal that asked for the server's end; any other end fails.
    std::optional<int> signalSent;
    bool broken = false;
};

bool Soak::setUp()
{
    if (transport == Transport::Udp) {
        udpPort = FreePort::udp();
        rig.portSettings =
            QStringLiteral("[Port]\nOn=true\nType=1\nHost=%1\nIPort=%2\nAddressPP=1\n")
                .arg(converter.toString())
                .arg(udpPort);
    } else if (transport == Transport::Serial) {
        pty = std::make_unique<PtyPair>(lines.path());
        SerialFront::Settings line;
        line.baudRate = 115200;
        if (!pty->start() || !rig.panel.openSerial(pty->panelSide, line))
            return false;
        rig.portSettings = QStringLiteral("[Port]\nOn=true\nType=0\nName=%1\nBaudRate=115200\n"
                                          "Parity=0\nStopBits=1\nAddressPP=1\n")
                               .arg(pty->hostSide);
    }
    watchPanel();
    clock.start();
    if (!rig.start())
        return false;
    subscribe();
    return listenAsConverter();
}

// The converter answers to the port it listens on, which the server binds
// first, as on a real line.
bool Soak::listenAsConverter()
{
    return transport != Transport::Udp || rig.panel.listenUdp(converter, udpPort);
}

void Soak::watchPanel()
{
    QObject::connect(&rig.panel.log(), &RequestLog::requestReceived, &rig.panel,
                     [this](const RequestLog::Entry &entry) { onRequest(entry); });
    QObject::connect(&rig.panel.log(), &RequestLog::requestFinished, &rig.panel,
                     [this](const RequestLog::Entry &entry) { onFinished(entry); });
    QObject::connect(&rig.panel.model(), &PanelModel::eventAcknowledged, &rig.panel,
                     [this](quint16 number) {
                         waiting.remove(number);
                         served.remove(number);
                     });
}

QString Soak::lastRequests()
{
    const QList<RequestLog::Entry> entries = rig.panel.log().entries();
    QStringList lines;
    for (int i = qMax(0, entries.size() - 30); i < entries.size(); ++i)
        lines << RequestLog::describe(entries.at(i));
    return lines.join('\n');
}

std::optional<quint16> Soak::head()
{
    PanelModel &model = rig.panel.model();
    if (model.unread() == 0)
        return std::nullopt;
    return model.headRecord(1).value(0);
}

// A new link forgets the event it read last: the event at the head, read
// and not acknowledged, may be stored once more.
void Soak::onRequest(const RequestLog::Entry &entry)
{
    if (entry.function == readHolding && entry.address == Reg::identity) {
        ++counts.identifications;
        const std::optional<quint16> number = head();
        if (number && served.contains(*number)) {
            ++counts.interruptions;
            ++allowance[waiting.value(*number)];
            served.remove(*number);
        }
    }
    if (entry.function == readHolding && entry.address == Reg::eventRecord) {
        const std::optional<quint16> number = head();
        if (number)
            recordReads.insert(entry.serial,
                               {*number, waiting.value(*number), counts.identifications});
    }
    if (signalAtAck && entry.function == writeRegister && entry.address == Reg::acknowledge) {
        // The panel does not take this acknowledgement, and the server goes.
        FaultPlan::Fault unheard;
        unheard.kind = FaultPlan::Kind::NoReply;
        unheard.function = writeRegister;
        unheard.address = Reg::acknowledge;
        rig.panel.faults().add(unheard);
        ++(*signalAtAck == SIGKILL ? counts.killsAtAck : counts.stopsAtAck);
        note(*signalAtAck == SIGKILL ? "SIGKILL at an acknowledgement"
                                     : "SIGTERM at an acknowledgement");
        rig.app.sendSignal(*signalAtAck);
        signalSent = *signalAtAck;
        signalAtAck.reset();
    }
}

// The panel builds a record's answer when it takes the read; a late answer
// carries that event even when the event has been acknowledged meanwhile.
// Delivered to a link that came up after the read was taken, it is new to
// that link and may be stored once more.
void Soak::onFinished(const RequestLog::Entry &entry)
{
    if (entry.fault)
        ++counts.faults[FaultPlan::kindName(*entry.fault)];
    const std::optional<RecordRead> read = recordReads.contains(entry.serial)
                                               ? std::optional(recordReads.take(entry.serial))
                                               : std::nullopt;
    if (!read || entry.outcome != RequestLog::Outcome::Answered)
        return;
    if (waiting.contains(read->number)) {
        served.insert(read->number);
    } else if (counts.identifications > read->identifications) {
        ++counts.interruptions;
        ++allowance[read->key];
    }
}

void Soak::pushEvents(int n)
{
    for (int i = 0; i < n; ++i) {
        const int k = counts.events++;
        PanelEvent event;
        event.code = eventCodes.at(k % eventCodes.size());
        event.zone = 1 + k % 512;
        event.part = 1;
        event.user = 1 + (k / 512) % 60000;
        event.time = firstTime.addSecs(k);
        const Key key{quint16(event.zone), quint16(event.user),
                      quint32(event.time.toSecsSinceEpoch())};
        const int number = rig.panel.model().pushEvent(event);
        expected.insert(key, k);
        waiting.insert(quint16(number), key);
    }
}

// Mostly on the event record and its acknowledgement, now and then on the
// unread count or any request.
void Soak::injectFault()
{
    static const QVector<std::pair<quint8, int>> targets = {
        {readHolding, Reg::eventRecord}, {writeRegister, Reg::acknowledge},
        {readHolding, Reg::eventRecord}, {writeRegister, Reg::acknowledge},
        {readHolding, Reg::unreadCount}, {0, -1}};
    const auto [function, address] = targets.at(between(0, targets.size() - 1));
    FaultPlan::Fault fault;
    fault.function = function;
    fault.address = address;
    const int kinds = address == Reg::eventRecord ? 8 : 6;
    fault.kind = FaultPlan::Kind(between(0, kinds - 1));
    fault.times = between(1, 3);
    static const QVector<quint8> exceptions = {3, 4, 6, 11};
    fault.exceptionCode = exceptions.at(between(0, exceptions.size() - 1));
    fault.delayMs = between(50, 1500);
    fault.keep = between(-1, recordRegisters - 1);
    if (fault.kind == FaultPlan::Kind::NoReply)
        fault.times = between(1, 5);
    rig.panel.faults().add(fault);
    ++counts.faultsInjected;
    note(QStringLiteral("%1 on %2 at %3, %4 times (exception %5, late %6 ms, keep %7)")
             .arg(FaultPlan::kindName(fault.kind))
             .arg(function)
             .arg(address)
             .arg(fault.times)
             .arg(fault.exceptionCode)
             .arg(fault.delayMs)
             .arg(fault.keep));
}

void Soak::interrupt()
{
    switch (between(0, 3)) {
    case 0:
        ++counts.kills;
        note("SIGKILL");
        rig.app.sendSignal(SIGKILL);
        signalSent = SIGKILL;
        break;
    case 1:
        ++counts.stops;
        note("SIGTERM");
        rig.app.sendSignal(SIGTERM);
        signalSent = SIGTERM;
        break;
    case 2:
        signalAtAck = SIGKILL;
        break;
    default:
        signalAtAck = SIGTERM;
        break;
    }
}

// The client's pushes of stored events, kept for the session they belong to.
void Soak::drainPushes()
{
    QByteArray payload;
    while (rig.local.waitForFrame(monitoringCanal, payload, 0)) {
        qint8 code = 0;
        qint32 index = -1;
        QByteArray record;
        if (LocalCanalClient::readMessage(payload, code, index, record) && code == eventPush)
            sessions.last().pushes.insert(index, record);
    }
    for (quint8 canal : {quint8(0), ServerRig::configCanal}) {
        while (rig.local.waitForFrame(canal, payload, 0)) {
        }
    }
}

// Without an answer nothing stored in this session is owed to the client.
void Soak::subscribe()
{
    sessions.append(Session());
    const qint32 count = rig.storedEvents();
    sessions.last().subscribedAt = count < 0 ? std::numeric_limits<qint32>::max() : count;
}

// The server is gone: what it stored and pushed is taken stock of, and it
// starts again in the same directory.
bool Soak::restart()
{
    if (!rig.app.waitForExit(bound))
        return false;
    const bool killed = signalSent == SIGKILL && rig.app.crashed();
    const bool stopped = signalSent == SIGTERM && rig.app.exitStatus() == 0;
    if ((!killed && !stopped) || rig.app.hasFaultReport()) {
        ++counts.failedStops;
        note(QStringLiteral("stopped with status %1: %2")
                 .arg(rig.app.exitStatus())
                 .arg(rig.app.standardError().right(2000)));
    }
    signalSent.reset();
    drainPushes();
    sessions.last().endedAt = storeCount();
    sessions.last().interrupted = true;
    rig.local.disconnectFromServer();
    // On one machine the converter must give up its port while the server
    // binds it again.
    if (transport == Transport::Udp)
        rig.panel.close();
    if (!rig.app.start() || !rig.connectLocal(rig.local) || !listenAsConverter()) {
        note("the server did not come back");
        return false;
    }
    subscribe();
    return true;
}

void Soak::run()
{
    const qint64 end = clock.elapsed() + qint64(seconds) * 1000;
    qint64 nextEvent = 0;
    qint64 nextBurst = clock.elapsed() + between(2000, 6000);
    qint64 nextFault = clock.elapsed() + between(200, 1200);
    qint64 nextInterruption = clock.elapsed() + between(4000, 10000);
    while (clock.elapsed() < end && !broken) {
        const qint64 now = clock.elapsed();
        if (now >= nextEvent) {
            pushEvents(1);
            nextEvent = now + between(100, 400);
        }
        if (now >= nextBurst) {
            ++counts.bursts;
            pushEvents(between(10, 40));
            nextBurst = now + between(3000, 8000);
        }
        if (now >= nextFault) {
            injectFault();
            nextFault = now + between(150, 800);
        }
        if (now >= nextInterruption) {
            interrupt();
            nextInterruption = now + between(5000, 12000);
        }
        if (!rig.app.isRunning())
            broken = !restart();
        drainPushes();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// Faults and interruptions end; the panel's log is read out to the last
// event, whose push is awaited, and the server stops in order.
bool Soak::settle()
{
    signalAtAck.reset();
    rig.panel.faults().clear();
    // A server signalled in the run's last moments may still be on its way
    // out: it is awaited and started again like any other.
    if (broken || ((signalSent || !rig.app.isRunning()) && !restart()))
        return false;
    PanelModel &model = rig.panel.model();
    const auto drained = [&] {
        drainPushes();
        const int count = storeCount();
        return model.unread() == 0 && (count <= sessions.last().subscribedAt ||
                                       sessions.last().pushes.contains(count - 1));
    };
    // As long as the server makes progress: a long soak leaves a backlog.
    int unread = model.unread();
    while (!rig.app.waitFor(drained, bound)) {
        if (model.unread() >= unread) {
            note(QStringLiteral("not drained: %1 unread, the server %2; the panel's last "
                                "requests:\n%3")
                     .arg(model.unread())
                     .arg(rig.app.isRunning() ? "running" : "gone")
                     .arg(lastRequests()));
            return false;
        }
        unread = model.unread();
    }
    rig.local.disconnectFromServer();
    const bool stopped = rig.stop();
    sessions.last().endedAt = storeCount();
    return stopped;
}

void Soak::analyse()
{
    stored = rig.storedRecords();
    QMap<Key, int> copies;
    for (const EventC2000PP &event : qAsConst(stored)) {
        const Key key = keyOf(event);
        if (!expected.contains(key)) {
            ++counts.phantoms;
            note("a record of no event: " + event.toByteArray().toHex());
            continue;
        }
        ++copies[key];
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const int n = copies.value(it.key());
        if (n == 0) {
            ++counts.lost;
            note(QStringLiteral("lost: event %1 (zone %2, user %3)")
                     .arg(it.value())
                     .arg(it.key().zone)
                     .arg(it.key().user));
        }
        counts.duplicates += qMax(0, n - 1);
        counts.beyondAllowance += qMax(0, n - 1 - allowance.value(it.key()));
    }
    for (const Session &session : qAsConst(sessions)) {
        for (auto it = session.pushes.cbegin(); it != session.pushes.cend(); ++it) {
            if (it.key() < 0 || it.key() >= stored.size() ||
                stored.at(it.key()).toByteArray() != it.value())
                ++counts.pushMismatches;
        }
        for (qint32 i = session.subscribedAt; i < session.endedAt; ++i) {
            if (session.pushes.contains(i))
                continue;
            // Stored, and the server gone before the push left it.
            if (session.interrupted && i == session.endedAt - 1)
                ++counts.unpushedAtInterruption;
            else
                ++counts.unpushed;
        }
    }
}

QString Soak::report() const
{
    QStringList faults;
    for (auto it = counts.faults.cbegin(); it != counts.faults.cend(); ++it)
        faults << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    return QStringLiteral(
               "events %1 (%2 bursts), stored %3; SIGKILL %4 (+%5 at an acknowledgement), "
               "SIGTERM %6 (+%7 at an acknowledgement), sessions %8; faults injected %20, "
               "met: %9; "
               "identifications %10, interruptions with an event read and unacknowledged %11; "
               "lost %12, duplicates %13 (beyond one per interruption %14), records of no "
               "event %15, pushes missing %16 (+%17 at an interruption), pushes unlike the "
               "store %18, failed stops %19")
        .arg(counts.events)
        .arg(counts.bursts)
        .arg(stored.size())
        .arg(counts.kills)
        .arg(counts.killsAtAck)
        .arg(counts.stops)
        .arg(counts.stopsAtAck)
        .arg(sessions.size())
        .arg(faults.join(", "))
        .arg(counts.identifications)
        .arg(counts.interruptions)
        .arg(counts.lost)
        .arg(counts.duplicates)
        .arg(counts.beyondAllowance)
        .arg(counts.phantoms)
        .arg(counts.unpushed)
        .arg(counts.unpushedAtInterruption)
        .arg(counts.pushMismatches)
        .arg(counts.failedStops)
        .arg(counts.faultsInjected);
}

} // namespace

Q_DECLARE_METATYPE(Transport)

class TestSoak : public QObject {
    Q_OBJECT
private slots:
    void soak_data();
    void soak();
    void shortReplyLosesNoField_data();
    void shortReplyLosesNoField();
};

void TestSoak::soak_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("modbus tcp") << Transport::Tcp;
    QTest::newRow("rtu over udp") << Transport::Udp;
    QTest::newRow("serial line") << Transport::Serial;
}

void TestSoak::soak()
{
    QFETCH(Transport, transport);
    if (transport == Transport::Serial && QStandardPaths::findExecutable("socat").isEmpty())
        QSKIP("socat is not installed");
    const int seed =
        environmentNumber("ZELVAN_SOAK_SEED", int(QRandomGenerator::global()->bounded(1 << 30)));
    const int seconds = environmentNumber("ZELVAN_SOAK_SECONDS", 30);
    qInfo("%s: seed %d, %d s (ZELVAN_SOAK_SEED=%d ZELVAN_SOAK_SECONDS=%d to replay)",
          QTest::currentDataTag(), seed, seconds, seed, seconds);

    Soak soak(transport, quint32(seed), seconds);
    QVERIFY(soak.setUp());
    soak.run();
    const bool settled = soak.settle();
    soak.analyse();
    const QString report = soak.report();
    qInfo("%s: %s", QTest::currentDataTag(), qPrintable(report));
    const Figures &f = soak.figures();
    const bool clean = settled && f.lost == 0 && f.beyondAllowance == 0 && f.phantoms == 0 &&
                       f.unpushed == 0 && f.pushMismatches == 0 && f.failedStops == 0;
    if (!clean)
        qInfo("what happened, seed %d:\n%s", seed, qPrintable(soak.history.join('\n')));
    QVERIFY2(settled, "the server did not settle after the soak");
    QVERIFY2(clean, qPrintable(report));
}

// What the soak found first, on its own: a reply with fewer registers than
// asked. An event record cut short lacks the fields behind the cut; counts
// cut short lack the record length, and every record is then read too
// short. Taken as they read, the event is stored without them and
// acknowledged, and the panel forgets it; read again, it arrives whole.
void TestSoak::shortReplyLosesNoField_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("keep");
    for (int keep : {2, 4, 6, 9, 12})
        QTest::addRow("record, %d registers", keep) << int(Reg::eventRecord) << keep;
    for (int keep : {3, 6})
        QTest::addRow("counts, %d registers", keep) << int(Reg::counts) << keep;
}

void TestSoak::shortReplyLosesNoField()
{
    QFETCH(int, address);
    QFETCH(int, keep);
    ServerRig rig(false);
    FaultPlan::Fault cut;
    cut.kind = FaultPlan::Kind::Short;
    cut.function = readHolding;
    cut.address = address;
    cut.keep = keep;
    rig.panel.faults().add(cut);
    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 7;
    alarm.part = 2;
    alarm.user = 11;
    alarm.time = QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7));
    rig.panel.model().pushEvent(alarm);
    QVERIFY(rig.start());

    QVERIFY(rig.app.waitFor([&] { return rig.panel.model().unread() == 0; }, bound));
    QVERIFY(rig.app.waitFor([&] { return !rig.storedRecords().isEmpty(); }, bound));
    const EventC2000PP stored = rig.storedRecords().constLast();
    QCOMPARE(stored.number, quint16(7));
    QCOMPARE(stored.part, quint8(2));
    QCOMPARE(stored.user, quint16(11));
    QCOMPARE(qint64(stored.time), alarm.time.toSecsSinceEpoch());
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestSoak)
#include "tst_soak.moc"
