// The real server beside the panel simulator and both notification peers: an
// SMTP server with TLS (aiosmtpd) and the fake Bot API over TLS, both trusted
// through the test's authority in the installation's "[Tls] CaFile", the fake
// named by "[Telegram] ApiUrl". Panel events reach the mail recipients and
// the bot's chats by their filters and switches; configuration commands 11
// and 15 answer, store, broadcast and push; the journals fill; a peer that
// stalls holds no event back; alarm mail outlasts a mail server that refuses,
// then stalls, then recovers; an unknown authority fails both channels; and
// no journal or log shows the token or the mail password.
#include "core/Paths.h"
#include "settings/MailSettings.h"
#include "settings/TelegramSettings.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>

namespace {
constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr quint8 monitoringCanal = ServerRig::monitoringCanal;
constexpr qint8 setDescriptions = 7;
constexpr qint8 newEvent = 12;
constexpr qint8 restore = 19;
constexpr qint8 backup = 20;

constexpr qint8 mailCode = 11;
constexpr quint8 mailSet = 1;
constexpr quint8 mailGet = 2;
constexpr quint8 mailSettings = 3;
constexpr quint8 mailTest = 4;
constexpr quint8 mailClearLog = 5;
constexpr quint8 mailGetLogCount = 6;
constexpr quint8 mailLogCount = 7;
constexpr quint8 mailGetLogLines = 8;
constexpr quint8 mailLogLines = 9;
constexpr quint8 mailStatus = 10;

constexpr qint8 botCode = 15;
constexpr quint8 botSet = 1;
constexpr quint8 botGet = 2;
constexpr quint8 botSettings = 3;
constexpr quint8 botSetBot = 4;
constexpr quint8 botError = 5;
constexpr quint8 botStatus = 7;
constexpr quint8 botSendMessage = 10;
constexpr quint8 botClearLog = 11;
constexpr quint8 botGetLogCount = 12;
constexpr quint8 botLogCount = 13;
constexpr quint8 botGetLogLines = 14;
constexpr quint8 botLogLines = 15;
constexpr quint8 botOutLogLine = 16;

const QString loopback = QStringLiteral("127.0.0.1");
// Mail recipients: one for everything, one switched off, one that excludes
// zone 5.
const QString everyone = QStringLiteral("all@test.local");
const QString inactive = QStringLiteral("off@test.local");
const QString choosy = QStringLiteral("choosy@test.local");
// Chats: alarms only, arming only, nothing at all, and a group that hides
// zone 5.
constexpr qint64 alarmChat = 1001;
constexpr qint64 armingChat = 1002;
constexpr qint64 silentChat = 1003;
constexpr qint64 groupChat = -1001234567890;

// 15.06.2025 14:05:09 in UTC, the time zone of the test and the server.
PanelEvent panelEvent(quint8 code, int zone, int part = -1)
{
    PanelEvent event;
    event.code = code;
    event.zone = zone;
    event.part = part;
    event.time = QDateTime(QDate(2025, 6, 15), QTime(14, 5, 9), Qt::UTC);
    return event;
}

// Zone 5 "Склад" in partition 3 "Цех", which the panel numbers 10.
const PanelEvent armed = panelEvent(24, 5, 3);
const PanelEvent fire = panelEvent(44, 5, 3);
const PanelEvent otherFire = panelEvent(37, 7);
const PanelEvent breakage = panelEvent(45, 9);

const QString fireMail = QStringLiteral(
    "🔥[15.06.2025][14:05:09] Внимание! Опасность пожара, Цех, Склад, Раздел 3 (10), ШС 5");
const QString fireChat =
    QStringLiteral("🔥[14:05:09] Внимание! Опасность пожара, Цех, Склад, Раздел 3 (10), ШС 5");
const QString otherFireMail = QStringLiteral("🔥[15.06.2025][14:05:09] Пожар, ШС 7");
const QString otherFireChat = QStringLiteral("🔥[14:05:09] Пожар, ШС 7");
const QString armedChat = QStringLiteral(
    "🟢[14:05:09] Взятие ШС на охрану, Цех, Склад, Раздел 3 "
    "(10), ШС 5");
const QString breakageMail = QStringLiteral("⚠[15.06.2025][14:05:09] Обрыв шлейфа, ШС 9");
const QString breakageChat = QStringLiteral("⚠[14:05:09] Обрыв шлейфа, ШС 9");

template <typename... Fields> QByteArray message(qint8 code, quint8 sub, const Fields &...fields)
{
    return LocalCanalClient::message(code, sub, fields...);
}

QByteArray mailBody(const QStringList &texts)
{
    return (texts.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The fields after a message's code and sub-command.
template <typename... Fields> bool readFields(const QByteArray &payload, Fields &...fields)
{
    QDataStream in(payload.mid(2));
    in.setVersion(LocalCanalClient::streamVersion);
    ((in >> fields), ...);
    return in.status() == QDataStream::Ok;
}

// The configuration messages of commands 11 and 15 one client received, kept
// in order of arrival: a test looks for a sub-command among pushes that come
// in any order.
class ConfigMessages {
public:
    ConfigMessages(ServerRig &rig, bool other) : rig(rig), other(other) {}

    QList<QByteArray> of(qint8 code, quint8 sub)
    {
        drain();
        QList<QByteArray> found;
        for (const QByteArray &payload : qAsConst(messages)) {
            if (payload.size() >= 2 && qint8(payload.at(0)) == code && quint8(payload.at(1)) == sub)
                found.append(payload);
        }
        return found;
    }

    // Until `count` messages of the sub-command have come, the last of them
    // matching when a test is given.
    bool waitFor(qint8 code, quint8 sub, int count = 1,
                 const std::function<bool(const QByteArray &)> &last = {})
    {
        return rig.app.waitFor(
            [&] {
                const QList<QByteArray> found = of(code, sub);
                return found.size() >= count && (!last || last(found.at(count - 1)));
            },
            bound);
    }

private:
    void drain()
    {
        for (qint8 code : {mailCode, botCode}) {
            QByteArray payload;
            while (other ? rig.takeOther(configCanal, code, payload, 0)
                         : rig.take(configCanal, code, payload, 0))
                messages.append(payload);
        }
    }

    ServerRig &rig;
    const bool other;
    QList<QByteArray> messages;
};

} // namespace

class TestNotifyRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void eventsReachMailAndChats();
    void switchesHonoured();
    void commandsAnswerAndPush_data();
    void commandsAnswerAndPush();
    void stalledPeersHoldNoEvent();
    void alarmMailOutlastsServerFaults();
    void restoreReappliesAndKeepsBot();
    void passwordNeverShown();
    void unknownAuthorityFails();

private:
    // The server with its peers, the records stored before it starts, and
    // the descriptions of zone 5 and partition 3.
    bool start(bool overTcp = false, const QString &caFile = QString(),
               const QStringList &smtpFaults = {});
    bool botConnected() const { return api->callCount("getUpdates") > 0; }
    MailSettings mailRecord() const;
    TelegramSettings botRecord() const;
    // Mails accepted so far, by recipient.
    QMap<QString, QList<QByteArray>> bodies() const { return bodiesOf(*smtp); }
    static QMap<QString, QList<QByteArray>> bodiesOf(const SmtpTestServer &server);
    // Texts the fake took for the chat.
    QStringList chatTexts(qint64 chat) const;
    bool pushEvents(const QList<PanelEvent> &events);
    bool noSecretsInLogs() const;

    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<QTemporaryDir> smtpDir;
    std::unique_ptr<SmtpTestServer> smtp;
    std::unique_ptr<FakeBotApi> api;
    std::unique_ptr<ServerRig> rig;
    std::unique_ptr<ConfigMessages> messages;
    int eventsPushed = 0;
};

void TestNotifyRun::initTestCase()
{
    qputenv("TZ", "UTC");
    tzset();
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
}

void TestNotifyRun::init()
{
    smtpDir = std::make_unique<QTemporaryDir>();
    smtp = std::make_unique<SmtpTestServer>(smtpDir->path(), *certificates);
    api = std::make_unique<FakeBotApi>();
    QVERIFY(api->start(certificates->serverCertificate(), certificates->serverKey()));
    eventsPushed = 0;
}

void TestNotifyRun::cleanup()
{
    if (rig) {
        QVERIFY(noSecretsInLogs());
        QVERIFY(rig->stop());
    }
    messages.reset();
    rig.reset();
    api.reset();
    smtp.reset();
    smtpDir.reset();
}

MailSettings TestNotifyRun::mailRecord() const
{
    MailSettings mail;
    mail.enabled = true;
    mail.subject = QStringLiteral("Склад №3");
    mail.sender = SmtpTestServer::user;
    mail.password = SmtpTestServer::password;
    mail.host = loopback;
    mail.port = qint16(smtp->port());
    // Long enough for the events of a test to be gathered into one mail.
    mail.delay = 3;
    mail.active = {{everyone, true}, {inactive, false}, {choosy, true}};
    mail.excludedZones.insert(choosy, {5});
    return mail;
}

TelegramSettings TestNotifyRun::botRecord() const
{
    TelegramSettings bot;
    bot.chats = {alarmChat, armingChat, silentChat, groupChat};
    bot.groups.insert(armingChat, {5});
    bot.groups.insert(silentChat, {});
    bot.hiddenZones.insert(groupChat, {5});
    bot.notify = true;
    bot.botOn = true;
    bot.token = api->service().token;
    return bot;
}

bool TestNotifyRun::start(bool overTcp, const QString &caFile, const QStringList &smtpFaults)
{
    if (!smtp->start(smtpFaults))
        return false;
    rig = std::make_unique<ServerRig>(overTcp);
    QDir().mkpath(rig->basePath("/Base"));
    if (!rig->app.writeBotEndpoint(api->url(),
                                   caFile.isEmpty() ? certificates->caFile() : caFile) ||
        !writeFile(rig->basePath(Paths::mail), mailRecord().toBytes()) ||
        !writeFile(rig->basePath(Paths::tlgBot), botRecord().toBytes()) || !rig->start())
        return false;
    messages = std::make_unique<ConfigMessages>(*rig, false);
    QStringList zones;
    QStringList parts;
    for (int i = 1; i <= 5; ++i)
        zones << (i == 5 ? QStringLiteral("Склад") : QString());
    parts << QString() << QString() << QStringLiteral("Цех");
    rig->send(configCanal, LocalCanalClient::message(setDescriptions, zones, QStringList(), parts,
                                                     QStringList()));
    return true;
}

QMap<QString, QList<QByteArray>> TestNotifyRun::bodiesOf(const SmtpTestServer &server)
{
    QMap<QString, QList<QByteArray>> found;
    const QList<SmtpTestServer::Mail> mails = server.mails();
    for (const SmtpTestServer::Mail &mail : mails)
        found[mail.to.value(0)].append(mail.content.mid(mail.content.indexOf("\r\n\r\n") + 4));
    return found;
}

QStringList TestNotifyRun::chatTexts(qint64 chat) const
{
    QStringList texts;
    const QList<FakeBotApiCall> calls = api->calls("sendMessage");
    for (const FakeBotApiCall &call : calls) {
        if (call.fields.value("chat_id").toDouble() == double(chat))
            texts.append(call.fields.value("text").toString());
    }
    return texts;
}

// Each event is stored and pushed to the monitoring client.
bool TestNotifyRun::pushEvents(const QList<PanelEvent> &events)
{
    for (const PanelEvent &event : events)
        rig->panel.model().pushEvent(event);
    for (int i = 0; i < events.size(); ++i) {
        QByteArray push;
        if (!rig->take(monitoringCanal, newEvent, push, bound))
            return false;
    }
    eventsPushed += events.size();
    return rig->app.waitFor(
        [this] { return rig->panel.model().acknowledgedCount() == eventsPushed; }, bound);
}

bool TestNotifyRun::noSecretsInLogs() const
{
    const QList<QByteArray> secrets = {api->service().token, SmtpTestServer::password.toUtf8()};
    QDirIterator files(rig->basePath("/log"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray content = file.readAll();
        for (const QByteArray &secret : secrets) {
            if (content.contains(secret)) {
                qWarning("%s holds a secret", qPrintable(file.fileName()));
                return false;
            }
        }
    }
    return true;
}

// The records stored before the start are applied by the settings load:
// alarms go by mail, gathered per recipient, and to the chats by their
// filters; the arming event only to the chat that takes its group; every
// outcome is journalled and pushed.
void TestNotifyRun::eventsReachMailAndChats()
{
    QVERIFY(start());
    QVERIFY(rig->app.waitFor([this] { return botConnected(); }, bound));
    QVERIFY(pushEvents({armed, fire, otherFire}));
    QVERIFY(rig->app.waitFor(
        [this] {
            return bodies().value(everyone).size() == 1 && bodies().value(choosy).size() == 1 &&
                   chatTexts(alarmChat).size() == 2 && chatTexts(groupChat).size() == 1;
        },
        bound));

    QCOMPARE(bodies().value(everyone).first(), mailBody({fireMail, otherFireMail}));
    QCOMPARE(bodies().value(choosy).first(), mailBody({otherFireMail}));
    QVERIFY(!bodies().contains(inactive));
    QCOMPARE(smtp->mails().first().login, SmtpTestServer::user);
    QCOMPARE(chatTexts(alarmChat), (QStringList{fireChat, otherFireChat}));
    QCOMPARE(chatTexts(armingChat), QStringList{armedChat});
    QCOMPARE(chatTexts(silentChat), QStringList());
    QCOMPARE(chatTexts(groupChat), QStringList{otherFireChat});

    // Both mails and all four messages journalled, each line pushed.
    QVERIFY(messages->waitFor(mailCode, mailStatus, 2));
    QVERIFY(messages->waitFor(botCode, botOutLogLine, 4));
    const QString mailLog = rig->app.logText("smtp.log");
    QVERIFY(mailLog.contains(QStringLiteral("] Отправлено: ") + everyone + "\n"));
    QVERIFY(mailLog.contains(QStringLiteral("] Отправлено: ") + choosy + "\n"));
    QCOMPARE(mailLog.count('\n'), 2);
    const QString botLog = rig->app.logText("telegram_out.log");
    QCOMPARE(botLog.count(QStringLiteral("] Отправлено: Иван Петров (1001)\n")), 2);
    QCOMPARE(botLog.count(QStringLiteral("] Отправлено: Иван Петров (1002)\n")), 1);
    QCOMPARE(botLog.count(QStringLiteral("] Отправлено: Охрана supergroup (-1001234567890)\n")), 1);
    QVERIFY(QFile::exists(rig->app.logPath("telegram_in.log")));
}

// Mail off, then the chats off: each event goes only where it may. An event
// with both on, after each, shows what the earlier one did not get. A bot
// switched off is given nothing for the chats, and on again it sends only
// what comes after.
void TestNotifyRun::switchesHonoured()
{
    QVERIFY(start());
    QVERIFY(rig->app.waitFor([this] { return botConnected(); }, bound));
    MailSettings mail = mailRecord();
    mail.enabled = false;
    mail.delay = 0;
    rig->send(configCanal, message(mailCode, mailSet) + mail.toBytes());
    QVERIFY(messages->waitFor(mailCode, mailSettings));
    QVERIFY(pushEvents({fire}));
    QVERIFY(rig->app.waitFor([this] { return chatTexts(alarmChat).size() == 1; }, bound));

    const int statuses = messages->of(botCode, botStatus).size();
    TelegramSettings bot = botRecord();
    bot.notify = false;
    rig->send(configCanal, message(botCode, botSet) + bot.toBytes());
    QVERIFY(messages->waitFor(botCode, botStatus, statuses + 1, [](const QByteArray &push) {
        bool connected = true;
        return readFields(push, connected) && !connected;
    }));
    mail.enabled = true;
    rig->send(configCanal, message(mailCode, mailSet) + mail.toBytes());
    QVERIFY(messages->waitFor(mailCode, mailSettings, 2));
    QVERIFY(pushEvents({otherFire}));
    QVERIFY(rig->app.waitFor([this] { return !bodies().value(everyone).isEmpty(); }, bound));

    rig->send(configCanal, message(botCode, botSet) + botRecord().toBytes());
    QVERIFY(messages->waitFor(botCode, botStatus, statuses + 2));
    QVERIFY(pushEvents({breakage}));
    QVERIFY(rig->app.waitFor(
        [this] { return bodies().value(everyone).size() == 2 && chatTexts(alarmChat).size() == 2; },
        bound));
    QCOMPARE(bodies().value(everyone),
             (QList<QByteArray>{mailBody({otherFireMail}), mailBody({breakageMail})}));
    QCOMPARE(chatTexts(alarmChat), (QStringList{fireChat, breakageChat}));

    // The bot off, its chats still notified: the alarm never reaches the
    // service, neither while the bot is off nor once it is on again; the
    // alarm after is the one that goes.
    rig->send(configCanal, message(botCode, botSetBot, false));
    QVERIFY(messages->waitFor(botCode, botStatus, statuses + 3));
    const int calls = api->callCount();
    QVERIFY(pushEvents({otherFire}));
    QVERIFY(rig->app.waitFor([this] { return bodies().value(everyone).size() == 3; }, bound));
    QCOMPARE(api->callCount(), calls);
    rig->send(configCanal, message(botCode, botSetBot, true, api->service().token, false, QString(),
                                   quint16(0), QString(), QString()));
    QVERIFY(pushEvents({breakage}));
    QVERIFY(
        rig->app.waitFor([this] { return chatTexts(alarmChat).count(breakageChat) == 2; }, bound));
    QCOMPARE(chatTexts(alarmChat), (QStringList{fireChat, breakageChat, breakageChat}));
}

void TestNotifyRun::commandsAnswerAndPush_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}

// Replies to the requester, broadcasts and pushes to both clients, over
// either channel.
void TestNotifyRun::commandsAnswerAndPush()
{
    QFETCH(bool, overTcp);
    QVERIFY(start(overTcp));
    QVERIFY(rig->connectOther());
    ConfigMessages other(*rig, true);
    QVERIFY(rig->app.waitFor([this] { return botConnected(); }, bound));

    // Mail: the record, a test mail with its outcome, the journal.
    rig->send(configCanal, message(mailCode, mailGet));
    QVERIFY(messages->waitFor(mailCode, mailSettings));
    QCOMPARE(messages->of(mailCode, mailSettings).first(),
             message(mailCode, mailSettings) + mailRecord().toBytes());
    rig->send(configCanal, message(mailCode, mailTest, QStringLiteral("Проверка"),
                                   QStringLiteral("test@test.local"), SmtpTestServer::user,
                                   SmtpTestServer::password, loopback, smtp->port()));
    for (ConfigMessages *client : {messages.get(), &other}) {
        QVERIFY(client->waitFor(mailCode, mailStatus));
        qint32 index = -1;
        QString line;
        QVERIFY(readFields(client->of(mailCode, mailStatus).first(), index, line));
        QCOMPARE(index, 0);
        QVERIFY(line.endsWith(QStringLiteral("] Отправлено: test@test.local")));
    }
    QVERIFY(
        bodies()
            .value("test@test.local")
            .value(0)
            .startsWith(QStringLiteral("Проверка отправки почты программой ZELVAN.\r\n").toUtf8()));
    rig->send(configCanal, message(mailCode, mailGetLogCount));
    rig->send(configCanal, message(mailCode, mailGetLogLines, qint32(0), quint8(9)));
    QVERIFY(messages->waitFor(mailCode, mailLogCount));
    QVERIFY(messages->waitFor(mailCode, mailLogLines));
    QCOMPARE(messages->of(mailCode, mailLogCount).first(),
             message(mailCode, mailLogCount, qint32(1)));
    qint32 index = -1;
    QString line;
    QVERIFY(readFields(messages->of(mailCode, mailLogLines).first(), index, line));
    QVERIFY(line.endsWith(QStringLiteral("Отправлено: test@test.local")));
    rig->send(configCanal, message(mailCode, mailClearLog));
    QVERIFY(other.waitFor(mailCode, mailLogCount));
    QCOMPARE(other.of(mailCode, mailLogCount).first(), message(mailCode, mailLogCount, qint32(0)));
    QVERIFY(!other.of(mailCode, mailLogLines).size());

    // The bot: its settings with its status, a message from the tool, the
    // journal, and its status and errors as they change.
    rig->send(configCanal, message(botCode, botGet));
    QVERIFY(messages->waitFor(botCode, botSettings));
    {
        TelegramSettings head;
        QByteArray payload = messages->of(botCode, botSettings).first();
        QDataStream in(payload.mid(2));
        in.setVersion(LocalCanalClient::streamVersion);
        in >> head.chats >> head.groups >> head.excludedCodes >> head.hiddenZones >>
            head.noControlZones >> head.hiddenRelays >> head.notify >> head.botOn >> head.token >>
            head.proxy >> head.proxyHost >> head.proxyPort >> head.proxyUser >> head.proxyPassword;
        bool connected = false;
        QString error;
        QString name;
        QMap<qint64, QString> names;
        in >> connected >> error >> name >> names;
        QVERIFY(in.status() == QDataStream::Ok);
        QCOMPARE(head.chats, botRecord().chats);
        QVERIFY(connected);
        QCOMPARE(name, api->service().botName);
    }
    rig->send(configCanal,
              message(botCode, botSendMessage, alarmChat, QStringLiteral("Проверка связи")));
    QVERIFY(other.waitFor(botCode, botOutLogLine));
    QVERIFY(readFields(other.of(botCode, botOutLogLine).first(), index, line));
    QCOMPARE(index, 0);
    QVERIFY(line.endsWith(QStringLiteral("] Отправлено: Иван Петров (1001)")));
    QCOMPARE(chatTexts(alarmChat), QStringList{QStringLiteral("Проверка связи")});
    rig->send(configCanal, message(botCode, botGetLogCount));
    rig->send(configCanal, message(botCode, botGetLogLines, qint32(-1), quint8(2)));
    QVERIFY(messages->waitFor(botCode, botLogLines));
    QCOMPARE(messages->of(botCode, botLogCount).value(0), message(botCode, botLogCount, qint32(1)));
    QCOMPARE(messages->of(botCode, botLogLines).first(),
             message(botCode, botLogLines, qint32(-1), QString(), qint32(0), line));
    rig->send(configCanal, message(botCode, botClearLog));
    QVERIFY(other.waitFor(botCode, botLogCount));
    QCOMPARE(other.of(botCode, botLogCount).first(), message(botCode, botLogCount, qint32(0)));

    api->failNext(FakeBotApiFailure::httpError("getUpdates", 502, "Bad Gateway"));
    QVERIFY(other.waitFor(botCode, botError, 2));
    QString error;
    QVERIFY(readFields(other.of(botCode, botError).first(), error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(other.of(botCode, botError).at(1), message(botCode, botError, QString()));

    const int statuses = other.of(botCode, botStatus).size();
    rig->send(configCanal, message(botCode, botSetBot, false));
    QVERIFY(other.waitFor(botCode, botStatus, statuses + 1, [](const QByteArray &push) {
        return push == message(botCode, botStatus, false, QString());
    }));
    QVERIFY(other.waitFor(botCode, botSettings));
    rig->send(configCanal, message(botCode, botSetBot, true, api->service().token, false, QString(),
                                   quint16(0), QString(), QString()));
    QVERIFY(other.waitFor(botCode, botStatus, statuses + 2, [this](const QByteArray &push) {
        return push == message(botCode, botStatus, true, api->service().botName);
    }));
}

// With the mail server silent after its connection and the Bot API holding
// its answer, every event is still stored, pushed and acknowledged; the
// messages go out once the peers answer.
void TestNotifyRun::stalledPeersHoldNoEvent()
{
    QVERIFY(start());
    QVERIFY(rig->app.waitFor([this] { return botConnected(); }, bound));
    MailSettings mail = mailRecord();
    mail.delay = 0;
    QTemporaryDir silentDir;
    SmtpTestServer silent(silentDir.path(), *certificates);
    QVERIFY(silent.start({"--at", "greeting=stall"}));
    mail.port = qint16(silent.port());
    rig->send(configCanal, message(mailCode, mailSet) + mail.toBytes());
    QVERIFY(messages->waitFor(mailCode, mailSettings));
    api->failNext(FakeBotApiFailure::stall("sendMessage"));

    QVERIFY(pushEvents({fire, otherFire, breakage, fire, otherFire}));
    QVERIFY(silent.openSessions() > 0);
    QCOMPARE(chatTexts(alarmChat), QStringList{fireChat});
    QCOMPARE(rig->storedEvents(), 5);

    api->releaseStalled();
    QVERIFY(rig->app.waitFor([this] { return chatTexts(alarmChat).size() == 5; }, bound));
}

// A mail server that first refuses connections, then takes them and never
// answers, then recovers: every alarm mail arrives once after it recovers.
// The journal tells each mail's first failure as it happens and then its
// outcome, and nothing of the tries between.
void TestNotifyRun::alarmMailOutlastsServerFaults()
{
    // The server's own pauses between tries and its 30 s limit for a
    // silent server: the mails left behind by the stall leave about a
    // minute after the first failure.
    constexpr int recoveryBound = 300000;
    QVERIFY(start());
    QTemporaryDir faultyDir;
    SmtpTestServer faulty(faultyDir.path(), *certificates);
    QVERIFY(faulty.start({"--refuse-for", "10", "--stall-for", "20"}));
    MailSettings mail = mailRecord();
    mail.delay = 0;
    mail.port = qint16(faulty.port());
    rig->send(configCanal, message(mailCode, mailSet) + mail.toBytes());
    QVERIFY(messages->waitFor(mailCode, mailSettings));

    QVERIFY(pushEvents({fire, otherFire, breakage, otherFire, breakage}));
    QList<QByteArray> toEveryone = {mailBody({fireMail}), mailBody({otherFireMail}),
                                    mailBody({breakageMail}), mailBody({otherFireMail}),
                                    mailBody({breakageMail})};
    QList<QByteArray> toChoosy = toEveryone.mid(1);
    const auto sorted = [](QList<QByteArray> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    const QString sentAfter = QStringLiteral("] Отправлено: %1 (попыток: ");
    QVERIFY(rig->app.waitFor(
        [&] {
            const QString log = rig->app.logText("smtp.log");
            return log.count(sentAfter.arg(everyone)) == 5 && log.count(sentAfter.arg(choosy)) == 4;
        },
        recoveryBound));
    QCOMPARE(sorted(bodiesOf(faulty).value(everyone)), sorted(toEveryone));
    QCOMPARE(sorted(bodiesOf(faulty).value(choosy)), sorted(toChoosy));
    QCOMPARE(faulty.mails().size(), 9);
    const QString log = rig->app.logText("smtp.log");
    QCOMPARE(log.count('\n'), 18);
    QCOMPARE(log.count(QStringLiteral(" (127.0.0.1:%1)\n").arg(faulty.port())) +
                 log.count(QStringLiteral("] Истекло время ожидания. ")),
             9);
}

// The settings load after a restore hands the restored mail account to the
// mail component again, and leaves the running bot running (a restart would
// drop what waits in its queue).
void TestNotifyRun::restoreReappliesAndKeepsBot()
{
    QVERIFY(start());
    QVERIFY(rig->app.waitFor([this] { return botConnected(); }, bound));
    rig->send(configCanal, LocalCanalClient::message(backup));
    QByteArray reply;
    QVERIFY(rig->take(configCanal, backup, reply));
    qint8 code = 0;
    QByteArray blob;
    QVERIFY(LocalCanalClient::readMessage(reply, code, blob));
    MailSettings off = mailRecord();
    off.enabled = false;
    off.port = 1;
    rig->send(configCanal, message(mailCode, mailSet) + off.toBytes());
    QVERIFY(messages->waitFor(mailCode, mailSettings));
    const int getMe = api->callCount("getMe");

    rig->send(configCanal, LocalCanalClient::message(restore, blob));
    QVERIFY(rig->local.waitForDisconnected(bound));
    QVERIFY(rig->connectLocal(rig->local));
    QVERIFY(pushEvents({otherFire}));
    QVERIFY(rig->app.waitFor(
        [this] { return !bodies().value(everyone).isEmpty() && !chatTexts(alarmChat).isEmpty(); },
        bound));
    QCOMPARE(bodies().value(everyone), QList<QByteArray>{mailBody({otherFireMail})});
    QCOMPARE(api->callCount("getMe"), getMe);
}

// A server that quotes the credentials it refuses: the status lines pushed
// and journalled show no password.
void TestNotifyRun::passwordNeverShown()
{
    QVERIFY(start(false, QString(), {"--at", "auth=reply:535 5.7.8 refused {decoded}"}));
    QVERIFY(pushEvents({otherFire}));
    QVERIFY(messages->waitFor(mailCode, mailStatus, 2));
    for (const QByteArray &push : messages->of(mailCode, mailStatus)) {
        qint32 index = -1;
        QString line;
        QVERIFY(readFields(push, index, line));
        QVERIFY2(line.contains(QStringLiteral("535 5.7.8 refused")), qPrintable(line));
        QVERIFY(!line.contains(SmtpTestServer::password));
    }
}

// An authority the installation does not name: the mail conversation fails
// before any credential leaves, and the bot never reaches the service.
void TestNotifyRun::unknownAuthorityFails()
{
    QVERIFY(start(false, certificates->otherCaFile()));
    rig->send(configCanal, message(mailCode, mailTest, QStringLiteral("Проверка"),
                                   QStringLiteral("test@test.local"), SmtpTestServer::user,
                                   SmtpTestServer::password, loopback, smtp->port()));
    QVERIFY(messages->waitFor(mailCode, mailStatus));
    qint32 index = -1;
    QString line;
    QVERIFY(readFields(messages->of(mailCode, mailStatus).first(), index, line));
    QVERIFY2(line.contains(QStringLiteral("Ошибка (13)")), qPrintable(line));
    QVERIFY(messages->waitFor(botCode, botError));
    QString error;
    QVERIFY(readFields(messages->of(botCode, botError).first(), error));
    QVERIFY(!error.isEmpty());
    QVERIFY(api->connectionsAccepted() > 0);
    QCOMPARE(api->callCount(), 0);
    for (const QStringList &session : smtp->sessions())
        QVERIFY(session.filter(QStringLiteral("AUTH")).isEmpty());
    QVERIFY(smtp->mails().isEmpty());
}

QTEST_GUILESS_MAIN(TestNotifyRun)
#include "tst_notifyrun.moc"
