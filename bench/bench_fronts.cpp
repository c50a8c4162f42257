// Fronts benchmark: the real server binary beside the simulated panel over
// loopback Modbus TCP (no line delay, 512 zones configured), once with every
// front off and once with mail (the tests' aiosmtpd server, TLS from the
// first byte), the Telegram bot (the fake Bot API over TLS), MQTT (a
// mosquitto broker of the benchmark's own) and OPC UA (open62541's client,
// subscribed to the followed zones' state at 0 ms) all on.
//
// For each alarm (code 44 on a zone whose state the panel changed just
// before) it measures, from the panel's reply with the event record:
// - monitoring push 12 at a local client;
// - the bot's sendMessage request arriving at the Bot API;
// - the zone's state publication reaching mosquitto_sub;
// - the data change of the zone's state at the OPC UA client;
// - the mail arriving at the SMTP server;
// and the reply to the server's read of the zone's state, beside the panel
// link's own round trip (the server's request to its next request while it
// only polls). Every time is taken on the panel log's clock, the benchmark's
// own monotonic clock: the simulator replies in this process.
// The fronts named on the command line ("mail", "bot", "mqtt", "opcua") are
// the ones switched on in the second run, to tell what each costs; all four
// when none is named.
// Timing never fails a run; the figures are printed for comparison. The
// exit status is 1 when a peer or the server could not be started, 2 for an
// unknown front.

#include "bench/BenchLoop.h"
#include "bench/FullPanel.h"
#include "core/Paths.h"
#include "panel/link/C2000PPRegisters.h"
#include "settings/MailSettings.h"
#include "settings/MqttSettings.h"
#include "settings/OpcUaSettings.h"
#include "settings/TelegramSettings.h"
#include "tests/support/FreePort.h"
#include "tests/support/MosquittoBroker.h"
#include "tests/support/MosquittoSubscriber.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"
#include "tools/panelsim/PanelEvent.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#include <open62541/client.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {
using BenchLoop::print;

constexpr int bound = 20000;
constexpr int eventBound = 10000;
constexpr int alarms = 120;
constexpr int warmUp = 3;
constexpr int followedZones = 8;
// Alarms at random moments within this spread: right after a publication,
// the next change would always wait a whole publishing interval.
constexpr int spreadMs = 25;
constexpr qint8 eventPush = 12;
constexpr qint64 chat = 1001;
const QString recipient = QStringLiteral("duty@test.local");
const QString clientId = QStringLiteral("zelvan");
// In the order of the table's rows.
const QStringList everyFront{QStringLiteral("bot"), QStringLiteral("mqtt"), QStringLiteral("opcua"),
                             QStringLiteral("mail")};
const QStringList frontRows{
    QStringLiteral("Bot API sendMessage request"), QStringLiteral("MQTT state at mosquitto_sub"),
    QStringLiteral("OPC UA data change at the client"), QStringLiteral("mail at the SMTP server")};
namespace Reg = C2000PPRegisters;

// One row of the table.
struct Road {
    QString name;
    std::vector<double> samples;
    int missed = 0;
};

QString row(Road road)
{
    std::sort(road.samples.begin(), road.samples.end());
    const auto &s = road.samples;
    return QStringLiteral("%1 %2 %3 %4 %5%6")
        .arg(road.name, -42)
        .arg(int(s.size()), 5)
        .arg(BenchLoop::quantile(s, 0.5), 9, 'f', 2)
        .arg(BenchLoop::quantile(s, 0.99), 9, 'f', 2)
        .arg(s.empty() ? 0.0 : s.back(), 9, 'f', 2)
        .arg(road.missed
                 ? QStringLiteral("  (%1 not within %2 s)").arg(road.missed).arg(eventBound / 1000)
                 : QString());
}

// The peers every front talks to, started once for the run with the fronts
// on.
class Peers {
public:
    bool start();
    bool mailArrived(int number) const
    {
        return QFile::exists(
            dir.path() + QStringLiteral("/smtp/mail-%1.json").arg(number, 4, 10, QLatin1Char('0')));
    }

    QTemporaryDir dir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<SmtpTestServer> smtp;
    std::unique_ptr<MosquittoBroker> broker;
    FakeBotApi api;
};

bool Peers::start()
{
    if (!dir.isValid() || !QDir(dir.path()).mkpath("smtp") || !QDir(dir.path()).mkpath("certs") ||
        !QDir(dir.path()).mkpath("broker"))
        return false;
    certificates = std::make_unique<TestCertificates>(dir.path() + "/certs");
    smtp = std::make_unique<SmtpTestServer>(dir.path() + "/smtp", *certificates);
    broker = std::make_unique<MosquittoBroker>(dir.path() + "/broker");
    return certificates->create() && smtp->start() && broker->start() &&
           api.start(certificates->serverCertificate(), certificates->serverKey());
}

// One server run: the server with the fronts on or off, and the clients
// that follow them.
class FrontsRun {
public:
    // No peers: every front off.
    FrontsRun(Peers *peers, const QStringList &fronts)
        : peers(peers), fronts(peers ? fronts : QStringList())
    {
    }
    bool start();
    void measure();
    void stop();
    QString side() const
    {
        return fronts.isEmpty()                     ? QStringLiteral("fronts off")
               : fronts.size() == everyFront.size() ? QStringLiteral("fronts on")
                                                    : fronts.join('+') + QStringLiteral(" on");
    }
    QVector<Road> roads;
    std::vector<double> pollGaps;

private:
    bool writeFronts();
    bool connectOpcUa();
    // Runs the event loop (the simulator, the Bot API and mosquitto_sub's
    // output live in it) and the OPC UA client in turn until the condition
    // holds; the OPC UA client waits a millisecond at most.
    bool spin(const std::function<bool()> &condition, int timeoutMs);
    bool pushPending() const;
    void linkRoundTrip();
    void alarm(int i, bool counted);

    bool has(const QString &front) const { return fronts.contains(front); }

    Peers *peers;
    const QStringList fronts;
    ServerRig rig{false};
    OpcUaSettings opcua;
    std::unique_ptr<UaTestClient> ua;
    std::unique_ptr<MosquittoSubscriber> subscriber;
    QVector<QList<QVariant>> followed = QVector<QList<QVariant>>(followedZones);
    QMetaObject::Connection botCalls;
    int messages = 0;
    // Subscriber clock to panel log clock.
    qint64 subscriberOffsetNs = 0;
};

bool FrontsRun::spin(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(1);
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        if (ua) {
            // Neither waits: a blocking wait here would hold the simulated
            // panel's answers, which share this thread, and count against
            // the server.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            UA_Client_run_iterate(ua->handle(), 0);
        } else {
            // The tick bounds the wait; any socket wakes it sooner.
            QCoreApplication::eventDispatcher()->processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    return true;
}

bool FrontsRun::writeFronts()
{
    MailSettings mail;
    mail.enabled = true;
    mail.sender = SmtpTestServer::user;
    mail.password = SmtpTestServer::password;
    mail.host = QStringLiteral("127.0.0.1");
    mail.port = qint16(peers->smtp->port());
    mail.delay = 0;
    mail.active.insert(recipient, true);
    TelegramSettings bot;
    bot.chats = {chat};
    bot.notify = true;
    bot.botOn = true;
    bot.token = peers->api.service().token;
    MqttSettings mqtt;
    mqtt.on = true;
    mqtt.port = qint16(peers->broker->port());
    mqtt.clientId = clientId;
    opcua.on = true;
    opcua.port = qint16(FreePort::tcp());
    const QByteArray records[] = {bot.toBytes(), mqtt.toBytes(), opcua.toBytes(), mail.toBytes()};
    const char *paths[] = {Paths::tlgBot, Paths::mqtt, Paths::opcua, Paths::mail};
    bool written = rig.app.writeBotEndpoint(peers->api.url(), peers->certificates->caFile());
    for (int f = 0; f < everyFront.size(); ++f)
        written = written && (!has(everyFront.at(f)) ||
                              rig.app.writeFile(QLatin1String(paths[f]), records[f]));
    return written;
}

bool FrontsRun::connectOpcUa()
{
    auto client = std::make_unique<UaTestClient>(QStringLiteral("bench"));
    if (!rig.app.waitFor([&] { return client->connect(quint16(opcua.port)) == UA_STATUSCODE_GOOD; },
                         bound)) {
        print("no OPC UA session");
        return false;
    }
    for (int i = 0; i < followedZones; ++i) {
        const QString path = QStringLiteral("Sensors/Sensor%1/state").arg(i + 1, 3, 10, QChar('0'));
        if (!client->subscribe(path, &followed[i], 0.0, 0.0)) {
            print("OPC UA subscription refused: " + path);
            return false;
        }
    }
    print(QStringLiteral("OPC UA: asked 0 ms, granted publishing %1 ms, sampling %2 ms")
              .arg(client->grantedPublishingMs())
              .arg(client->grantedSamplingMs()));
    ua = std::move(client);
    return true;
}

bool FrontsRun::start()
{
    const QByteArray image = FullPanel::image();
    rig.configImage = image;
    rig.panel.model().setImage(image);
    QDir().mkpath(rig.basePath("/Base"));
    if (!fronts.isEmpty() && !writeFronts()) {
        print("the fronts' settings could not be written");
        return false;
    }
    if (!rig.start()) {
        print("server did not start");
        return false;
    }
    // Settled once the last zone's state has been read.
    if (!spin([&] { return rig.panel.log().count(3, Reg::zoneBase + FullPanel::zones) > 0; },
              bound)) {
        print("the server did not read every zone");
        return false;
    }
    if (has("bot")) {
        if (!spin([this] { return peers->api.callCount("getUpdates") > 0; }, bound)) {
            print("the bot did not reach the Bot API");
            return false;
        }
        botCalls =
            QObject::connect(&peers->api, &FakeBotApi::callReceived, [this](const QString &method) {
                if (method == QLatin1String("sendMessage"))
                    ++messages;
            });
    }
    if (has("mqtt")) {
        subscriber = std::make_unique<MosquittoSubscriber>(peers->broker->port(),
                                                           QStringLiteral("pp/zone/state/#"));
        if (!subscriber->start()) {
            print("mosquitto_sub did not subscribe");
            return false;
        }
        subscriberOffsetNs = rig.panel.log().nowNs() - subscriber->elapsedNs();
    }
    return !has("opcua") || connectOpcUa();
}

bool FrontsRun::pushPending() const
{
    const auto frames = rig.local.pendingFrames();
    return std::any_of(frames.begin(), frames.end(), [](const LocalCanalClient::Frame &f) {
        return f.canal == ServerRig::monitoringCanal && !f.payload.isEmpty() &&
               qint8(f.payload[0]) == eventPush;
    });
}

// The gap between successive requests at the panel while the server only
// polls: one whole Modbus transaction on this link, host side included.
void FrontsRun::linkRoundTrip()
{
    rig.panel.log().clear();
    spin([] { return false; }, 1000);
    const auto entries = rig.panel.log().entries();
    for (int i = 1; i < entries.size(); ++i)
        pollGaps.push_back(double(entries.at(i).receivedNs - entries.at(i - 1).receivedNs) / 1e6);
}

void FrontsRun::alarm(int i, bool counted)
{
    spin([] { return false; }, QRandomGenerator::global()->bounded(spreadMs));
    const quint16 zone = quint16(1 + i % followedZones);
    PanelModel &model = rig.panel.model();
    const quint8 state = model.zoneRegister(zone) >> 8 == 24 ? 109 : 24;
    const QString topic = QStringLiteral("pp/zone/state/%1").arg(zone);
    const int messagesBefore = messages;
    int mailNumber = 1;
    while (has("mail") && peers->mailArrived(mailNumber))
        ++mailNumber;
    const int mqttFrom = subscriber ? subscriber->messages().size() : 0;
    const int uaFrom = followed[zone - 1].size();
    // Arrival times on the panel log's clock; -1 until seen.
    qint64 replied = -1;
    qint64 push = -1;
    qint64 zoneRead = -1;
    qint64 message = -1;
    qint64 mqtt = -1;
    qint64 dataChange = -1;
    qint64 mail = -1;
    const auto finished = QObject::connect(
        &rig.panel.log(), &RequestLog::requestFinished, [&](const RequestLog::Entry &e) {
            if (e.function != 3)
                return;
            if (e.address == Reg::eventRecord && replied < 0)
                replied = e.repliedNs;
            const int zoneAddress = Reg::zoneBase + zone;
            if (replied >= 0 && zoneRead < 0 && e.address <= zoneAddress &&
                zoneAddress < e.address + e.count)
                zoneRead = e.repliedNs;
        });
    model.setZoneState(zone, state);
    PanelEvent event;
    event.code = 44;
    event.zone = zone;
    event.part = 1;
    model.pushEvent(event);
    const RequestLog &log = rig.panel.log();
    spin(
        [&] {
            if (push < 0 && pushPending())
                push = log.nowNs();
            if (message < 0 && messages > messagesBefore)
                message = log.nowNs();
            if (has("mail") && mail < 0 && peers->mailArrived(mailNumber))
                mail = log.nowNs();
            if (dataChange < 0 &&
                followed[zone - 1].mid(uaFrom).contains(QVariant::fromValue<uchar>(state)))
                dataChange = log.nowNs();
            if (subscriber && mqtt < 0) {
                const QList<MosquittoSubscriber::Message> all = subscriber->messages();
                for (int m = mqttFrom; m < all.size() && mqtt < 0; ++m)
                    if (all.at(m).topic == topic && all.at(m).payload == QString::number(state))
                        mqtt = all.at(m).receivedNs + subscriberOffsetNs;
            }
            return push >= 0 && zoneRead >= 0 && (!has("bot") || message >= 0) &&
                   (!has("mqtt") || mqtt >= 0) && (!has("opcua") || dataChange >= 0) &&
                   (!has("mail") || mail >= 0);
        },
        eventBound);
    QObject::disconnect(finished);
    QByteArray payload;
    while (rig.local.waitForMessage(ServerRig::monitoringCanal, eventPush, payload, 0)) {
    }
    if (!counted || replied < 0)
        return;
    std::vector<qint64> seen{push, zoneRead};
    const qint64 fromFronts[] = {message, mqtt, dataChange, mail};
    for (int f = 0; f < everyFront.size(); ++f)
        if (has(everyFront.at(f)))
            seen.push_back(fromFronts[f]);
    for (int r = 0; r < roads.size(); ++r) {
        if (seen[r] >= 0)
            roads[r].samples.push_back(double(seen[r] - replied) / 1e6);
        else
            ++roads[r].missed;
    }
}

void FrontsRun::measure()
{
    QStringList names{"message 12, " + side(), "zone state read at the panel, " + side()};
    for (int f = 0; f < everyFront.size(); ++f)
        if (has(everyFront.at(f)))
            names << frontRows.at(f);
    for (const QString &name : names)
        roads.append(Road{name, {}, 0});
    linkRoundTrip();
    for (int i = 0; i < warmUp + alarms; ++i)
        alarm(i, i >= warmUp);
}

void FrontsRun::stop()
{
    QObject::disconnect(botCalls);
    if (ua)
        ua->disconnect();
    ua.reset();
    subscriber.reset();
    rig.local.disconnectFromServer();
    const bool stopped = rig.stop();
    print(
        QStringLiteral("server (%1) stopped cleanly: %2").arg(side()).arg(stopped ? "yes" : "NO"));
}

} // namespace

// Runs the server once with the fronts named, adds its rows to the table;
// false when the server or a peer could not be started.
bool run(Peers *peers, const QStringList &fronts, QVector<Road> &table, QVector<Road> &gaps)
{
    FrontsRun server(peers, fronts);
    const bool started = server.start();
    if (started)
        server.measure();
    server.stop();
    table += server.roads;
    gaps.append(Road{"link round trip (poll gap), " + server.side(), server.pollGaps, 0});
    return started;
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    qputenv("TZ", "UTC");
    QStringList fronts = application.arguments().mid(1);
    for (const QString &front : fronts)
        if (!everyFront.contains(front)) {
            print("fronts to switch on: " + everyFront.join(' ') + " (all when none is named)");
            return 2;
        }
    if (fronts.isEmpty())
        fronts = everyFront;
    QVector<Road> table;
    QVector<Road> gaps;
    Peers peers;
    if (!run(nullptr, {}, table, gaps))
        return 1;
    if (!peers.start()) {
        print("the peers (SMTP server, mosquitto, Bot API) did not start");
        return 1;
    }
    if (!run(&peers, fronts, table, gaps))
        return 1;
    peers.smtp->stop();
    peers.broker->stop();
    print(QStringLiteral("\n%1 alarms (code 44 on one of %2 zones, its state changed), %3 zones "
                         "configured; from the panel's reply with the record, in ms:")
              .arg(alarms)
              .arg(followedZones)
              .arg(FullPanel::zones));
    print(QStringLiteral("%1 %2 %3 %4 %5")
              .arg(QStringLiteral("road"), -42)
              .arg(QStringLiteral("n"), 5)
              .arg(QStringLiteral("p50"), 9)
              .arg(QStringLiteral("p99"), 9)
              .arg(QStringLiteral("max"), 9));
    for (const Road &road : table + gaps)
        print(row(road));
    return 0;
}
