// The event dispatch against real peers: the mail component speaking to an
// SMTP server with TLS (aiosmtpd) and the Bot API client speaking to the fake
// Bot API over TLS. Alarms reach the mail recipients (gathered per recipient)
// and the chats by their filters, other events only the chats whose groups
// hold them; the switches; alarms kept first by the bot while it is offline;
// the hooks for SMS, snapshots and live lists; a slow channel holds neither
// the others nor the event.
#include "core/SystemClock.h"
#include "notify/dispatch/EventDispatch.h"
#include "notify/dispatch/EventText.h"
#include "notify/mail/Smtp.h"
#include "notify/telegram/TelegramBot.h"
#include "panel/model/ConfigC2000PP.h"
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/MailSettings.h"
#include "settings/TelegramSettings.h"
#include "settings/TlsTrust.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <functional>
#include <memory>

namespace {

constexpr int waitMs = 15000;
const QString loopback = QStringLiteral("127.0.0.1");

// Mail recipients: one that takes everything, one switched off, one that
// excludes zone 5 and code 37.
const QString everything = QStringLiteral("all@test.local");
const QString inactive = QStringLiteral("off@test.local");
const QString choosy = QStringLiteral("choosy@test.local");

// Chats: alarms only (no group entry), arming only (group 5), nothing (an
// empty group set), and one that hides zone 5.
constexpr qint64 alarmChat = 1001;
constexpr qint64 armingChat = 1002;
constexpr qint64 silentChat = 1003;
constexpr qint64 blindChat = 1004;

EventC2000PP makeEvent(quint8 code, quint16 zone, quint8 part = 0)
{
    EventC2000PP event;
    event.code = code;
    event.number = zone;
    event.part = part;
    event.time =
        quint32(QDateTime(QDate(2025, 6, 15), QTime(14, 5, 9), Qt::UTC).toSecsSinceEpoch());
    return event;
}

const EventC2000PP fire = makeEvent(44, 5, 1);
const EventC2000PP otherFire = makeEvent(37, 7);
const EventC2000PP armed = makeEvent(24, 5, 1);

QByteArray bodyOf(const QByteArray &content)
{
    return content.mid(content.indexOf("\r\n\r\n") + 4);
}

QByteArray mailBody(const QStringList &texts)
{
    return (texts.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

bool waitFor(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, waitMs);
}

} // namespace

class TestEventDispatch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void alarmsByMailOthersByGroup();
    void mailGatheredPerRecipient();
    void switches_data();
    void switches();
    void alarmsKeptFirstWhileBotOffline();
    void smsForActivePhones();
    void snapshotsAndLiveLists();
    void slowPeersHoldNothing();

private:
    void connectBot();
    // Mails accepted since the test began, by recipient.
    QMap<QString, QList<QByteArray>> bodies() const;
    // Texts the fake took for the chat since the test began.
    QStringList chatTexts(qint64 chat) const;
    QString mailText(const EventC2000PP &event) const;
    QString chatText(const EventC2000PP &event) const;

    QTemporaryDir dir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<SmtpTestServer> server;
    FakeBotApi api;

    ConfigC2000PP config;
    MailSettings mail;
    GsmSettings gsm;
    TelegramSettings telegram;
    CameraSettings cameras;
    FakeClock clock;
    std::unique_ptr<Smtp> smtp;
    // The bot polls the fake Bot API on real time, as the root's would.
    SystemClock botClock;
    std::unique_ptr<TelegramBot> bot;
    std::unique_ptr<EventDispatch> dispatch;
    int mailsBefore = 0;
    int callsBefore = 0;
};

void TestEventDispatch::initTestCase()
{
    qputenv("TZ", "UTC");
    tzset();
    QVERIFY(dir.isValid());
    certificates = std::make_unique<TestCertificates>(dir.path());
    QVERIFY(certificates->create());
    QVERIFY(QDir(dir.path()).mkpath("smtp"));
    server = std::make_unique<SmtpTestServer>(dir.path() + "/smtp", *certificates);
    QVERIFY(server->start());
    QVERIFY(api.start(certificates->serverCertificate(), certificates->serverKey()));
    QVector<QString> zones(512);
    zones[4] = QStringLiteral("Склад");
    config.setDescriptions(zones, QVector<QString>(255), QVector<QString>(64),
                           QVector<QString>(64));
}

void TestEventDispatch::init()
{
    mail = MailSettings();
    mail.enabled = true;
    mail.active = {{everything, true}, {inactive, false}, {choosy, true}};
    mail.excludedZones.insert(choosy, {5});
    mail.excludedCodes.insert(choosy, {37});
    gsm = GsmSettings();
    telegram = TelegramSettings();
    telegram.notify = true;
    telegram.botOn = true;
    telegram.chats = {alarmChat, armingChat, silentChat, blindChat};
    telegram.groups.insert(armingChat, {5});
    telegram.groups.insert(silentChat, {});
    telegram.hiddenZones.insert(blindChat, {5});
    cameras = CameraSettings();

    smtp = std::make_unique<Smtp>(clock);
    smtp->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    smtp->setAddress(QString(), SmtpTestServer::user, SmtpTestServer::password,
                     QStringLiteral("Объект"), loopback, server->port());
    // One conversation at a time: mails arrive in the order they were handed
    // over, so a mail that should not have been sent would come first.
    smtp->setMaxConversations(1);
    bot = std::make_unique<TelegramBot>(botClock);
    bot->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    bot->setApiUrl(api.url());
    TelegramBotLimits limits;
    limits.pollInterval = 100;
    bot->setLimits(limits);
    bot->setToken(api.service().token);
    dispatch = std::make_unique<EventDispatch>(
        EventDispatchInputs{config, mail, gsm, telegram, cameras, *smtp, *bot});
    mailsBefore = server->mails().size();
    callsBefore = api.calls().size();
}

void TestEventDispatch::cleanup()
{
    dispatch.reset();
    bot.reset();
    smtp.reset();
    api.releaseStalled();
}

void TestEventDispatch::connectBot()
{
    bot->setEnabled(true);
    QVERIFY(waitFor([this] { return bot->isConnected(); }));
}

QMap<QString, QList<QByteArray>> TestEventDispatch::bodies() const
{
    QMap<QString, QList<QByteArray>> found;
    const QList<SmtpTestServer::Mail> mails = server->mails().mid(mailsBefore);
    for (const SmtpTestServer::Mail &m : mails)
        found[m.to.value(0)].append(bodyOf(m.content));
    return found;
}

QStringList TestEventDispatch::chatTexts(qint64 chat) const
{
    QStringList texts;
    const QList<FakeBotApiCall> calls = api.calls().mid(callsBefore);
    for (const FakeBotApiCall &call : calls) {
        if (call.method == "sendMessage" && call.fields.value("chat_id").toDouble() == chat)
            texts.append(call.fields.value("text").toString());
    }
    return texts;
}

QString TestEventDispatch::mailText(const EventC2000PP &event) const
{
    return EventText::mailText(event, config);
}

QString TestEventDispatch::chatText(const EventC2000PP &event) const
{
    return EventText::telegramText(event, config);
}

// The non-alarm event goes first: had it been mailed, its mail would have
// arrived before the alarm's.
void TestEventDispatch::alarmsByMailOthersByGroup()
{
    connectBot();
    dispatch->notifyEvent(armed);
    dispatch->notifyEvent(fire);
    dispatch->notifyEvent(otherFire);
    QVERIFY(waitFor([this] {
        return bodies().value(choosy).size() == 0 && bodies().value(everything).size() == 2 &&
               chatTexts(blindChat).size() == 1;
    }));
    QCOMPARE(bodies().value(everything),
             (QList<QByteArray>{mailBody({mailText(fire)}), mailBody({mailText(otherFire)})}));
    QVERIFY(!bodies().contains(inactive));
    QVERIFY(!bodies().contains(choosy));
    QCOMPARE(chatTexts(alarmChat), (QStringList{chatText(fire), chatText(otherFire)}));
    QCOMPARE(chatTexts(armingChat), QStringList{chatText(armed)});
    QCOMPARE(chatTexts(silentChat), QStringList());
    QCOMPARE(chatTexts(blindChat), QStringList{chatText(otherFire)});
    QVERIFY(mailText(fire).contains(QStringLiteral("[15.06.2025][14:05:09]")));
    QVERIFY(!chatText(fire).contains(QStringLiteral("15.06.2025")));
}

// With a delay, each recipient gets one mail of the texts gathered for it.
void TestEventDispatch::mailGatheredPerRecipient()
{
    mail.excludedZones.remove(choosy);
    smtp->setDelay(2);
    dispatch->notifyEvent(fire);
    dispatch->notifyEvent(otherFire);
    dispatch->notifyEvent(makeEvent(45, 9));
    clock.advance(2000);
    QVERIFY(waitFor([this] {
        return bodies().value(everything).size() == 1 && bodies().value(choosy).size() == 1;
    }));
    QCOMPARE(bodies().value(everything).first(),
             mailBody({mailText(fire), mailText(otherFire), mailText(makeEvent(45, 9))}));
    QCOMPARE(bodies().value(choosy).first(),
             mailBody({mailText(fire), mailText(makeEvent(45, 9))}));
}

void TestEventDispatch::switches_data()
{
    QTest::addColumn<bool>("mailOn");
    QTest::addColumn<bool>("notify");
    QTest::addColumn<bool>("botOn");
    QTest::newRow("mail off") << false << true << true;
    QTest::newRow("chats off") << true << false << true;
    QTest::newRow("bot off, chats on") << true << true << false;
}

// A later alarm with both channels on shows what the first one did not get.
void TestEventDispatch::switches()
{
    QFETCH(bool, mailOn);
    QFETCH(bool, notify);
    QFETCH(bool, botOn);
    connectBot();
    mail.enabled = mailOn;
    telegram.notify = notify;
    telegram.botOn = botOn;
    dispatch->notifyEvent(fire);
    mail.enabled = true;
    telegram.notify = true;
    telegram.botOn = true;
    dispatch->notifyEvent(otherFire);
    QVERIFY(waitFor([this] {
        return bodies().value(everything).contains(mailBody({mailText(otherFire)})) &&
               chatTexts(alarmChat).contains(chatText(otherFire));
    }));
    QCOMPARE(bodies().value(everything).contains(mailBody({mailText(fire)})), mailOn);
    QCOMPARE(chatTexts(alarmChat).contains(chatText(fire)), notify && botOn);
}

// While the bot cannot reach the service its queue is bounded; the alarms
// are what stays.
void TestEventDispatch::alarmsKeptFirstWhileBotOffline()
{
    TelegramBotLimits limits;
    limits.pollInterval = 100;
    limits.queueLimit = 2;
    bot->setLimits(limits);
    telegram.chats = {alarmChat};
    telegram.groups.insert(alarmChat, {1, 5});
    dispatch->notifyEvent(armed);
    dispatch->notifyEvent(fire);
    dispatch->notifyEvent(armed);
    dispatch->notifyEvent(otherFire);
    dispatch->notifyEvent(armed);
    connectBot();
    QVERIFY(waitFor([this] { return chatTexts(alarmChat).size() == 2; }));
    QCOMPARE(chatTexts(alarmChat), (QStringList{chatText(fire), chatText(otherFire)}));
}

void TestEventDispatch::smsForActivePhones()
{
    QSignalSpy sms(dispatch.get(), &EventDispatch::smsDue);
    mail.enabled = false;
    gsm.enabled = true;
    gsm.active = {{QStringLiteral("+79001112233"), true},
                  {QStringLiteral("+79004445566"), true},
                  {QStringLiteral("+79007778899"), false}};
    gsm.excludedZones.insert(QStringLiteral("+79004445566"), {5});
    dispatch->notifyEvent(armed);
    dispatch->notifyEvent(fire);
    gsm.enabled = false;
    dispatch->notifyEvent(otherFire);
    QCOMPARE(sms.size(), 1);
    QCOMPARE(sms.at(0).at(0).toByteArray(), QByteArray("+79001112233"));
    QCOMPARE(sms.at(0).at(1).toString(), EventText::smsText(fire, config));
}

// Snapshots for the chats that receive a zone's event and take its cameras,
// marked as the alarm's when the event is one; live-list lines for every chat that sees the event,
// whatever its groups.
void TestEventDispatch::snapshotsAndLiveLists()
{
    QSignalSpy snapshots(dispatch.get(), &EventDispatch::snapshotDue);
    QSignalSpy lines(dispatch.get(), &EventDispatch::liveListEvent);
    cameras.zoneCameras.insert(5, 1);
    cameras.zoneCameras.insert(5, 2);
    cameras.zoneCameras.insert(600, 1);
    cameras.alarmOnly.insert(2, true);
    for (qint64 chat : {alarmChat, armingChat, silentChat, blindChat})
        telegram.cameras.insert(chat, {1, 2});

    dispatch->notifyEvent(armed);
    QCOMPARE(snapshots.size(), 1);
    QCOMPARE(snapshots.at(0), (QList<QVariant>{quint8(1), armingChat, false}));
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0),
             (QList<QVariant>{alarmChat, QDate(2025, 6, 15), EventText::listLine(armed, config),
                              EventText::shortListLine(armed, config)}));
    QCOMPARE(lines.at(1).at(0).value<qint64>(), armingChat);
    QCOMPARE(lines.at(2).at(0).value<qint64>(), silentChat);

    snapshots.clear();
    dispatch->notifyEvent(fire);
    QCOMPARE(snapshots.size(), 2);
    QCOMPARE(snapshots.at(0).at(0).value<quint8>() + snapshots.at(1).at(0).value<quint8>(), 3);
    QCOMPARE(snapshots.at(0).at(1).value<qint64>(), alarmChat);
    QVERIFY(snapshots.at(0).at(2).toBool() && snapshots.at(1).at(2).toBool());

    // A zone beyond the panel asks no camera, yet its alarm is delivered.
    snapshots.clear();
    lines.clear();
    dispatch->notifyEvent(makeEvent(44, 600));
    QCOMPARE(snapshots.size(), 0);
    QCOMPARE(lines.size(), 4);

    // Neither with the chats' notifications off nor with the bot off.
    for (bool botOn : {true, false}) {
        telegram.notify = !botOn;
        telegram.botOn = botOn;
        lines.clear();
        dispatch->notifyEvent(fire);
        QCOMPARE(snapshots.size(), 0);
        QCOMPARE(lines.size(), 0);
    }
}

// With the mail server silent after the connection and the Bot API holding
// its answer, every call of the dispatch still returns at once: a burst of
// alarms passes through in far less than either peer's time-out, and the
// work waits in the components' queues.
void TestEventDispatch::slowPeersHoldNothing()
{
    QTemporaryDir silentDir;
    SmtpTestServer silent(silentDir.path(), *certificates);
    QVERIFY(silent.start({"--at", "greeting=stall"}));
    smtp->setAddress(QString(), SmtpTestServer::user, SmtpTestServer::password,
                     QStringLiteral("Объект"), loopback, silent.port());
    smtp->setMaxConversations(4);
    connectBot();
    api.failNext(FakeBotApiFailure::stall("sendMessage"));
    dispatch->notifyEvent(fire);
    QVERIFY(waitFor([&] { return silent.openSessions() > 0 && chatTexts(alarmChat).size() == 1; }));

    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 40; ++i)
        dispatch->notifyEvent(i % 2 == 0 ? fire : otherFire);
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(chatTexts(alarmChat).size(), 1);

    api.releaseStalled();
    QVERIFY(waitFor([this] { return chatTexts(alarmChat).size() == 41; }));
    QVERIFY(silent.maxOpen() <= 4);
}

QTEST_GUILESS_MAIN(TestEventDispatch)
#include "tst_eventdispatch.moc"
