#include "notify/telegram/TcpLowDelay.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/TlsTrust.h"
#include "tests/support/ClockedWait.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestCertificates.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QJsonDocument>
#include <QMutex>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

constexpr int waitMs = 15000;
// The bot's clock moves on by this much at each turn of a wait, ahead of
// real time, so polls, pauses and holds come without being waited for.
constexpr int clockStepMs = 50;
constexpr qint64 privateChat = 77001;
constexpr qint64 groupChat = -1001234567890;
const QString privateNames = QStringLiteral("Иван:Петров");
const QString queueFullLine = QStringLiteral("очередь сообщений полна");
const QString roomAgainLine = QStringLiteral("в очереди сообщений снова есть место");
const QString givenUpLine = QStringLiteral("не доставлено за");

// Every message the process logs, from whichever thread.
struct LogCapture {
    QMutex lock;
    QStringList lines;
    QtMessageHandler previous = nullptr;
};
LogCapture capture;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker locker(&capture.lock);
        capture.lines.append(text);
    }
    if (capture.previous)
        capture.previous(type, context, text);
}

QStringList capturedLines()
{
    QMutexLocker locker(&capture.lock);
    return capture.lines;
}

int capturedCount(const QString &part)
{
    return int(capturedLines().filter(part).size());
}

TelegramBotLimits testLimits()
{
    TelegramBotLimits limits;
    limits.pollInterval = 100;
    limits.transferTimeout = 5000;
    return limits;
}

QByteArray jpegBytes()
{
    return QByteArray::fromHex("ffd8ffe000104a46494600010100000100010000") + QByteArray(64, 'j') +
           QByteArray::fromHex("ffd9");
}

QByteArray pngBytes()
{
    return QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray(64, 'p');
}

QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class tst_TelegramBot : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsWithGetMe_data();
    void startsWithGetMe();
    void updateOffsetsSurviveReconnection();
    void incomingUpdates_data();
    void incomingUpdates();
    void jsonRequests_data();
    void jsonRequests();
    void uploads_data();
    void uploads();
    void listMessage_data();
    void listMessage();
    void refusedRequestFailsAlone_data();
    void refusedRequestFailsAlone();
    void rateLimit_data();
    void rateLimit();
    void hugeWaitHeldForTheCap_data();
    void hugeWaitHeldForTheCap();
    void boundedQueue_data();
    void boundedQueue();
    void panelEventsSentAgain_data();
    void panelEventsSentAgain();
    void givenUpAfterRetryWindow();
    void pausedChatKeepsItsOrder();
    void listEditsFolded_data();
    void listEditsFolded();
    void tokenNeverShown_data();
    void tokenNeverShown();
    void refusedSettings_data();
    void refusedSettings();
    void unknownAuthorityFails();
    void stopAbandonsRequestInFlight();
    void tokenChange();
    void tokenChangeKeepsPanelEvents_data();
    void tokenChangeKeepsPanelEvents();
    void switchOffDropsWithOneLine_data();
    void switchOffDropsWithOneLine();
    void oneRequestInFlightAndPaced();
    void connectionsWithoutNagle();

private:
    void record();
    void connectBot();
    void perform(const QString &step);
    // By the first letter: a alarm, e event, r refusal, anything else a
    // plain message.
    void sendAs(const QString &text);
    // The bot's first message stays unanswered, so what follows waits.
    void holdBusy();
    bool waitFor(const std::function<bool()> &condition);
    // A request of the bot is on its way.
    bool answering() const;
    bool waitIdle();
    bool waitEvent(const QString &event);
    // Stamps the calls that arrived or were answered since the last turn
    // with the bot's clock, which stood still meanwhile.
    void stampCalls();
    // The calls of a method (all when empty), their times on the bot's clock.
    QList<FakeBotApiCall> timedCalls(const QString &method = QString());
    QList<FakeBotApiCall> posts() const;
    QStringList sentTexts() const;

    FakeClock clock;
    // Per call of the fake Bot API: when it arrived and was answered, on
    // the bot's clock; -1 until answered.
    QList<qint64> arrivals;
    QList<qint64> finishes;
    QTemporaryDir dir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<FakeBotApi> api;
    std::unique_ptr<TelegramBot> bot;
    QByteArray token;
    // Signals of the bot as "kind:arguments", in order.
    QStringList events;
    // Texts that no signal and no log line may carry.
    QList<QByteArray> secrets;
};

void tst_TelegramBot::initTestCase()
{
    QVERIFY(dir.isValid());
    certificates = std::make_unique<TestCertificates>(dir.path());
    QVERIFY(certificates->create());
    capture.previous = qInstallMessageHandler(captureMessage);
}

void tst_TelegramBot::init()
{
    api = std::make_unique<FakeBotApi>();
    QVERIFY(api->start(certificates->serverCertificate(), certificates->serverKey()));
    token = api->service().token;
    secrets = {token};
    events.clear();
    arrivals.clear();
    finishes.clear();
    {
        QMutexLocker locker(&capture.lock);
        capture.lines.clear();
    }
    bot = std::make_unique<TelegramBot>(clock);
    bot->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    bot->setApiUrl(api->url());
    bot->setLimits(testLimits());
    record();
}

void tst_TelegramBot::cleanup()
{
    bot.reset();
    api.reset();
    const QStringList texts = events + capturedLines();
    for (const QByteArray &secret : qAsConst(secrets)) {
        for (const QString &text : texts)
            QVERIFY2(!text.contains(QString::fromLatin1(secret)), qPrintable(text));
    }
}

void tst_TelegramBot::record()
{
    TelegramBot *b = bot.get();
    connect(b, &TelegramBot::status, this, [this](bool on, qlonglong id, const QString &name) {
        events << QString("status:%1:%2:%3").arg(int(on)).arg(id).arg(name);
    });
    connect(b, &TelegramBot::statusError, this,
            [this](const QString &text) { events << "error:" + text; });
    connect(b, &TelegramBot::messageReceived, this,
            [this](qlonglong chat, const QString &text, const QString &first, const QString &last) {
                events << QString("received:%1:%2:%3:%4").arg(chat).arg(text, first, last);
            });
    connect(b, &TelegramBot::messageSent, this,
            [this](qlonglong chat, const QString &first, const QString &last) {
                events << QString("sent:%1:%2:%3").arg(chat).arg(first, last);
            });
    connect(b, &TelegramBot::callback_query, this, [this](qlonglong chat, const QString &data) {
        events << QString("callback:%1:%2").arg(chat).arg(data);
    });
}

bool tst_TelegramBot::waitFor(const std::function<bool()> &condition)
{
    // A request on its way takes no time on the bot's clock, however long
    // the machine takes to carry it.
    return ClockedWait(clock, clockStepMs, [this] { return answering(); })
        .until(
            [&] {
                stampCalls();
                return condition();
            },
            waitMs);
}

bool tst_TelegramBot::answering() const
{
    const QList<QNetworkReply *> replies = bot->findChildren<QNetworkReply *>();
    return std::any_of(replies.cbegin(), replies.cend(),
                       [](const QNetworkReply *reply) { return reply->isRunning(); });
}

void tst_TelegramBot::stampCalls()
{
    const QList<FakeBotApiCall> calls = api->calls();
    for (int i = 0; i < calls.size(); ++i) {
        if (i == arrivals.size()) {
            arrivals.append(clock.monotonicMs());
            finishes.append(-1);
        }
        if (calls.at(i).finishedMs >= 0 && finishes.at(i) < 0)
            finishes[i] = clock.monotonicMs();
    }
}

QList<FakeBotApiCall> tst_TelegramBot::timedCalls(const QString &method)
{
    stampCalls();
    QList<FakeBotApiCall> found;
    const QList<FakeBotApiCall> calls = api->calls();
    for (int i = 0; i < calls.size(); ++i) {
        if (!method.isEmpty() && calls.at(i).method != method)
            continue;
        FakeBotApiCall call = calls.at(i);
        call.arrivalMs = arrivals.at(i);
        call.finishedMs = finishes.at(i);
        found.append(call);
    }
    return found;
}

// The bot polls only with nothing in flight, and sends what it has queued
// before it polls again: a poll answered after this point means that all
// asked of it before has been answered.
bool tst_TelegramBot::waitIdle()
{
    const int from = api->callCount();
    return waitFor([&] {
        const QList<FakeBotApiCall> calls = api->calls();
        for (int i = from; i < calls.size(); ++i) {
            if (calls.at(i).method == "getUpdates" && calls.at(i).status != 0)
                return true;
        }
        return false;
    });
}

bool tst_TelegramBot::waitEvent(const QString &event)
{
    return waitFor([&] { return events.contains(event); });
}

void tst_TelegramBot::connectBot()
{
    bot->setToken(token);
    bot->setEnabled(true);
    QVERIFY(waitFor([&] { return bot->isConnected(); }));
    QVERIFY(waitIdle());
}

QList<FakeBotApiCall> tst_TelegramBot::posts() const
{
    QList<FakeBotApiCall> found;
    for (const FakeBotApiCall &call : api->calls()) {
        if (call.httpMethod == "POST")
            found << call;
    }
    return found;
}

QStringList tst_TelegramBot::sentTexts() const
{
    QStringList texts;
    for (const FakeBotApiCall &call : api->calls("sendMessage"))
        texts << call.fields.value("text").toString();
    return texts;
}

void tst_TelegramBot::perform(const QString &step)
{
    const TelegramBot::ButtonRows rows{{{"Зоны", "MZT"}, {"Реле", "MRT"}},
                                       {{"⬅️ Назад", "MM"}}};
    if (step == "message")
        bot->sendMessage(privateChat, "Проверка");
    else if (step == "group message")
        bot->sendMessage(groupChat, "Тревога");
    else if (step == "alarm")
        bot->sendAlarm(groupChat, "Пожар");
    else if (step == "event")
        bot->sendEvent(groupChat, "Взятие");
    else if (step == "refusal")
        bot->sendRefusal(groupChat, "Отказ");
    else if (step == "photo")
        bot->sendPhoto(groupChat, "Ворота", jpegBytes());
    else if (step == "document")
        bot->sendDocument(groupChat, "График", pngBytes(), "chart.png");
    else if (step == "long message")
        bot->sendMessage(privateChat, QString(5000, 'x'));
    else if (step == "reply keyboard")
        bot->sendReplyKeyboard(privateChat, "Бот работает.",
                               {{"/menu", "/10", "/20"}, {"/stop", "/help"}});
    else if (step == "menu A")
        bot->showMenu(privateChat, "Выберите действие", rows);
    else if (step == "menu B")
        bot->showMenu(privateChat, "Выберите зону", rows);
    else if (step == "new menu")
        bot->sendMenu(privateChat, "Выберите действие", rows);
    else if (step == "delete")
        bot->deleteMessage(privateChat, 1);
    else
        QFAIL(qPrintable("unknown step " + step));
}

void tst_TelegramBot::sendAs(const QString &text)
{
    if (text.startsWith('a'))
        bot->sendAlarm(privateChat, text);
    else if (text.startsWith('e'))
        bot->sendEvent(privateChat, text);
    else if (text.startsWith('r'))
        bot->sendRefusal(privateChat, text);
    else
        bot->sendMessage(privateChat, text);
}

void tst_TelegramBot::holdBusy()
{
    api->failNext(FakeBotApiFailure::stall("sendMessage"));
    bot->sendMessage(privateChat, "first");
    QVERIFY(waitFor([&] { return api->pendingFailures() == 0; }));
}

void tst_TelegramBot::startsWithGetMe_data()
{
    QTest::addColumn<bool>("isBot");
    QTest::newRow("a bot") << true;
    QTest::newRow("not a bot") << false;
}

void tst_TelegramBot::startsWithGetMe()
{
    QFETCH(bool, isBot);
    api->service().isBot = isBot;
    bot->setToken(token);
    bot->setEnabled(true);
    if (isBot) {
        QVERIFY(waitFor([&] { return api->callCount("getUpdates") >= 1; }));
        QCOMPARE(events, QStringList{"status:1:5000001:test_bot"});
        QCOMPARE(bot->botUserName(), QString("test_bot"));
        QCOMPARE(api->calls("getUpdates").first().queryItem("offset"), QString("1"));
    } else {
        QVERIFY(waitFor([&] { return api->calls("getMe").size() >= 3; }));
        QCOMPARE(api->callCount("getUpdates"), 0);
        QVERIFY(events.isEmpty());
    }
    const FakeBotApiCall first = api->calls().first();
    QCOMPARE(first.method, QString("getMe"));
    QCOMPARE(first.httpMethod, QByteArray("GET"));
    QCOMPARE(first.tokenPath, "bot" + QString::fromLatin1(token));
}

void tst_TelegramBot::updateOffsetsSurviveReconnection()
{
    connectBot();
    api->service().setNextUpdateId(41);
    api->service().injectMessage(privateChat, "/10");
    QVERIFY(waitEvent("received:77001:/10:" + privateNames));
    const auto askedFor = [&](const QString &offset, int from) {
        return waitFor([&] {
            const QList<FakeBotApiCall> calls = api->calls();
            for (int i = from; i < calls.size(); ++i) {
                if (calls.at(i).method == "getUpdates" && calls.at(i).queryItem("offset") == offset)
                    return true;
            }
            return false;
        });
    };
    QVERIFY(askedFor("42", 0));

    const int failedAt = api->callCount();
    api->failNext(FakeBotApiFailure::httpError("getUpdates", 500, "Internal Server Error"));
    QVERIFY(waitEvent("status:0:0:"));
    QVERIFY(waitFor([&] { return events.count("status:1:5000001:test_bot") == 2; }));
    QVERIFY(askedFor("42", failedAt + 1));
    for (const FakeBotApiCall &call : api->calls().mid(failedAt + 1)) {
        if (call.method == "getUpdates")
            QCOMPARE(call.queryItem("offset"), QString("42"));
    }
    QCOMPARE(api->calls().at(failedAt + 1).method, QString("getMe"));
}

void tst_TelegramBot::incomingUpdates_data()
{
    QTest::addColumn<QByteArray>("update");
    QTest::addColumn<bool>("afterOwnSend");
    QTest::addColumn<QStringList>("expected");

    const QByteArray privateChatJson =
        R"({"id":77001,"type":"private","first_name":"Иван","last_name":"Петров"})";
    const QByteArray botJson = R"({"id":5000001,"is_bot":true,"first_name":"Test"})";
    const QByteArray userJson = R"({"id":77001,"is_bot":false,"first_name":"Иван"})";

    QTest::newRow("private text") << R"({"message":{"message_id":1,"from":)" + userJson +
                                         R"(,"chat":)" + privateChatJson +
                                         R"(,"date":1,"text":"/help"}})"
                                  << false << QStringList{"received:77001:/help:" + privateNames};
    QTest::newRow("group text")
        << QByteArray(R"({"message":{"message_id":1,"from":{"id":424242,"is_bot":false},)"
                      R"("chat":{"id":-1001234567890,"type":"supergroup","title":"Охрана"},)"
                      R"("date":1,"text":"/menu"}})")
        << false << QStringList{"received:-1001234567890:/menu:Охрана:supergroup"};
    QTest::newRow("button of the bot's menu")
        << R"({"callback_query":{"id":"1","from":)" + userJson +
               R"(,"data":"ZARM7","message":{"message_id":3,"from":)" + botJson + R"(,"chat":)" +
               privateChatJson + R"(,"date":1,"text":"Выберите зону"}}})"
        << false << QStringList{"callback:77001:ZARM7"};
    QTest::newRow("sticker") << R"({"message":{"message_id":1,"from":)" + userJson + R"(,"chat":)" +
                                    privateChatJson + R"(,"date":1,"sticker":{"file_id":"x"}}})"
                             << false << QStringList();
    QTest::newRow("user's edit") << R"({"edited_message":{"message_id":1,"from":)" + userJson +
                                        R"(,"chat":)" + privateChatJson +
                                        R"(,"date":1,"edit_date":2,"text":"/help"}})"
                                 << false << QStringList();
    QTest::newRow("bot's own message is not the answer to a send")
        << R"({"message":{"message_id":50,"from":)" + botJson + R"(,"chat":)" + privateChatJson +
               R"(,"date":1,"text":"эхо"}})"
        << true << QStringList();
}

void tst_TelegramBot::incomingUpdates()
{
    QFETCH(QByteArray, update);
    QFETCH(bool, afterOwnSend);
    QFETCH(QStringList, expected);

    connectBot();
    if (afterOwnSend) {
        bot->sendMessage(privateChat, "привет");
        QVERIFY(waitEvent("sent:77001:" + privateNames));
    }
    const int before = events.size();
    api->service().injectUpdate(json(update));
    api->service().injectMessage(privateChat, "barrier");
    const QString barrier = "received:77001:barrier:" + privateNames;
    QVERIFY(waitEvent(barrier));
    QStringList seen = events.mid(before);
    QCOMPARE(seen.takeLast(), barrier);
    QCOMPARE(seen, expected);
}

void tst_TelegramBot::jsonRequests_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("methods");
    QTest::addColumn<QByteArrayList>("fields");

    const QByteArray menu =
        R"({"chat_id":77001,"disable_notification":true,"reply_markup":{"inline_keyboard":)"
        R"([[{"callback_data":"MZT","text":"Зоны"},{"callback_data":"MRT","text":"Реле"}],)"
        R"([{"callback_data":"MM","text":"⬅️ Назад"}]]},"text":"Выберите действие"})";
    const QByteArray editedMenu =
        R"({"chat_id":77001,"disable_notification":true,"message_id":%1,"reply_markup":)"
        R"({"inline_keyboard":[[{"callback_data":"MZT","text":"Зоны"},{"callback_data":"MRT",)"
        R"("text":"Реле"}],[{"callback_data":"MM","text":"⬅️ Назад"}]]},"text":"Выберите зону"})";

    QTest::newRow("message to a group")
        << QStringList{"group message"} << QStringList{"sendMessage"}
        << QByteArrayList{R"({"chat_id":-1001234567890,"text":"Тревога"})"};
    QTest::newRow("alarm") << QStringList{"alarm"} << QStringList{"sendMessage"}
                           << QByteArrayList{R"({"chat_id":-1001234567890,"text":"Пожар"})"};
    QTest::newRow("reply keyboard")
        << QStringList{"reply keyboard"} << QStringList{"sendMessage"}
        << QByteArrayList{R"({"chat_id":77001,"disable_notification":true,"reply_markup":)"
                          R"({"keyboard":[[{"text":"/menu"},{"text":"/10"},{"text":"/20"}],)"
                          R"([{"text":"/stop"},{"text":"/help"}]],"resize_keyboard":true},)"
                          R"("text":"Бот работает."})"};
    QTest::newRow("first menu") << QStringList{"menu A"} << QStringList{"sendMessage"}
                                << QByteArrayList{menu};
    QTest::newRow("known menu is edited")
        << QStringList{"menu A", "menu B"} << QStringList{"sendMessage", "editMessageText"}
        << QByteArrayList{menu, QString(editedMenu).arg(1).toUtf8()};
    QTest::newRow("new menu replaces the known one")
        << QStringList{"new menu", "new menu", "menu B"}
        << QStringList{"sendMessage", "deleteMessage", "sendMessage", "editMessageText"}
        << QByteArrayList{menu, R"({"chat_id":77001,"message_id":1})", menu,
                          QString(editedMenu).arg(2).toUtf8()};
    QTest::newRow("delete") << QStringList{"message", "delete"}
                            << QStringList{"sendMessage", "deleteMessage"}
                            << QByteArrayList{R"({"chat_id":77001,"text":"Проверка"})",
                                              R"({"chat_id":77001,"message_id":1})"};
}

void tst_TelegramBot::jsonRequests()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, methods);
    QFETCH(QByteArrayList, fields);

    connectBot();
    for (const QString &step : steps) {
        perform(step);
        QVERIFY(waitIdle());
    }
    const QList<FakeBotApiCall> sent = posts();
    QStringList sentMethods;
    for (const FakeBotApiCall &call : sent)
        sentMethods << call.method;
    QCOMPARE(sentMethods, methods);
    for (int i = 0; i < sent.size(); ++i) {
        QCOMPARE(sent.at(i).contentType, QByteArray("application/json"));
        QCOMPARE(sent.at(i).fields, json(fields.at(i)));
        // Chat ids go out as whole numbers, never in a float's exponent form.
        QVERIFY(!sent.at(i).body.contains("e+"));
        QCOMPARE(sent.at(i).status, 200);
    }
    QVERIFY(!events.join('\n').contains("error:"));
}

void tst_TelegramBot::uploads_data()
{
    QTest::addColumn<bool>("photo");
    QTest::addColumn<qint64>("chat");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("disposition");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("sent");

    QTest::newRow("photo to a group")
        << true << groupChat << QString()
        << QByteArray(R"(form-data; name="photo"; filename="photo")") << QByteArray("image/jpeg")
        << QString("sent:-1001234567890:Склад:group");
    QTest::newRow("chart document")
        << false << privateChat << QString("2024-01-02_03-04-05.png")
        << QByteArray(R"(form-data; name="document"; filename="2024-01-02_03-04-05.png")")
        << QByteArray("image/png") << QString("sent:77001:" + privateNames);
    QTest::newRow("file name cannot break its header")
        << false << privateChat << QString("a\"b\r\nX-Evil: 1.png")
        << QByteArray(R"(form-data; name="document"; filename="abX-Evil: 1.png")")
        << QByteArray("image/png") << QString("sent:77001:" + privateNames);
}

void tst_TelegramBot::uploads()
{
    QFETCH(bool, photo);
    QFETCH(qint64, chat);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, disposition);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, sent);

    api->service().setChat({{"id", groupChat}, {"type", "group"}, {"title", "Склад"}});
    connectBot();
    const QByteArray data = photo ? jpegBytes() : pngBytes();
    if (photo)
        bot->sendPhoto(chat, "Камера 1", data);
    else
        bot->sendDocument(chat, "Камера 1", data, fileName);
    QVERIFY(waitEvent(sent));

    const QList<FakeBotApiCall> uploads = posts();
    QCOMPARE(uploads.size(), 1);
    const FakeBotApiCall call = uploads.first();
    QCOMPARE(call.method, QString(photo ? "sendPhoto" : "sendDocument"));
    QVERIFY(call.contentType.startsWith("multipart/form-data"));
    const QByteArray field = photo ? "photo" : "document";
    QCOMPARE(call.partNames(), (QList<QByteArray>{"caption", "chat_id", field}));
    QCOMPARE(call.part("chat_id").body, QByteArray::number(chat));
    QCOMPARE(call.part("chat_id").disposition, QByteArray(R"(form-data; name="chat_id")"));
    QCOMPARE(QString::fromUtf8(call.part("caption").body), QString("Камера 1"));
    QCOMPARE(call.part(field).disposition, disposition);
    QCOMPARE(call.part(field).contentType, contentType);
    QCOMPARE(call.part(field).body, data);
    QCOMPARE(call.status, 200);
}

void tst_TelegramBot::listMessage_data()
{
    QTest::addColumn<int>("newer");
    QTest::addColumn<bool>("sendNew");
    QTest::addColumn<QStringList>("methods");

    QTest::newRow("ten newer messages: edited")
        << 10 << false << QStringList{"editMessageText", "editMessageText"};
    QTest::newRow("eleven newer messages: replaced")
        << 11 << false << QStringList{"deleteMessage", "sendMessage", "editMessageText"};
    QTest::newRow("asked for anew: replaced")
        << 0 << true << QStringList{"deleteMessage", "sendMessage", "editMessageText"};
}

void tst_TelegramBot::listMessage()
{
    QFETCH(int, newer);
    QFETCH(bool, sendNew);
    QFETCH(QStringList, methods);

    connectBot();
    bot->updateListMessage(privateChat, "список 1", false);
    QVERIFY(waitIdle());
    const int firstList = api->service().lastMessageId(privateChat);
    for (int i = 0; i < newer; ++i)
        api->service().injectMessage(privateChat, QString("сообщение %1").arg(i));
    QVERIFY(waitFor([&] { return events.filter("received:").size() == newer; }));

    const int before = posts().size();
    bot->updateListMessage(privateChat, "список 2", sendNew);
    QVERIFY(waitIdle());
    bot->updateListMessage(privateChat, "список 3", false);
    QVERIFY(waitIdle());

    const QList<FakeBotApiCall> after = posts().mid(before);
    QStringList sentMethods;
    for (const FakeBotApiCall &call : after)
        sentMethods << call.method;
    QCOMPARE(sentMethods, methods);
    QCOMPARE(after.first().fields.value("message_id").toInt(), firstList);
    // Whichever way, the chat ends with one list showing the last text.
    const QList<QJsonObject> own = api->service().botMessages(privateChat);
    QCOMPARE(own.size(), 1);
    QCOMPARE(own.first().value("text").toString(), QString("список 3"));
    QCOMPARE(after.last().fields.value("message_id").toInt(),
             own.first().value("message_id").toInt());
}

void tst_TelegramBot::refusedRequestFailsAlone_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("forbidden");
    QTest::addColumn<QString>("error");

    QTest::newRow("menu not modified")
        << QStringList{"menu A", "menu A"} << 0
        << QString("editMessageText: Bad Request: message is not modified");
    QTest::newRow("text too long") << QStringList{"long message"} << 0
                                   << QString("sendMessage: Bad Request: message is too long");
    QTest::newRow("blocked by the user")
        << QStringList{"message"} << 403
        << QString("sendMessage: Forbidden: bot was blocked by the user");
}

void tst_TelegramBot::refusedRequestFailsAlone()
{
    QFETCH(QStringList, steps);
    QFETCH(int, forbidden);
    QFETCH(QString, error);

    connectBot();
    if (forbidden != 0)
        api->failNext(FakeBotApiFailure::httpError("sendMessage", forbidden,
                                                   "Forbidden: bot was blocked by the user"));
    for (const QString &step : steps) {
        perform(step);
        QVERIFY(waitIdle());
    }
    const QStringList errors = events.filter("error:");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("error:" + error), qPrintable(errors.first()));
    QVERIFY(capturedCount(error) >= 1);

    bot->sendMessage(privateChat, "дальше");
    QVERIFY(waitEvent("sent:77001:" + privateNames));
    QCOMPARE(events.last(), QString("sent:77001:" + privateNames));
    QVERIFY(waitEvent("error:"));
    QVERIFY(!events.join('\n').contains("status:0"));
    // Each refused request went out once.
    QCOMPARE(posts().size(), steps.size() + 1);
}

// However many times in a row the service asks the bot to wait, the message
// goes again after each wait, once delivered or given up when its window
// ends, with a line that names its chat; what comes after it goes out.
void tst_TelegramBot::rateLimit_data()
{
    QTest::addColumn<int>("refusals");
    QTest::addColumn<qint64>("window");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("six waits, then sent once") << 6 << qint64(10 * 60 * 1000) << true;
    QTest::newRow("waits past the window: given up") << 100 << qint64(3500) << false;
}

void tst_TelegramBot::rateLimit()
{
    QFETCH(int, refusals);
    QFETCH(qint64, window);
    QFETCH(bool, delivered);

    TelegramBotLimits limits = testLimits();
    limits.retryWindow = window;
    bot->setLimits(limits);
    connectBot();
    for (int i = 0; i < refusals; ++i)
        api->failNext(FakeBotApiFailure::httpError("sendMessage", 429,
                                                   "Too Many Requests: retry after 1", 1));
    bot->sendAlarm(privateChat, "Тревога");
    if (delivered)
        QVERIFY(waitEvent("sent:77001:" + privateNames));
    else
        QVERIFY(waitFor([&] { return capturedCount(givenUpLine) == 1; }));
    api->clearFailures();
    QVERIFY(waitIdle());

    const QList<FakeBotApiCall> tries = timedCalls("sendMessage");
    if (delivered) {
        QCOMPARE(tries.size(), refusals + 1);
    } else {
        // One a second, until the first at or past the window's end.
        QVERIFY2(tries.size() >= window / 1000 && tries.size() <= window / 1000 + 2,
                 qPrintable(QString::number(tries.size())));
        QVERIFY(tries.last().arrivalMs - tries.first().finishedMs >= window * 9 / 10);
    }
    for (int i = 1; i < tries.size(); ++i) {
        // Never before the second the service asked for (less the coarse
        // timer's slack).
        QVERIFY2(tries.at(i).arrivalMs - tries.at(i - 1).finishedMs >= 950,
                 qPrintable(QString::number(tries.at(i).arrivalMs - tries.at(i - 1).finishedMs)));
        QCOMPARE(tries.at(i).fields, tries.first().fields);
    }
    QCOMPARE(events.count("sent:77001:" + privateNames), delivered ? 1 : 0);
    QCOMPARE(capturedLines().filter(givenUpLine).size(), delivered ? 0 : 1);
    if (!delivered) {
        const QString line = capturedLines().filter(givenUpLine).first();
        QVERIFY2(line.contains("тревожное сообщение для чата 77001") && line.contains("удалено"),
                 qPrintable(line));
    }
    QCOMPARE(events.filter("error:sendMessage: Too Many Requests").size(), delivered ? 0 : 1);
    QVERIFY(!events.join('\n').contains("status:0"));

    bot->sendMessage(privateChat, "дальше");
    QVERIFY(waitFor([&] { return sentTexts().contains("дальше"); }));
}

// A wait that cannot be read as a count of seconds holds the whole bot as
// long as the cap allows, never a moment less: nothing reaches the service
// meanwhile, and the message goes once after it.
void tst_TelegramBot::hugeWaitHeldForTheCap_data()
{
    QTest::addColumn<QJsonValue>("retryAfter");

    QTest::newRow("beyond 2^32") << QJsonValue(4294967297.0);
    QTest::newRow("beyond 2^63") << QJsonValue(1e20);
    QTest::newRow("negative") << QJsonValue(-5);
    QTest::newRow("text") << QJsonValue("30");
}

void tst_TelegramBot::hugeWaitHeldForTheCap()
{
    QFETCH(QJsonValue, retryAfter);

    connectBot();
    api->failNext(
        FakeBotApiFailure::httpError("sendMessage", 429, "Too Many Requests", retryAfter));
    bot->sendAlarm(privateChat, "Тревога");
    QVERIFY(waitFor([&] { return api->pendingFailures() == 0 && !answering(); }));
    const int received = api->callCount();
    const qint64 heldFrom = clock.monotonicMs();
    const qint64 capMs = qint64(TelegramBotLimits().maxRetryAfter) * 1000;
    // Step by step up to just short of the cap, letting the bot act on each.
    while (clock.monotonicMs() + 5000 < heldFrom + capMs) {
        clock.advance(5000);
        QVERIFY(waitFor([&] { return !answering(); }));
        QCOMPARE(api->callCount(), received);
    }
    QVERIFY(waitEvent("sent:77001:" + privateNames));
    QVERIFY(waitIdle());
    QCOMPARE(sentTexts(), (QStringList{"Тревога", "Тревога"}));
    QVERIFY(timedCalls().at(received).arrivalMs >= heldFrom + capMs);
    QVERIFY2(capturedCount("Bot API просит подождать 300 с") == 1,
             qPrintable(capturedLines().join('\n')));
}

void tst_TelegramBot::boundedQueue_data()
{
    // "not started": queued before the bot starts; "unreachable": while the
    // service refuses the token; "busy": connected, behind a message in
    // flight.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("queued");
    QTest::addColumn<QStringList>("delivered");

    QTest::newRow("within the bound")
        << QString("not started") << 4 << QStringList{"n1", "a1", "n2"}
        << QStringList{"a1", "n1", "n2"};
    QTest::newRow("oldest go first")
        << QString("not started") << 4 << QStringList{"n1", "n2", "n3", "n4", "n5", "n6"}
        << QStringList{"n3", "n4", "n5", "n6"};
    QTest::newRow("alarms outlast the rest")
        << QString("not started") << 4 << QStringList{"a1", "n1", "a2", "n2", "n3", "a3"}
        << QStringList{"a1", "a2", "a3", "n3"};
    QTest::newRow("only alarms") << QString("not started") << 4
                                 << QStringList{"a1", "a2", "a3", "a4", "a5", "a6"}
                                 << QStringList{"a3", "a4", "a5", "a6"};
    QTest::newRow("service unreachable")
        << QString("unreachable") << 4 << QStringList{"a1", "n1", "a2", "n2", "n3", "a3"}
        << QStringList{"a1", "a2", "a3", "n3"};
    QTest::newRow("connected: alarms ahead, each kind in its order")
        << QString("busy") << 10 << QStringList{"n1", "a1", "e1", "a2", "r1", "n2", "a3"}
        << QStringList{"first", "a1", "a2", "a3", "n1", "e1", "r1", "n2"};
    QTest::newRow("connected: refusals, then answers shed first")
        << QString("busy") << 4 << QStringList{"r1", "n1", "e1", "a1", "n2", "a2"}
        << QStringList{"first", "a1", "a2", "e1", "n2"};
    QTest::newRow("connected: events outlast answers")
        << QString("busy") << 3 << QStringList{"e1", "n1", "e2", "n2", "a1"}
        << QStringList{"first", "a1", "e1", "e2"};
}

void tst_TelegramBot::boundedQueue()
{
    QFETCH(QString, mode);
    QFETCH(int, limit);
    QFETCH(QStringList, queued);
    QFETCH(QStringList, delivered);

    TelegramBotLimits limits = testLimits();
    limits.queueLimit = limit;
    bot->setLimits(limits);
    if (mode == "busy") {
        connectBot();
        holdBusy();
    } else {
        bot->setToken(token);
    }
    if (mode == "unreachable") {
        api->service().token = "1:refused";
        bot->setEnabled(true);
        QVERIFY(waitFor([&] { return !events.filter("error:").isEmpty(); }));
    }
    for (const QString &text : queued)
        sendAs(text);
    api->service().token = token;
    bot->setEnabled(true);
    api->releaseStalled();
    QVERIFY(waitFor([&] { return api->calls("sendMessage").size() >= delivered.size(); }));
    QVERIFY(waitIdle());
    QCOMPARE(sentTexts(), delivered);
    // One line when the shedding starts, one with its count when the queue
    // has room again.
    int shed[3] = {0, 0, 0};
    for (const QString &text : queued) {
        if (!delivered.contains(text))
            ++shed[text.startsWith('a') ? 0 : text.startsWith('e') ? 1 : 2];
    }
    const bool shedding = shed[0] + shed[1] + shed[2] > 0;
    QCOMPARE(capturedLines().filter("[TelegramBot::enqueue]").size(), shedding ? 1 : 0);
    QCOMPARE(capturedCount(queueFullLine), shedding ? 1 : 0);
    const QString counted = QString("[TelegramBot::shed] Telegram: в очереди сообщений снова есть "
                                    "место; из переполненной очереди удалены тревожные сообщения "
                                    "(%1), сообщения о событиях (%2) и прочие сообщения (%3)")
                                .arg(shed[0])
                                .arg(shed[1])
                                .arg(shed[2]);
    QCOMPARE(capturedLines().filter(roomAgainLine),
             shedding ? QStringList{counted} : QStringList());
}

// A panel event lost on the way, by a fault of the service or by a refused
// token is sent again after a pause, and delivered once; an answer to a chat, or a refusal, is
// not; a refusal of the message itself is final.
void tst_TelegramBot::panelEventsSentAgain_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("delivered");

    for (const char *step : {"alarm", "event", "photo"}) {
        for (const char *failure : {"drop", "time-out", "502", "500", "429", "401"})
            QTest::addRow("%s, %s", step, failure) << QString(step) << QString(failure) << true;
        QTest::addRow("%s, 400", step) << QString(step) << QString("400") << false;
        QTest::addRow("%s, 403", step) << QString(step) << QString("403") << false;
    }
    for (const char *step : {"group message", "document", "refusal"}) {
        for (const char *failure : {"time-out", "502", "400"})
            QTest::addRow("%s, %s", step, failure) << QString(step) << QString(failure) << false;
    }
    QTest::newRow("group message, 429") << QString("group message") << QString("429") << true;
    QTest::newRow("refusal, 429") << QString("refusal") << QString("429") << false;
}

void tst_TelegramBot::panelEventsSentAgain()
{
    QFETCH(QString, step);
    QFETCH(QString, failure);
    QFETCH(bool, delivered);

    TelegramBotLimits limits = testLimits();
    limits.transferTimeout = 1000;
    limits.retryPause = 300;
    bot->setLimits(limits);
    connectBot();
    const QString method = step == "photo"      ? "sendPhoto"
                           : step == "document" ? "sendDocument"
                                                : "sendMessage";
    if (failure == "drop") {
        // Qt sends a request again by itself, a few times, when the
        // connection closes before the answer.
        for (int i = 0; i < 8; ++i)
            api->failNext(FakeBotApiFailure::drop(method));
    } else if (failure == "time-out") {
        api->failNext(FakeBotApiFailure::stall(method));
    } else {
        api->failNext(FakeBotApiFailure::httpError(method, failure.toInt(), "Refused", 1));
    }
    perform(step);
    QVERIFY(waitFor([&] { return api->pendingFailures() == 0; }));
    if (delivered)
        QVERIFY(waitFor([&] { return !api->service().botMessages(groupChat).isEmpty(); }));
    QVERIFY(waitIdle());
    QVERIFY(waitIdle());

    const QList<FakeBotApiCall> tries = timedCalls(method);
    QCOMPARE(api->service().botMessages(groupChat).size(), delivered ? 1 : 0);
    QCOMPARE(events.filter("sent:").size(), delivered ? 1 : 0);
    for (const FakeBotApiCall &call : tries)
        QCOMPARE(call.fields, tries.first().fields);
    if (!delivered) {
        QCOMPARE(tries.size(), 1);
        return;
    }
    QCOMPARE(tries.last().status, 200);
    // The one answered is the last: nothing goes out again after it.
    for (int i = 0; i + 1 < tries.size(); ++i)
        QVERIFY(tries.at(i).status != 200);
    if (failure == "502" || failure == "500" || failure == "401") {
        QCOMPARE(tries.size(), 2);
        QVERIFY2(tries.at(1).arrivalMs - tries.at(0).finishedMs >= limits.retryPause * 9 / 10,
                 qPrintable(QString::number(tries.at(1).arrivalMs - tries.at(0).finishedMs)));
    }
}

// Past its window a panel event that keeps failing is given up with a
// critical line, each pause twice the one before up to the longest; what
// comes after goes out.
void tst_TelegramBot::givenUpAfterRetryWindow()
{
    TelegramBotLimits limits = testLimits();
    limits.retryPause = 100;
    limits.retryPauseMax = 400;
    limits.retryWindow = 1500;
    bot->setLimits(limits);
    connectBot();
    for (int i = 0; i < 100; ++i)
        api->failNext(FakeBotApiFailure::httpError("sendMessage", 502, "Bad Gateway"));
    bot->sendAlarm(privateChat, "Пожар");
    QVERIFY(waitFor([&] { return capturedCount(givenUpLine) == 1; }));
    api->clearFailures();
    bot->sendMessage(privateChat, "дальше");
    QVERIFY(waitFor([&] { return sentTexts().contains("дальше"); }));
    QVERIFY(waitIdle());

    QStringList texts = sentTexts();
    QCOMPARE(texts.takeLast(), QString("дальше"));
    QVERIFY2(texts.size() >= 5, qPrintable(QString::number(texts.size())));
    QCOMPARE(texts.count("Пожар"), texts.size());
    const QList<FakeBotApiCall> tries = timedCalls("sendMessage");
    for (int i = 1; i < texts.size(); ++i) {
        const qint64 pause = tries.at(i).arrivalMs - tries.at(i - 1).finishedMs;
        const qint64 least = qMin(limits.retryPause << (i - 1), limits.retryPauseMax);
        QVERIFY2(pause >= least * 9 / 10, qPrintable(QString("%1: %2").arg(i).arg(pause)));
    }
    QVERIFY(tries.at(texts.size() - 1).finishedMs - tries.first().finishedMs >=
            limits.retryWindow * 9 / 10);
    QCOMPARE(events.filter("sent:").size(), 1);
}

// While a chat's message waits to be sent again, another chat's go ahead,
// and nothing of its own chat passes it.
void tst_TelegramBot::pausedChatKeepsItsOrder()
{
    TelegramBotLimits limits = testLimits();
    limits.retryPause = 2000;
    bot->setLimits(limits);
    connectBot();
    api->failNext(FakeBotApiFailure::httpError("sendMessage", 502, "Bad Gateway"));
    bot->sendAlarm(privateChat, "a1");
    bot->sendMessage(privateChat, "n1");
    bot->sendAlarm(groupChat, "b1");
    QVERIFY(waitFor([&] { return sentTexts().size() == 4; }));
    QVERIFY(waitIdle());
    QCOMPARE(sentTexts(), (QStringList{"a1", "b1", "a1", "n1"}));
}

void tst_TelegramBot::listEditsFolded_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<QString>("method");

    QTest::newRow("edits of a shown list") << true << QString("editMessageText");
    QTest::newRow("a new list not sent yet") << false << QString("sendMessage");
}

// Texts of one live list that wait behind each other go out as the newest
// alone.
void tst_TelegramBot::listEditsFolded()
{
    QFETCH(bool, known);
    QFETCH(QString, method);

    connectBot();
    if (known) {
        bot->updateListMessage(privateChat, "список 0", false);
        QVERIFY(waitIdle());
    }
    holdBusy();
    const int from = api->callCount();
    for (int i = 1; i <= 5; ++i)
        bot->updateListMessage(privateChat, QString("список %1").arg(i), false);
    api->releaseStalled();
    QVERIFY(waitIdle());

    const QList<FakeBotApiCall> after = api->calls().mid(from);
    QStringList sent;
    for (const FakeBotApiCall &call : after) {
        if (call.httpMethod == "POST")
            sent << call.method + ":" + call.fields.value("text").toString();
    }
    QCOMPARE(sent, QStringList{method + ":список 5"});
    QStringList standing;
    for (const QJsonObject &message : api->service().botMessages(privateChat))
        standing << message.value("text").toString();
    standing.sort();
    QCOMPARE(standing, (QStringList{"first", "список 5"}));
}

void tst_TelegramBot::tokenNeverShown_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("shown");

    QTest::newRow("token refused by the service") << 0 << QString();
    QTest::newRow("connection dropped") << 1 << QString();
    QTest::newRow("no answer within the time-out") << 2 << QString();
    QTest::newRow("service error") << 3 << QString("/bot***/getMe");
}

void tst_TelegramBot::tokenNeverShown()
{
    QFETCH(int, failure);
    QFETCH(QString, shown);

    TelegramBotLimits limits = testLimits();
    limits.transferTimeout = 1000;
    bot->setLimits(limits);
    switch (failure) {
    case 0:
        api->service().token = "42:another_token";
        break;
    case 1:
        // Qt sends a request again by itself, a few times, when the
        // connection closes before the answer.
        for (int i = 0; i < 8; ++i)
            api->failNext(FakeBotApiFailure::drop("getMe"));
        break;
    case 2:
        api->failNext(FakeBotApiFailure::stall("getMe"));
        break;
    default:
        api->failNext(FakeBotApiFailure::httpError("getMe", 500, "Internal Server Error"));
    }
    bot->setToken(token);
    bot->setEnabled(true);
    QVERIFY(waitFor([&] { return !events.filter("error:").isEmpty(); }));
    const QString error = events.filter("error:").first();
    QVERIFY(error.size() > QString("error:").size());
    QVERIFY2(error.contains(shown), qPrintable(error));
    // The journal got the same redacted line.
    QVERIFY(capturedCount(error.mid(6)) >= 1);
    if (failure == 0) {
        QCOMPARE(bot->errorString(), error.mid(6));
    } else {
        QVERIFY(waitFor([&] { return bot->isConnected(); }));
        QVERIFY(waitEvent("error:"));
    }
}

void tst_TelegramBot::refusedSettings_data()
{
    QTest::addColumn<QString>("apiUrl");
    QTest::addColumn<QByteArray>("badToken");
    QTest::addColumn<QString>("error");

    const QString tokenError = "Неверный формат токена бота";
    QTest::newRow("path in the token") << QString() << QByteArray("123:abc/../x") << tokenError;
    QTest::newRow("query in the token") << QString() << QByteArray("123:ab?c=1") << tokenError;
    QTest::newRow("space in the token") << QString() << QByteArray("123:abc def") << tokenError;
    QTest::newRow("letters before the colon") << QString() << QByteArray("abc:def") << tokenError;
    QTest::newRow("no colon") << QString() << QByteArray("123456") << tokenError;
    QTest::newRow("nothing after the colon") << QString() << QByteArray("123:") << tokenError;
    QTest::newRow("plain http beyond this host")
        << QString("http://example.invalid") << QByteArray()
        << QString("Недопустимый адрес Bot API: http://example.invalid");
    QTest::newRow("credentials in the address")
        << QString("https://user:pass1234@127.0.0.1:1") << QByteArray()
        << QString("Недопустимый адрес Bot API: https://127.0.0.1:1");
}

void tst_TelegramBot::refusedSettings()
{
    QFETCH(QString, apiUrl);
    QFETCH(QByteArray, badToken);
    QFETCH(QString, error);

    secrets << "pass1234";
    if (!apiUrl.isEmpty())
        bot->setApiUrl(apiUrl);
    bot->setToken(badToken.isEmpty() ? token : badToken);
    bot->setEnabled(true);
    QCOMPARE(events, QStringList{"error:" + error});
    QCOMPARE(capturedCount(error), 1);
    QVERIFY(!bot->isConnected());

    // Set right, the same bot starts; nothing ever went out before that.
    bot->setApiUrl(api->url());
    bot->setToken(token);
    bot->setEnabled(true);
    QVERIFY(waitFor([&] { return bot->isConnected(); }));
    QVERIFY(waitEvent("error:"));
    for (const FakeBotApiCall &call : api->calls())
        QCOMPARE(call.tokenPath, "bot" + QString::fromLatin1(token));
    QCOMPARE(api->calls().first().method, QString("getMe"));
}

void tst_TelegramBot::unknownAuthorityFails()
{
    bot->setSslConfiguration(TlsTrust::configuration(certificates->otherCaFile()));
    bot->setToken(token);
    bot->setEnabled(true);
    QVERIFY(waitFor([&] { return !events.filter("error:").isEmpty(); }));
    QVERIFY(api->connectionsAccepted() >= 1);
    QCOMPARE(api->callCount(), 0);
    QVERIFY(!bot->isConnected());
    QVERIFY(events.filter("status:").isEmpty());
}

void tst_TelegramBot::stopAbandonsRequestInFlight()
{
    connectBot();
    api->failNext(FakeBotApiFailure::stall("getUpdates"));
    QVERIFY(waitFor([&] { return api->pendingFailures() == 0; }));
    const int stalledAt = api->callCount() - 1;
    QCOMPARE(api->calls().at(stalledAt).method, QString("getUpdates"));
    api->service().injectMessage(privateChat, "поздно");

    bot->stop();
    QCOMPARE(events.last(), QString("status:0:0:"));
    QVERIFY(waitFor([&] { return api->calls().at(stalledAt).status == -1; }));
    api->releaseStalled();

    bot->setEnabled(true);
    QVERIFY(waitFor([&] { return events.count("status:1:5000001:test_bot") == 2; }));
    QVERIFY(waitEvent("received:77001:поздно:" + privateNames));
    QVERIFY(waitIdle());
    QCOMPARE(events.count("received:77001:поздно:" + privateNames), 1);
    QCOMPARE(events.filter("status:"), (QStringList{"status:1:5000001:test_bot",
                                                    "status:0:0:", "status:1:5000001:test_bot"}));
}

void tst_TelegramBot::tokenChange()
{
    connectBot();
    bot->setToken(token);
    QVERIFY(waitIdle());
    QCOMPARE(events, QStringList{"status:1:5000001:test_bot"});

    api->failNext(FakeBotApiFailure::stall("sendMessage"));
    bot->sendMessage(privateChat, "m1");
    bot->sendMessage(privateChat, "m2");
    bot->sendMessage(privateChat, "m3");
    QVERIFY(waitFor([&] { return api->pendingFailures() == 0; }));
    const int stalledAt = api->callCount() - 1;

    const QByteArray newToken = "987654321:second_token-x";
    secrets << newToken;
    api->service().token = newToken;
    api->service().botId = 5000002;
    api->service().botName = "second_bot";
    bot->setToken(newToken);
    QVERIFY(waitFor([&] { return api->calls().at(stalledAt).status == -1; }));
    QVERIFY(waitEvent("status:1:5000002:second_bot"));
    bot->sendMessage(privateChat, "m4");
    QVERIFY(waitFor([&] { return sentTexts().contains("m4"); }));
    QVERIFY(waitIdle());

    QCOMPARE(sentTexts(), (QStringList{"m1", "m4"}));
    QCOMPARE(events.filter("status:"), (QStringList{"status:1:5000001:test_bot",
                                                    "status:0:0:", "status:1:5000002:second_bot"}));
    const QList<FakeBotApiCall> afterChange = api->calls().mid(stalledAt + 1);
    QCOMPARE(afterChange.first().method, QString("getMe"));
    for (const FakeBotApiCall &call : afterChange)
        QCOMPARE(call.tokenPath, "bot" + QString::fromLatin1(newToken));
}

// A new token keeps the panel events that wait and the one on its way,
// whatever became of that one, and sends each once the bot is connected
// with the new token.
void tst_TelegramBot::tokenChangeKeepsPanelEvents_data()
{
    QTest::addColumn<QString>("failure");
    // A token the bot refuses is given first.
    QTest::addColumn<bool>("malformedFirst");

    QTest::newRow("alarm not answered") << QString("stall") << false;
    QTest::newRow("alarm answered 502") << QString("502") << false;
    QTest::newRow("alarm answered 429") << QString("429") << false;
    QTest::newRow("alarm not answered, a malformed token first") << QString("stall") << true;
}

void tst_TelegramBot::tokenChangeKeepsPanelEvents()
{
    QFETCH(QString, failure);
    QFETCH(bool, malformedFirst);

    connectBot();
    if (failure == "stall")
        api->failNext(FakeBotApiFailure::stall("sendMessage"));
    else
        api->failNext(FakeBotApiFailure::httpError("sendMessage", failure.toInt(), "Refused", 2));
    bot->sendAlarm(privateChat, "a1");
    bot->sendEvent(privateChat, "e1");
    bot->sendAlarm(groupChat, "a2");
    QVERIFY(waitFor([&] { return api->pendingFailures() == 0; }));
    if (failure != "stall")
        QVERIFY(waitFor([&] { return !answering(); }));
    const int changedAt = api->callCount();

    const QByteArray newToken = "987654321:second_token-x";
    secrets << newToken;
    api->service().token = newToken;
    if (malformedFirst)
        bot->setToken("987654321:two words");
    bot->setToken(newToken);
    bot->setEnabled(true);
    const auto delivered = [&](const QString &text) {
        int count = 0;
        for (const FakeBotApiCall &call : api->calls("sendMessage"))
            count += call.status == 200 && call.fields.value("text").toString() == text;
        return count;
    };
    QVERIFY(waitFor([&] { return delivered("a1") && delivered("e1") && delivered("a2"); }));
    QVERIFY(waitIdle());
    for (const char *text : {"a1", "e1", "a2"})
        QCOMPARE(delivered(text), 1);
    for (const FakeBotApiCall &call : api->calls().mid(changedAt))
        QCOMPARE(call.tokenPath, "bot" + QString::fromLatin1(newToken));
    QCOMPARE(events.count("sent:77001:" + privateNames), 2);
    QCOMPARE(capturedCount("[TelegramBot::stop]"), 0);
}

// Switched off, the bot drops what waits, with one line that counts the
// alarms and the other panel events among it, the one on its way included,
// whether it ran, was halted by a token it refused, or never started; what
// it is asked while off it drops too. Switched on again, it sends none of
// them: the alarm asked after is the only one that goes.
void tst_TelegramBot::switchOffDropsWithOneLine_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("alarms");
    QTest::addColumn<int>("events");
    QTest::addColumn<QStringList>("reached");

    QTest::newRow("connected, an alarm on its way")
        << QString("on its way") << 3 << 1 << QStringList{"first", "a0"};
    QTest::newRow("halted by a refused token")
        << QString("refused token") << 2 << 1 << QStringList{"first"};
    QTest::newRow("never started") << QString("not started") << 2 << 1 << QStringList();
}

void tst_TelegramBot::switchOffDropsWithOneLine()
{
    QFETCH(QString, before);
    QFETCH(int, alarms);
    QFETCH(int, events);
    QFETCH(QStringList, reached);

    if (before == "not started") {
        bot->setToken(token);
    } else {
        connectBot();
        holdBusy();
    }
    if (before == "on its way") {
        api->failNext(FakeBotApiFailure::stall("sendMessage"));
        bot->sendAlarm(privateChat, "a0");
        api->releaseStalled();
        QVERIFY(waitFor([&] { return api->pendingFailures() == 0; }));
    }
    bot->sendAlarm(privateChat, "a1");
    bot->sendEvent(privateChat, "e1");
    bot->sendAlarm(groupChat, "a2");
    bot->sendMessage(privateChat, "n1");
    if (before == "refused token")
        bot->setToken("987654321:two words");
    bot->stop();
    bot->stop();
    QCOMPARE(capturedLines().filter("[TelegramBot::stop]"),
             QStringList{QString("[TelegramBot::stop] Бот выключен: удалены неотправленные "
                                 "тревожные сообщения (%1) и сообщения о событиях (%2)")
                             .arg(alarms)
                             .arg(events)});
    bot->sendAlarm(privateChat, "a8");
    bot->sendPhoto(groupChat, "Ворота", jpegBytes(), true);

    api->releaseStalled();
    bot->setToken(token);
    bot->setEnabled(true);
    QVERIFY(waitFor([&] { return bot->isConnected(); }));
    bot->sendAlarm(privateChat, "a9");
    QVERIFY(waitFor([&] { return sentTexts().contains("a9"); }));
    QVERIFY(waitIdle());
    QCOMPARE(sentTexts(), reached + QStringList{"a9"});
    QVERIFY(api->calls("sendPhoto").isEmpty());
    QCOMPARE(capturedCount("[TelegramBot::stop]"), 1);
}

void tst_TelegramBot::oneRequestInFlightAndPaced()
{
    connectBot();
    QStringList texts;
    for (int i = 0; i < 30; ++i) {
        texts << QString("m%1").arg(i);
        bot->sendMessage(privateChat, texts.last());
    }
    QVERIFY(waitFor([&] { return events.count("sent:77001:" + privateNames) == 30; }));
    QCOMPARE(sentTexts(), texts);
    QCOMPARE(api->maxOpen(), 1);
    QCOMPARE(capturedCount(queueFullLine), 0);

    // At most ten requests start in one poll interval, so no window shorter
    // than one interval holds more than two intervals' worth.
    const QList<FakeBotApiCall> calls = timedCalls();
    const qint64 window = testLimits().pollInterval * 9 / 10;
    for (int i = 0; i < calls.size(); ++i) {
        int inWindow = 0;
        for (int j = i; j < calls.size() && calls.at(j).arrivalMs - calls.at(i).arrivalMs < window;
             ++j)
            ++inWindow;
        QVERIFY2(inWindow <= 2 * testLimits().requestsPerTick, qPrintable(QString::number(i)));
    }
    const QList<FakeBotApiCall> sends = timedCalls("sendMessage");
    QVERIFY(sends.last().arrivalMs - sends.first().arrivalMs >= window);
}

// The bot's connections to the service send each write at once: a POST's
// body does not wait behind its headers for the service's delayed
// acknowledgement.
void tst_TelegramBot::connectionsWithoutNagle()
{
    connectBot();
    bot->sendMessage(privateChat, "m1");
    QVERIFY(waitEvent("sent:77001:" + privateNames));
    const QList<int> connections = TcpLowDelay::connectionsTo(api->port());
    QVERIFY(!connections.isEmpty());
    for (int descriptor : connections) {
        int on = 0;
        socklen_t size = sizeof on;
        QCOMPARE(getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
        QCOMPARE(on, 1);
    }
}

QTEST_GUILESS_MAIN(tst_TelegramBot)
#include "tst_telegrambot.moc"
