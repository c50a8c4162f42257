// Notification benchmark: the real server binary beside the simulated panel
// over loopback Modbus TCP, with the SMTP server of the tests (aiosmtpd, TLS
// from the first byte) and the fake Bot API over TLS, both on loopback.
//
// It measures, from the moment an alarm enters the panel's event log,
// - the event's monitoring push 12 at a local client,
// - the bot's message arriving at the Bot API,
// - the mail accepted by the SMTP server (no gathering delay),
// one event at a time, and for a burst of alarms pushed at once: when the
// last push, the last message and the last mail arrived, and how many
// conversations the SMTP server saw at once.
//
// It also measures what starting a TLS connection costs the thread that
// starts it (the worker thread, for mail): building the trust once, and each
// handshake with the trust of the installation's CaFile as it is built, and
// with every system authority listed beside the file's.
// Timing never fails a run; the figures are printed for comparison.

#include "bench/BenchLoop.h"
#include "core/Paths.h"
#include "settings/MailSettings.h"
#include "settings/TelegramSettings.h"
#include "settings/TlsTrust.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TlsEndpoint.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace {
using BenchLoop::figures;
using BenchLoop::msSince;
using BenchLoop::print;
using BenchLoop::spinUntil;

constexpr int bound = 20000;
constexpr quint8 monitoringCanal = 2;
constexpr qint8 eventPush = 12;
constexpr int latencySamples = 30;
constexpr int burstEvents = 50;
constexpr qint64 chat = 1001;
constexpr int handshakeSamples = 40;
const QString recipient = QStringLiteral("duty@test.local");

PanelEvent alarm()
{
    PanelEvent event;
    event.code = 44;
    event.zone = 5;
    return event;
}

// CPU time of the calling thread: what a connection costs the thread that
// starts it, whatever the machine's load does to the wall clock.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Client-thread CPU of one handshake each, or nothing when one failed.
std::vector<double> handshakes(const QSslConfiguration &trust, quint16 port)
{
    std::vector<double> samples;
    for (int i = 0; i < handshakeSamples; ++i) {
        QSslSocket client;
        client.setSslConfiguration(trust);
        const double before = threadCpuMs();
        client.connectToHostEncrypted(QStringLiteral("localhost"), port);
        bool failed = false;
        QObject::connect(&client, &QAbstractSocket::errorOccurred, [&failed] { failed = true; });
        spinUntil([&] { return client.isEncrypted() || failed; }, bound);
        if (!client.isEncrypted())
            return {};
        samples.push_back(threadCpuMs() - before);
    }
    return samples;
}

class NotifyBench {
public:
    bool start();
    void stop();
    void latency();
    void burst();
    void tlsStart();

private:
    int pushesPending() const;
    // The SMTP server writes each accepted mail to a numbered file.
    bool mailAccepted(int number) const;

    QTemporaryDir dir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<SmtpTestServer> smtp;
    FakeBotApi api;
    ServerRig rig{false};
    int messages = 0;
    int mails = 0;
};

bool NotifyBench::start()
{
    qputenv("TZ", "UTC");
    if (!dir.isValid() || !QDir(dir.path()).mkpath("smtp") || !QDir(dir.path()).mkpath("certs"))
        return false;
    certificates = std::make_unique<TestCertificates>(dir.path() + "/certs");
    smtp = std::make_unique<SmtpTestServer>(dir.path() + "/smtp", *certificates);
    if (!certificates->create() || !smtp->start() ||
        !api.start(certificates->serverCertificate(), certificates->serverKey())) {
        print("peers did not start");
        return false;
    }
    QObject::connect(&api, &FakeBotApi::callReceived, [this](const QString &method) {
        if (method == QLatin1String("sendMessage"))
            ++messages;
    });

    MailSettings mail;
    mail.enabled = true;
    mail.sender = SmtpTestServer::user;
    mail.password = SmtpTestServer::password;
    mail.host = QStringLiteral("127.0.0.1");
    mail.port = qint16(smtp->port());
    mail.delay = 0;
    mail.active.insert(recipient, true);
    TelegramSettings bot;
    bot.chats = {chat};
    bot.notify = true;
    bot.botOn = true;
    bot.token = api.service().token;
    QDir().mkpath(rig.basePath("/Base"));
    if (!rig.app.writeBotEndpoint(api.url(), certificates->caFile()) ||
        !rig.app.writeFile(Paths::mail, mail.toBytes()) ||
        !rig.app.writeFile(Paths::tlgBot, bot.toBytes()) || !rig.start()) {
        print("server did not start");
        return false;
    }
    if (!spinUntil([this] { return api.callCount("getUpdates") > 0; }, bound)) {
        print("the bot did not connect");
        return false;
    }
    return true;
}

void NotifyBench::stop()
{
    rig.stop();
    smtp->stop();
}

int NotifyBench::pushesPending() const
{
    const auto frames = rig.local.pendingFrames();
    return int(std::count_if(frames.begin(), frames.end(), [](const LocalCanalClient::Frame &f) {
        return f.canal == monitoringCanal && !f.payload.isEmpty() &&
               qint8(f.payload[0]) == eventPush;
    }));
}

bool NotifyBench::mailAccepted(int number) const
{
    return QFile::exists(dir.path() +
                         QStringLiteral("/smtp/mail-%1.json").arg(number, 4, 10, QLatin1Char('0')));
}

void NotifyBench::latency()
{
    std::vector<double> pushed;
    std::vector<double> messaged;
    std::vector<double> mailed;
    for (int i = 0; i < latencySamples; ++i) {
        const int messagesBefore = messages;
        const int mailNumber = mails + 1;
        double push = -1;
        double message = -1;
        double mail = -1;
        QElapsedTimer timer;
        timer.start();
        rig.panel.model().pushEvent(alarm());
        spinUntil(
            [&] {
                if (push < 0 && pushesPending() > 0)
                    push = msSince(timer);
                if (message < 0 && messages > messagesBefore)
                    message = msSince(timer);
                if (mail < 0 && mailAccepted(mailNumber))
                    mail = msSince(timer);
                return push >= 0 && message >= 0 && mail >= 0;
            },
            bound);
        QByteArray payload;
        rig.local.waitForMessage(monitoringCanal, eventPush, payload, 0);
        mails = mailNumber;
        if (push >= 0)
            pushed.push_back(push);
        if (message >= 0)
            messaged.push_back(message);
        if (mail >= 0)
            mailed.push_back(mail);
    }
    print(QStringLiteral("panel event -> monitoring push 12:   %1").arg(figures(pushed)));
    print(QStringLiteral("panel event -> Bot API sendMessage:  %1").arg(figures(messaged)));
    print(QStringLiteral("panel event -> mail accepted (SMTP): %1").arg(figures(mailed)));
}

void NotifyBench::burst()
{
    const int messagesBefore = messages;
    const int mailsBefore = mails;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < burstEvents; ++i)
        rig.panel.model().pushEvent(alarm());
    double lastPush = -1;
    double lastMessage = -1;
    double lastMail = -1;
    int pushes = 0;
    spinUntil(
        [&] {
            QByteArray payload;
            while (rig.local.waitForMessage(monitoringCanal, eventPush, payload, 0))
                ++pushes;
            if (lastPush < 0 && pushes == burstEvents)
                lastPush = msSince(timer);
            if (lastMessage < 0 && messages - messagesBefore == burstEvents)
                lastMessage = msSince(timer);
            if (lastMail < 0 && mailAccepted(mailsBefore + burstEvents))
                lastMail = msSince(timer);
            return lastPush >= 0 && lastMessage >= 0 && lastMail >= 0;
        },
        60000);
    mails += burstEvents;
    print(QStringLiteral("burst of %1 alarms: last push 12 after %2 ms, last Bot API message "
                         "after %3 ms, last mail after %4 ms; at most %5 SMTP conversations at "
                         "once, at most %6 Bot API request(s) at once")
              .arg(burstEvents)
              .arg(lastPush, 0, 'f', 1)
              .arg(lastMessage, 0, 'f', 1)
              .arg(lastMail, 0, 'f', 1)
              .arg(smtp->maxOpen())
              .arg(api.maxOpen()));
}

void NotifyBench::tlsStart()
{
    const QString caFile = certificates->caFile();
    QElapsedTimer timer;
    timer.start();
    const QSslConfiguration trust = TlsTrust::configuration(caFile);
    const double built = msSince(timer);
    timer.restart();
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    const double listed = msSince(timer);
    print(QStringLiteral("TLS trust with the CaFile built once: %1 ms; listing the system's %2 "
                         "authorities instead of looking them up: %3 ms")
              .arg(built, 0, 'f', 2)
              .arg(system.size())
              .arg(listed, 0, 'f', 1));

    QSslConfiguration withSystem = trust;
    withSystem.setCaCertificates(system + trust.caCertificates());
    // In a thread of its own, so that the server's share of the handshake
    // is not counted.
    QThread thread;
    auto *endpoint = new TlsEndpoint(*certificates);
    if (!endpoint->listen(QHostAddress::LocalHost)) {
        print("the TLS endpoint did not listen");
        delete endpoint;
        return;
    }
    const quint16 port = endpoint->serverPort();
    endpoint->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, endpoint, &QObject::deleteLater);
    thread.start();
    handshakes(trust, port);
    print(QStringLiteral("TLS handshake, starting thread's CPU, the trust as built:         %1")
              .arg(figures(handshakes(trust, port))));
    print(QStringLiteral("TLS handshake, starting thread's CPU, system authorities listed: %1")
              .arg(figures(handshakes(withSystem, port))));
    thread.quit();
    thread.wait();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    NotifyBench bench;
    if (!bench.start()) {
        bench.stop();
        return 1;
    }
    bench.latency();
    bench.burst();
    bench.tlsStart();
    bench.stop();
    return 0;
}
