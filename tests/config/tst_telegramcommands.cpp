// Configuration command 15 for the bot through the configuration canal of
// both channel servers, with the Bot API client behind it speaking to the
// fake Bot API over TLS: the settings message with the bot's status and the
// chats' names inside, storing the record and switching the bot, a message
// from the tool, the journal "telegram_out.log" with its pushes, the bot's
// status and errors pushed without the token, what a settings load does with
// the bot's records, the camera sub-commands left to their own handler, and
// requests of a wrong shape that change nothing.
#include "config/TelegramCommands.h"
#include "core/AppGlobals.h"
#include "core/LogFile.h"
#include "core/Paths.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"
#include "settings/TlsTrust.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/support/ClockedWait.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestCertificates.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr int waitMs = 15000;
// The bot's clock moves on by this much at each turn of a wait.
constexpr int clockStepMs = 50;
constexpr quint8 telegramCode = 15;
constexpr qint64 chatA = 1001;
constexpr qint64 chatB = -1001234567890;

using SentList = ConfigCanalRig::SentList;
using Sub = TelegramCommands::TelegramCommand;

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return ConfigCanalRig::message(telegramCode, quint8(sub), fields...);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The record's fields as the tool writes them, split where the settings
// message puts the bot's status and the chats' names.
struct Record {
    bool notify = true;
    bool botOn = true;
    QByteArray token;

    QByteArray head() const
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_13);
        out << QList<qint64>{chatA, chatB} << QMap<qint64, QSet<quint8>>{{chatA, {1, 2}}}
            << QMap<qint64, QSet<quint8>>{{chatB, {24}}}
            << QMap<qint64, QSet<quint16>>{{chatB, {5}}} << QMap<qint64, QSet<quint16>>()
            << QMap<qint64, QSet<quint8>>{{chatA, {3}}} << notify << botOn << token << false
            << QStringLiteral("proxy.local") << qint16(1080) << QStringLiteral("user")
            << QStringLiteral("proxy-secret");
        return bytes;
    }
    QByteArray tail() const
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_13);
        out << QMap<qint64, QSet<quint8>>{{chatA, {1}}} << QMap<qint64, qint32>{{chatB, 0x1ff}}
            << QMap<qint64, QString>{{chatA, QStringLiteral("дежурный")}};
        return bytes;
    }
    QByteArray bytes() const { return head() + tail(); }
};

QByteArray status(bool connected, const QString &error, const QString &name,
                  const QMap<qint64, QString> &names)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << connected << error << name << names;
    return bytes;
}

// A stand-in for the camera handler: what reached it.
class CameraCommands : public ChannelCommand {
public:
    bool handle(const ConfigRequest &request) override
    {
        subs.append(request.sub);
        rest.append(request.in.device()->readAll());
        return true;
    }
    QList<quint8> subs;
    QList<QByteArray> rest;
};

} // namespace

class TestTelegramCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void settingsMessage();
    void setStoresAndRunsBot();
    void setWithoutNotifyStopsBot();
    void setBot_data();
    void setBot();
    void messageAndJournal();
    void errorsWithoutToken();
    void settingsLoaded();
    void cameraSubCommands();
    void ignoredSubCommands();
    void malformedChangesNothing_data();
    void malformedChangesNothing();

private:
    void runBot();
    // Pushes of the bot's status since the test began: (connected, name).
    SentList statusPushes(bool connected, const QString &name) const;
    // Waits on the fake Bot API while the bot's clock runs ahead.
    bool waitFor(const std::function<bool()> &condition);

    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    FakeBotApi api;
    FakeClock clock;
    QByteArray token;
    std::unique_ptr<QTemporaryDir> appDir;
    std::unique_ptr<ConfigCanalRig> rig;
    std::unique_ptr<TelegramSettings> settings;
    std::unique_ptr<TelegramChatNames> names;
    std::unique_ptr<TelegramBot> bot;
    std::unique_ptr<LogFile> outLog;
    std::unique_ptr<TelegramCommands> commands;
};

bool TestTelegramCommands::waitFor(const std::function<bool()> &condition)
{
    return ClockedWait(clock, clockStepMs).until(condition, waitMs);
}

void TestTelegramCommands::initTestCase()
{
    qRegisterMetaType<qintptr>("qintptr");
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
    QVERIFY(api.start(certificates->serverCertificate(), certificates->serverKey()));
    token = api.service().token;
}

void TestTelegramCommands::init()
{
    appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(appDir->isValid());
    AppGlobals::setBaseDir(appDir->path());
    QVERIFY(QDir(appDir->path()).mkpath("Base"));
    rig = std::make_unique<ConfigCanalRig>();
    settings = std::make_unique<TelegramSettings>();
    names = std::make_unique<TelegramChatNames>();
    bot = std::make_unique<TelegramBot>(clock);
    bot->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    bot->setApiUrl(api.url());
    TelegramBotLimits limits;
    limits.pollInterval = 100;
    bot->setLimits(limits);
    outLog = std::make_unique<LogFile>();
    QVERIFY(outLog->open(QStringLiteral("telegram_out.log"), true));
    commands = std::make_unique<TelegramCommands>(rig->protocol, *settings, *names, *bot, *outLog);
    rig->protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Telegram, *commands);
    connect(bot.get(), &TelegramBot::status, commands.get(), &TelegramCommands::slotTlgStatus);
    connect(bot.get(), &TelegramBot::statusError, commands.get(), &TelegramCommands::slotTlgError);
    connect(bot.get(), &TelegramBot::messageSent, commands.get(),
            &TelegramCommands::sentMessageRelay);
}

void TestTelegramCommands::cleanup()
{
    commands.reset();
    outLog.reset();
    bot.reset();
    names.reset();
    settings.reset();
    rig.reset();
    appDir.reset();
}

void TestTelegramCommands::runBot()
{
    rig->send(true, message(Sub::Set) + Record{true, true, token}.bytes());
    QVERIFY(waitFor([this] { return bot->isConnected(); }));
}

SentList TestTelegramCommands::statusPushes(bool connected, const QString &name) const
{
    SentList pushes;
    const QByteArray push = message(Sub::BotStatus, connected, name);
    for (const ConfigCanalRig::Sent &sent : rig->of(telegramCode, quint8(Sub::BotStatus)))
        if (sent.data == push)
            pushes << sent;
    return pushes;
}

// The record with the bot's status and the chats' names after the proxy
// password, to the requester alone.
void TestTelegramCommands::settingsMessage()
{
    runBot();
    names->names = {{chatA, QStringLiteral("Иван Петров")}};
    rig->sent.clear();
    rig->send(false, message(Sub::Get));
    const Record record{true, true, token};
    QCOMPARE(rig->all(),
             ConfigCanalRig::toRequester(
                 false, message(Sub::Settings) + record.head() +
                            status(true, QString(), api.service().botName, names->names) +
                            record.tail()));
}

// Stored owner-only (it holds the token), sent to every client before the
// bot acts on it; the bot then runs and its status reaches every client.
void TestTelegramCommands::setStoresAndRunsBot()
{
    const Record record{true, true, token};
    rig->send(true, message(Sub::Set) + record.bytes());
    QCOMPARE(rig->of(telegramCode, quint8(Sub::Settings)),
             ConfigCanalRig::toAll(message(Sub::Settings) + record.head() +
                                   status(false, QString(), QString(), {}) + record.tail()));
    QCOMPARE(readFile(baseDir() + Paths::tlgBot), record.bytes());
    QCOMPARE(QFile::permissions(baseDir() + Paths::tlgBot),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QCOMPARE(settings->chats, (QList<qint64>{chatA, chatB}));
    QVERIFY(waitFor([this] { return statusPushes(true, api.service().botName).size() == 3; }));
    QCOMPARE(api.calls().last().tokenPath, "bot" + QString::fromLatin1(token));
}

// Events not sent to the chats leave no reason for the bot to run.
void TestTelegramCommands::setWithoutNotifyStopsBot()
{
    runBot();
    const Record record{false, true, token};
    rig->send(false, message(Sub::Set) + record.bytes());
    const Record stored{false, false, token};
    QCOMPARE(readFile(baseDir() + Paths::tlgBot), stored.bytes());
    QVERIFY(!settings->botOn);
    QVERIFY(!bot->isConnected());
    QCOMPARE(statusPushes(false, QString()).size(), 3);
    // The broadcast went out before the bot stopped.
    QCOMPARE(rig->of(telegramCode, quint8(Sub::Settings)).last().data,
             message(Sub::Settings) + stored.head() +
                 status(true, QString(), api.service().botName, {}) + stored.tail());
}

void TestTelegramCommands::setBot_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("off") << false;
    QTest::newRow("on") << true;
}

// Off keeps the token and the proxy; on stores them and sends events to the
// chats.
void TestTelegramCommands::setBot()
{
    QFETCH(bool, on);
    if (on) {
        settings->notify = false;
        rig->send(true, message(Sub::SetBot, true, token, true, QStringLiteral("127.0.0.1"),
                                quint16(0), QStringLiteral("u"), QStringLiteral("p")));
        QVERIFY(waitFor([this] { return statusPushes(true, api.service().botName).size() == 3; }));
        QVERIFY(settings->notify);
        QCOMPARE(settings->token, token);
        QVERIFY(settings->proxy);
        QCOMPARE(settings->proxyHost, QStringLiteral("127.0.0.1"));
    } else {
        runBot();
        rig->send(true, message(Sub::SetBot, false));
        QVERIFY(!bot->isConnected());
        QCOMPARE(statusPushes(false, QString()).size(), 3);
        QCOMPARE(settings->token, token);
        QVERIFY(settings->notify);
    }
    QCOMPARE(settings->botOn, on);
    TelegramSettings stored;
    QVERIFY(stored.fromBytes(readFile(baseDir() + Paths::tlgBot)));
    QVERIFY(stored == *settings);
    QCOMPARE(rig->of(telegramCode, quint8(Sub::Settings)).size() % 3, 0);
}

// Chat 0 or an empty text goes nowhere; the message that goes is confirmed,
// journalled and pushed, and the journal answers its count and lines.
void TestTelegramCommands::messageAndJournal()
{
    runBot();
    rig->send(true, message(Sub::SendMessage, qint64(0), QStringLiteral("нет")));
    rig->send(true, message(Sub::SendMessage, chatA, QString()));
    rig->send(false, message(Sub::SendMessage, chatA, QStringLiteral("Проверка связи")));
    QVERIFY(waitFor([this] { return outLog->lines().size() == 1; }));
    const QList<FakeBotApiCall> sends = api.calls("sendMessage");
    QCOMPARE(sends.last().fields.value("text").toString(), QStringLiteral("Проверка связи"));
    QCOMPARE(sends.last().fields.value("chat_id").toDouble(), double(chatA));
    const QString line = outLog->lines().first();
    QVERIFY(line.endsWith(QStringLiteral("] Отправлено: Иван Петров (1001)")));
    QCOMPARE(rig->of(telegramCode, quint8(Sub::OutLogLine)),
             ConfigCanalRig::toAll(message(Sub::OutLogLine, qint32(0), line)));
    QCOMPARE(QString::fromUtf8(readFile(outLog->fileName())), line + "\n");

    rig->sent.clear();
    rig->send(true, message(Sub::GetLogCount));
    rig->send(true, message(Sub::GetLogLines, qint32(-1), quint8(5)));
    QCOMPARE(rig->all(),
             (SentList{{true, ConfigCanalRig::localA, message(Sub::LogCount, qint32(1))},
                       {true, ConfigCanalRig::localA,
                        message(Sub::LogLines, qint32(-1), QString(), qint32(0), line)}}));
    rig->sent.clear();
    rig->send(false, message(Sub::ClearLog));
    QCOMPARE(rig->all(), ConfigCanalRig::toAll(message(Sub::LogCount, qint32(0))));
    QVERIFY(readFile(outLog->fileName()).isEmpty());
}

// A failing Bot API is pushed to every client as the bot words it, without
// the token; the error clears when requests succeed again.
void TestTelegramCommands::errorsWithoutToken()
{
    runBot();
    api.failNext(FakeBotApiFailure::httpError("getUpdates", 502, "Bad Gateway"));
    QVERIFY(waitFor([this] {
        const SentList errors = rig->of(telegramCode, quint8(Sub::BotError));
        return errors.size() == 6 && errors.last().data == message(Sub::BotError, QString());
    }));
    const QByteArray first = rig->of(telegramCode, quint8(Sub::BotError)).first().data;
    QVERIFY(first != message(Sub::BotError, QString()));
    for (const ConfigCanalRig::Sent &sent : rig->sent) {
        if (quint8(sent.data.at(1)) != quint8(Sub::Settings))
            QVERIFY(!sent.data.contains(token));
    }
    QVERIFY(!readFile(outLog->fileName()).contains(token));
}

// At a load: names of chats not listed go, a bot that is on runs and sends
// events to the chats; one that is off stops, its notify switch kept.
void TestTelegramCommands::settingsLoaded()
{
    settings->chats = {chatA};
    settings->botOn = true;
    settings->notify = false;
    settings->token = token;
    names->names = {{chatA, QStringLiteral("Иван Петров")}, {chatB, QStringLiteral("Охрана")}};
    commands->settingsLoaded();
    QCOMPARE(names->names, (QMap<qint64, QString>{{chatA, QStringLiteral("Иван Петров")}}));
    QVERIFY(settings->notify);
    QVERIFY(waitFor([this] { return bot->isConnected(); }));

    settings->botOn = false;
    commands->settingsLoaded();
    QVERIFY(!bot->isConnected());
    QVERIFY(settings->notify);
}

void TestTelegramCommands::cameraSubCommands()
{
    const QList<QByteArray> requests = {message(Sub::SetCameras, qint32(7)),
                                        message(Sub::GetCameras), message(Sub::Snapshot, qint8(2))};
    for (const QByteArray &request : requests)
        rig->send(true, request);
    QCOMPARE(rig->sent, SentList{});

    CameraCommands cameras;
    commands->setCameraCommands(cameras);
    for (const QByteArray &request : requests)
        rig->send(true, request);
    QCOMPARE(cameras.subs, (QList<quint8>{17, 18, 20}));
    QCOMPARE(cameras.rest,
             (QList<QByteArray>{QByteArray::fromHex("00000007"), QByteArray(), QByteArray(1, 2)}));
}

void TestTelegramCommands::ignoredSubCommands()
{
    for (quint8 sub : {0, 3, 5, 6, 7, 8, 9, 13, 15, 16, 19, 21, 22, 23, 255})
        rig->send(true, ConfigCanalRig::message(telegramCode, sub));
    QCOMPARE(rig->sent, SentList{});
}

void TestTelegramCommands::malformedChangesNothing_data()
{
    QTest::addColumn<QByteArray>("request");

    const QByteArray record = Record{true, true, "1:a"}.bytes();
    QTest::newRow("set, empty") << message(Sub::Set);
    QTest::newRow("set, cut in a field") << message(Sub::Set) + record.left(record.size() - 3);
    QTest::newRow("set, trailing byte") << message(Sub::Set) + record + QByteArray(1, '\0');
    QTest::newRow("set, huge chat list") << message(Sub::Set) + QByteArray::fromHex("7fffffff");
    QTest::newRow("get, trailing") << message(Sub::Get, qint8(0));
    QTest::newRow("bot on, no token") << message(Sub::SetBot, true);
    QTest::newRow("bot on, no proxy password")
        << message(Sub::SetBot, true, QByteArray("1:a"), false, QString(), quint16(0), QString());
    QTest::newRow("bot, nothing") << message(Sub::SetBot);
    QTest::newRow("message, no text") << message(Sub::SendMessage, chatA);
    QTest::newRow("message, trailing") << message(Sub::SendMessage, chatA, QString("x"), qint8(0));
    QTest::newRow("clear, trailing") << message(Sub::ClearLog, qint8(0));
    QTest::newRow("count, trailing") << message(Sub::GetLogCount, qint8(0));
    QTest::newRow("lines, short") << message(Sub::GetLogLines, qint32(0));
}

void TestTelegramCommands::malformedChangesNothing()
{
    QFETCH(QByteArray, request);
    const int calls = api.callCount();
    rig->send(true, request);
    QCOMPARE(rig->sent, SentList{});
    QVERIFY(*settings == TelegramSettings());
    QVERIFY(!QFile::exists(baseDir() + Paths::tlgBot));
    QCOMPARE(api.callCount(), calls);
}

QTEST_GUILESS_MAIN(TestTelegramCommands)
#include "tst_telegramcommands.moc"
