// The real server's bot against the fake Bot API over TLS (trusted through
// the test's authority, "[Tls] CaFile"; named by "[Telegram] ApiUrl") while
// the service turns an alarm away: rate limits in a row deliver it once
// after the last, a wait too long to read holds the bot for the cap with
// no burst of requests, and a new token given by configuration command 15
// while the alarm waits (refused by a Bad Gateway, rate-limited, or never
// answered) delivers it once with the new token; switched off, the bot
// counts the alarms it drops, is given none while off, and sends none of
// them when switched on again.
#include "core/Paths.h"
#include "settings/TelegramSettings.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"
#include "tools/panelsim/PanelEvent.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {
constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr qint8 botCode = 15;
constexpr quint8 botSet = 1;
constexpr quint8 botSettings = 3;
constexpr quint8 botSetBot = 4;
constexpr qint64 chat = 1001;
const QByteArray newToken = "987654321:second_token-x";

// A fire in zone 5: an alarm for every chat.
PanelEvent fire()
{
    PanelEvent event;
    event.code = 44;
    event.zone = 5;
    event.time = QDateTime::currentDateTimeUtc();
    return event;
}

} // namespace

class TestBotFaultRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rateLimitsInARow();
    void unreadableWaitHoldsTheBot();
    void tokenChangeWhileAlarmWaits_data();
    void tokenChangeWhileAlarmWaits();
    void switchOffCountsWhatIsDropped();
    void switchedOffGetsNothing();

private:
    bool start();
    TelegramSettings botRecord() const;
    // Stores the record by configuration command (15, 1); true once the
    // settings broadcast has come.
    bool store(const TelegramSettings &record);
    // The alarm's tries, in order.
    QList<FakeBotApiCall> alarmTries() const;
    int delivered() const;

    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<FakeBotApi> api;
    std::unique_ptr<ServerRig> rig;
};

void TestBotFaultRun::initTestCase()
{
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
}

void TestBotFaultRun::init()
{
    api = std::make_unique<FakeBotApi>();
    QVERIFY(api->start(certificates->serverCertificate(), certificates->serverKey()));
    rig = std::make_unique<ServerRig>(false);
}

void TestBotFaultRun::cleanup()
{
    if (rig->app.isRunning())
        QVERIFY(rig->stop());
    rig.reset();
    api.reset();
}

TelegramSettings TestBotFaultRun::botRecord() const
{
    TelegramSettings bot;
    bot.chats = {chat};
    bot.notify = true;
    bot.botOn = true;
    bot.token = api->service().token;
    return bot;
}

bool TestBotFaultRun::start()
{
    return rig->app.writeBotEndpoint(api->url(), certificates->caFile()) &&
           rig->app.writeFile(QLatin1String(Paths::tlgBot), botRecord().toBytes()) &&
           rig->start() &&
           rig->app.waitFor([this] { return api->callCount("getUpdates") > 0; }, bound);
}

bool TestBotFaultRun::store(const TelegramSettings &record)
{
    rig->send(configCanal, LocalCanalClient::message(botCode, botSet) + record.toBytes());
    QByteArray settings;
    return rig->app.waitFor(
        [&] {
            return rig->take(configCanal, botCode, settings, 0) &&
                   quint8(settings.at(1)) == botSettings;
        },
        bound);
}

QList<FakeBotApiCall> TestBotFaultRun::alarmTries() const
{
    QList<FakeBotApiCall> tries;
    for (const FakeBotApiCall &call : api->calls("sendMessage")) {
        if (qint64(call.fields.value("chat_id").toDouble()) == chat &&
            call.fields.value("text").toString().contains(QStringLiteral("пожар")))
            tries.append(call);
    }
    return tries;
}

int TestBotFaultRun::delivered() const
{
    int count = 0;
    for (const FakeBotApiCall &call : alarmTries())
        count += call.status == 200;
    return count;
}

// Six answers of 429, each asking for two seconds, then the service takes
// the alarm: it goes out once after each wait, and is delivered once.
void TestBotFaultRun::rateLimitsInARow()
{
    QVERIFY(start());
    for (int i = 0; i < 6; ++i)
        api->failNext(FakeBotApiFailure::httpError("sendMessage", 429,
                                                   "Too Many Requests: retry after 2", 2));
    rig->panel.model().pushEvent(fire());
    QVERIFY(rig->app.waitFor([this] { return delivered() == 1; }, 3 * bound));
    const int settled = api->callCount("getUpdates") + 2;
    QVERIFY(rig->app.waitFor([&] { return api->callCount("getUpdates") >= settled; }, bound));

    const QList<FakeBotApiCall> tries = alarmTries();
    QCOMPARE(tries.size(), 7);
    QCOMPARE(delivered(), 1);
    QCOMPARE(tries.last().status, 200);
    for (int i = 1; i < tries.size(); ++i) {
        QCOMPARE(tries.at(i - 1).status, 429);
        QCOMPARE(tries.at(i).fields, tries.first().fields);
        // Never before the two seconds asked for (less a coarse timer's
        // slack).
        QVERIFY2(tries.at(i).arrivalMs - tries.at(i - 1).finishedMs >= 1900,
                 qPrintable(QString::number(tries.at(i).arrivalMs - tries.at(i - 1).finishedMs)));
    }
    QVERIFY(!rig->app.logText("Critical.log").contains(QStringLiteral("удалено")));
}

// A wait beyond what 64 bits hold reads as the longest the bot takes, five
// minutes: the bot holds every request, the polls too, rather than retry
// at once.
void TestBotFaultRun::unreadableWaitHoldsTheBot()
{
    QVERIFY(start());
    api->failNext(
        FakeBotApiFailure::httpError("sendMessage", 429, "Too Many Requests", QJsonValue(1e20)));
    rig->panel.model().pushEvent(fire());
    QVERIFY(rig->app.waitFor([this] { return !alarmTries().isEmpty(); }, bound));
    QVERIFY(rig->app.waitFor([this] { return alarmTries().first().status == 429; }, bound));
    const int calls = api->callCount();
    // The wait read as a second, as it once was, made four tries in this
    // time.
    rig->app.waitFor([] { return false; }, 6000);
    QCOMPARE(api->callCount(), calls);
    QVERIFY(
        rig->app.logText("Info.log").contains(QStringLiteral("Bot API просит подождать 300 с")));
}

void TestBotFaultRun::tokenChangeWhileAlarmWaits_data()
{
    QTest::addColumn<QString>("failure");

    QTest::newRow("answered 502") << QString("502");
    QTest::newRow("answered 429") << QString("429");
    QTest::newRow("not answered") << QString("stall");
}

// The operator stores a new token (15, 1) while the alarm waits, the old
// token already refused by the service: the bot connects with the new
// token and delivers the alarm once, with it.
void TestBotFaultRun::tokenChangeWhileAlarmWaits()
{
    QFETCH(QString, failure);

    QVERIFY(start());
    if (failure == "stall") {
        api->failNext(FakeBotApiFailure::stall("sendMessage"));
    } else if (failure == "429") {
        api->failNext(FakeBotApiFailure::httpError("sendMessage", 429,
                                                   QStringLiteral("Too Many Requests"), 60));
    } else {
        for (int i = 0; i < 50; ++i)
            api->failNext(FakeBotApiFailure::httpError("sendMessage", 502, "Bad Gateway"));
    }
    rig->panel.model().pushEvent(fire());
    QVERIFY(rig->app.waitFor([this] { return !alarmTries().isEmpty(); }, bound));
    if (failure == "502") {
        // Refused, then connected again with the old token: the alarm waits
        // for its next try.
        QVERIFY(rig->app.waitFor([this] { return alarmTries().first().status == 502; }, bound));
        const int polls = api->callCount("getUpdates");
        QVERIFY(rig->app.waitFor([&] { return api->callCount("getUpdates") > polls; }, bound));
        api->clearFailures();
    }
    // From now on the service takes the new token alone.
    api->service().token = newToken;
    if (failure == "429")
        QVERIFY(rig->app.waitFor([this] { return alarmTries().first().status != 0; }, bound));

    TelegramSettings bot = botRecord();
    bot.token = newToken;
    QVERIFY(store(bot));
    QVERIFY(rig->app.waitFor([this] { return delivered() == 1; }, bound));
    const int settled = api->callCount("getUpdates") + 2;
    QVERIFY(rig->app.waitFor([&] { return api->callCount("getUpdates") >= settled; }, bound));

    QCOMPARE(delivered(), 1);
    const QString newPath = "bot" + QString::fromLatin1(newToken);
    for (const FakeBotApiCall &call : alarmTries()) {
        if (call.status == 200)
            QCOMPARE(call.tokenPath, newPath);
    }
    // Once connected with the new token, the bot never goes back to the old.
    const QList<FakeBotApiCall> calls = api->calls();
    const auto firstNew = std::find_if(calls.begin(), calls.end(), [&](const FakeBotApiCall &c) {
        return c.tokenPath == newPath;
    });
    QVERIFY(firstNew != calls.end());
    for (auto call = firstNew; call != calls.end(); ++call)
        QCOMPARE(call->tokenPath, newPath);
    QVERIFY(!rig->app.logText("Critical.log").contains(QStringLiteral("удален")));
}

// Switched off (15, 4) while an alarm is on its way, unanswered, and a
// second alarm waits behind it: both are dropped with one critical line
// that counts them, and switched on again the bot sends neither.
void TestBotFaultRun::switchOffCountsWhatIsDropped()
{
    QVERIFY(start());
    api->failNext(FakeBotApiFailure::stall("sendMessage"));
    rig->panel.model().pushEvent(fire());
    QVERIFY(rig->app.waitFor([this] { return api->pendingFailures() == 0; }, bound));
    PanelEvent second = fire();
    second.zone = 6;
    rig->panel.model().pushEvent(second);
    QByteArray push;
    for (int i = 0; i < 2; ++i)
        QVERIFY(rig->take(ServerRig::monitoringCanal, 12, push, bound));

    rig->send(configCanal, LocalCanalClient::message(botCode, botSetBot, false));
    const QString line = QStringLiteral("[TelegramBot::stop] Бот выключен: удалены неотправленные "
                                        "тревожные сообщения (2) и сообщения о событиях (0)");
    QVERIFY(
        rig->app.waitFor([&] { return rig->app.logText("Critical.log").contains(line); }, bound));
    rig->send(configCanal,
              LocalCanalClient::message(botCode, botSetBot, true, api->service().token, false,
                                        QString(), quint16(0), QString(), QString()));
    const int polls = api->callCount("getUpdates");
    QVERIFY(rig->app.waitFor([&] { return api->callCount("getUpdates") >= polls + 2; }, bound));
    QCOMPARE(alarmTries().size(), 1);
    QCOMPARE(rig->app.logText("Critical.log").count(QStringLiteral("[TelegramBot::stop]")), 1);
}

// Switched off by a stored record (15, 1) that leaves the chats'
// notifications on, the bot is given neither of the two fires that come
// meanwhile, and switched on again it sends neither: a later alarm of
// another kind is the only message the service ever gets, and it gets it
// once.
void TestBotFaultRun::switchedOffGetsNothing()
{
    QVERIFY(start());
    TelegramSettings off = botRecord();
    off.botOn = false;
    QVERIFY(store(off));
    QByteArray push;
    for (quint16 zone : {5, 6}) {
        PanelEvent whileOff = fire();
        whileOff.zone = zone;
        rig->panel.model().pushEvent(whileOff);
        QVERIFY(rig->take(ServerRig::monitoringCanal, 12, push, bound));
    }

    const int polls = api->callCount("getUpdates");
    QVERIFY(store(botRecord()));
    QVERIFY(rig->app.waitFor([&] { return api->callCount("getUpdates") > polls; }, bound));
    PanelEvent after = fire();
    after.code = 37;
    rig->panel.model().pushEvent(after);
    const auto sent = [this] { return api->calls("sendMessage"); };
    QVERIFY(
        rig->app.waitFor([&] { return !sent().isEmpty() && sent().first().status != 0; }, bound));
    const int settled = api->callCount("getUpdates") + 2;
    QVERIFY(rig->app.waitFor([&] { return api->callCount("getUpdates") >= settled; }, bound));

    QCOMPARE(sent().size(), 1);
    QCOMPARE(sent().first().status, 200);
    QVERIFY2(sent().first().fields.value("text").toString().contains(QStringLiteral("Пожар")),
             qPrintable(sent().first().fields.value("text").toString()));
    QVERIFY(alarmTries().isEmpty());
    QVERIFY(!rig->app.logText("Critical.log").contains(QStringLiteral("[TelegramBot::stop]")));
}

QTEST_GUILESS_MAIN(TestBotFaultRun)
#include "tst_botfaultrun.moc"
