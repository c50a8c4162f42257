// The bot's side of its chats against the fake Bot API over TLS, through
// the real Bot API client: the text commands with their replies and journal
// lines, the live event list filled from the store and edited in place as
// events arrive, the inline menus drawn in the chat's menu message, and
// the card commands, charts and snapshots each chat may ask for.
#include "core/AppGlobals.h"
#include "core/LogFile.h"
#include "core/Logging.h"
#include "core/SimpleFileDB.h"
#include "notify/bot/ChatBot.h"
#include "notify/telegram/TelegramBot.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"
#include "panel/model/StateC2000PP.h"
#include "settings/CameraSettings.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"
#include "settings/TlsTrust.h"
#include "tests/support/ClockedWait.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestCertificates.h"
#include "tools/fakebotapi/FakeBotApi.h"
#include "tools/fixtures/PanelImageBuilder.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <functional>
#include <memory>

namespace {

// Limit handed to ClockedWait::until by waitFor, so a bot that never reacts fails the check
// instead of hanging the test.
constexpr int waitMs = 15000;
// The bot's clock moves on by this much at each turn of a wait.
constexpr int clockStepMs = 50;
// A chat with hidden zone 8, zone 9 without control, hidden relay 2 and
// camera 1; a chat whose menu hides every item; a chat nobody listed.
constexpr qint64 chat = 1001;
constexpr qint64 menuless = 1002;
constexpr qint64 stranger = 555;

// Expected /help reply, compared character for character in several rows and tests, so any change
// to the bot's help wording must be repeated here.
const QString helpText = QStringLiteral(
    "📟 Бот ZELVAN 3.2.0. Доступные команды:\n🔹/start - показать клавиатуру команд "
    "(автоматически отображается при запуске бота);\n🔹/menu - показать меню;\n🔹/n - показать "
    "отдельный, автоматически обновляемый список из n последних событий;\n🔹/stop - "
    "остановить обновление отдельного списка событий;\n🔹/help - показать эту справку.\n"
    "Регистр не имеет значения.");

// Builds an event with the given code and zone at minute `minute` past ten on a fixed day, in UTC;
// minute 3, for example, gives the 10:03:00 that liveEventList expects.
EventC2000PP record(quint8 code, quint16 zone, int minute)
{
    EventC2000PP made;
    made.code = code;
    made.number = zone;
    // Built in Qt::UTC so the stored seconds do not depend on the machine's zone, and cut to the
    // quint32 the record keeps.
    made.time =
        quint32(QDateTime(QDate(2025, 6, 15), QTime(10, minute), Qt::UTC).toSecsSinceEpoch());
    return made;
}

// "text" of the request, with "|" and the buttons' data when it carries
// an inline keyboard.
QString shown(const FakeBotApiCall &call)
{
    // Each keyboard row adds "|" and its callback data joined by spaces; a request without text,
    // such as deleteMessage, comes out as "deleteMessage:".
    QString text = call.method + ":" + call.fields.value("text").toString();
    const QJsonArray keyboard =
        call.fields.value("reply_markup").toObject().value("inline_keyboard").toArray();
    for (const QJsonValue &row : keyboard) {
        QStringList data;
        for (const QJsonValue &button : row.toArray())
            data << button.toObject().value("callback_data").toString();
        text += "|" + data.join(' ');
    }
    return text;
}

} // namespace

// Each test function gets a fresh fake Bot API, TelegramBot and ChatBot from init, so no chat
// state, menu message or journal line carries from one test to the next.
class tst_ChatBot : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void textCommands_data();
    void textCommands();
    void strangersRefusedOnceAMinute();
    void liveEventList();
    void menusDrawnInPlace();
    void cardCommands_data();
    void cardCommands();
    void chartAnswered_data();
    void chartAnswered();

private:
    // Injects the text and waits until the bot has done all it does for it.
    void say(qint64 from, const QString &text);
    // Like say, but injects a callback query carrying the button data instead of a message.
    void press(qint64 from, const QString &data);
    // Moves the fake clock on by clockStepMs at each turn until the condition holds or waitMs runs
    // out; it is used because the bot runs on `clock`, not real time.
    bool waitFor(const std::function<bool()> &condition);
    // True once two getUpdates calls made after the call marks this method takes have been
    // answered; say and press use it to wait out the bot's work.
    bool settle();
    // What the bot sent to the chat from the call with that index on.
    QStringList requests(qint64 to, int from = 0) const;
    // The journal lines with their leading timestamp cut off, so the rows can compare them
    // exactly.
    QStringList journal() const;

    // Lives for the whole test case, as the certificates made into it in initTestCase do.
    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    // Recreated in init and set as the application's base directory, so the event store and the
    // logs start empty for every test.
    std::unique_ptr<QTemporaryDir> baseDir;
    // Steps ahead while the test waits for the bot.
    FakeClock clock;
    // Reset in cleanup after the bot, so the bot never polls a server that has already gone.
    std::unique_ptr<FakeBotApi> api;
    std::unique_ptr<TelegramBot> bot;
    TelegramSettings settings;
    TelegramChatNames chatNames;
    CameraSettings cameras;
    ConfigC2000PP config;
    // Built with the fake clock in init; zone 1 is given a state there that the zone card later
    // shows.
    std::unique_ptr<StateC2000PP> state;
    std::unique_ptr<SimpleFileDB> store;
    std::unique_ptr<LogFile> inLog;
    std::unique_ptr<ChatBot> chatBot;
    // Each chart the bot asks for, as "chat:zone:hours", recorded by the callback handed to
    // ChatBot in init.
    QStringList charts;
    // What that chart callback returns; cardCommands clears it to see the reply for a chart with
    // nothing to draw.
    bool chartDrawn = true;
};

void tst_ChatBot::initTestCase()
{
    // The expected texts give fixed clock times, so the process is put in UTC; tzset makes the C
    // library read the changed TZ.
    qputenv("TZ", "UTC");
    tzset();
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
    PanelImageBuilder image;
    // Zones 1–3 go into partition 1; the second argument is the partition, as the card rows show:
    // PARM3 meets hidden zone 8 and PARM4 meets zone 9.
    for (quint16 zone : {1, 2, 3})
        image.zone(zone, 1, 4);
    image.zone(4, 2, 6).zone(7, 3, 4).zone(8, 3, 4).zone(9, 4, 4).part(1).part(2).part(3).part(4);
    // Relays 1–3 exist, so RLOFF3 reaches the panel, while RLON2 is held back only by the chat's
    // hidden relay.
    config = image.relay(1).relay(2).relay(3).config();
}

void tst_ChatBot::init()
{
    // A new directory per test, so telegram_in.log and the store file never hold lines from an
    // earlier test.
    baseDir = std::make_unique<QTemporaryDir>();
    QVERIFY(baseDir->isValid());
    AppGlobals::setBaseDir(baseDir->path());
    api = std::make_unique<FakeBotApi>();
    QVERIFY(api->start(certificates->serverCertificate(), certificates->serverKey()));

    settings = TelegramSettings();
    settings.chats = {chat, menuless};
    settings.hiddenZones.insert(chat, {8});
    settings.noControlZones.insert(chat, {9});
    settings.hiddenRelays.insert(chat, {2});
    settings.cameras.insert(chat, {1});
    // Only menuless gets menu bits; chat keeps the default and sees the full main menu.
    settings.menuBits.insert(menuless, 0x1FF);
    chatNames = TelegramChatNames();
    cameras.names = {{1, QStringLiteral("Ворота")}};
    state = std::make_unique<StateC2000PP>(clock);
    // Zone 1 gets state 24 against the panel image, which the zone card in menusDrawnInPlace shows
    // as "(Взят)".
    state->setShState(1, 24, &config);
    store = std::make_unique<SimpleFileDB>();
    QVERIFY(store->openFile(baseDir->path() + "/Events/C2000PP.bin", EventC2000PP::recordSize));
    for (int minute = 0; minute < 5; ++minute)
        store->append(record(24, quint16(minute == 2 ? 8 : minute + 1), minute).toByteArray());
    inLog = std::make_unique<LogFile>();
    QVERIFY(inLog->open(QStringLiteral("telegram_in.log"), false));

    bot = std::make_unique<TelegramBot>(clock);
    bot->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    bot->setApiUrl(api->url());
    TelegramBotLimits limits;
    // A short poll interval keeps the round trips that settle waits for brief.
    limits.pollInterval = 100;
    bot->setLimits(limits);
    charts.clear();
    chartDrawn = true;
    // The chart callback only records its request and returns chartDrawn; the drawing itself is
    // not part of these tests.
    chatBot = std::make_unique<ChatBot>(
        ChatBotInputs{*bot, settings, chatNames, cameras, config, *state, *store, *inLog,
                      [this](qint64 to, quint16 zone, quint16 hours) {
                          charts << QStringLiteral("%1:%2:%3").arg(to).arg(zone).arg(hours);
                          return chartDrawn;
                      },
                      clock});
    // The test wires the bot's signals to the conversation, the menus and the name book itself, as
    // the application would.
    connect(bot.get(), &TelegramBot::messageReceived, &chatBot->conversation,
            &TelegramConversation::slotTlgMessageReceived);
    connect(bot.get(), &TelegramBot::callback_query, &chatBot->menus,
            &TelegramInlineMenus::slotTlgCallbackQuery);
    connect(bot.get(), &TelegramBot::messageSent, &chatBot->names, &ChatNameBook::updateChatName);
    bot->setToken(api->service().token);
    bot->setEnabled(true);
    // Waits for the first poll, so the bot is already polling when a test injects its first
    // update.
    QVERIFY(waitFor([this] { return api->callCount("getUpdates") > 0; }));
}

void tst_ChatBot::cleanup()
{
    // ChatBot goes first, before the bot, store and log it was handed in init, then the bot before
    // the server it polls.
    chatBot.reset();
    bot.reset();
    api.reset();
    inLog.reset();
    store.reset();
}

bool tst_ChatBot::waitFor(const std::function<bool()> &condition)
{
    return ClockedWait(clock, clockStepMs).until(condition, waitMs);
}

bool tst_ChatBot::settle()
{
    // Calls already made, including a poll still in flight, are left behind the mark.
    const int from = api->callCount();
    return waitFor([&] {
        int answered = 0;
        const QList<FakeBotApiCall> calls = api->calls();
        for (int i = from; i < calls.size(); ++i)
            answered += calls.at(i).method == "getUpdates" && calls.at(i).status != 0;
        // Waiting for a second answered poll rather than the first leaves a whole poll cycle after
        // the one that may carry the injected update.
        return answered >= 2;
    });
}

void tst_ChatBot::say(qint64 from, const QString &text)
{
    api->service().injectMessage(from, text);
    QVERIFY(settle());
}

void tst_ChatBot::press(qint64 from, const QString &data)
{
    api->service().injectCallback(from, data);
    QVERIFY(settle());
}

QStringList tst_ChatBot::requests(qint64 to, int from) const
{
    QStringList found;
    const QList<FakeBotApiCall> calls = api->calls();
    for (int i = from; i < calls.size(); ++i) {
        // Only POSTs naming the chat count; chat_id comes back as a JSON number, hence the
        // comparison as double, and calls without one never match.
        if (calls.at(i).httpMethod == "POST" &&
            calls.at(i).fields.value("chat_id").toDouble() == double(to))
            found << shown(calls.at(i));
    }
    return found;
}

QStringList tst_ChatBot::journal() const
{
    QFile file(Logging::logDirectory() + "/telegram_in.log");
    // A journal never written reads as no lines, which the rows expecting an empty journal rely
    // on.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
        lines << line.section(QStringLiteral("] "), 1);
    return lines;
}

void tst_ChatBot::textCommands_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QStringList>("logged");
    QTest::newRow("help") << chat << "/help" << QStringList{"sendMessage:" + helpText}
                          << QStringList{"[1001] /help"};
    QTest::newRow("help, more words")
        << chat << "/HeLP me please" << QStringList{"sendMessage:" + helpText}
        << QStringList{"[1001] /HeLP me please"};
    // /start gets the reply keyboard and no journal line; textCommands checks that keyboard's
    // buttons.
    QTest::newRow("start: the reply keyboard, unlogged")
        << chat << "/start" << QStringList{"sendMessage:Бот работает."} << QStringList();
    QTest::newRow("menu")
        << chat << "/menu"
        << QStringList{"sendMessage:Выберите действие|MZT MPT MRT|MZL MPL MRL|MZA MDL MVC"}
        << QStringList{"[1001] /menu"};
    // Hiding every item still draws this refusal, and the command is logged as typed, capital
    // letter included.
    QTest::newRow("menu with every item hidden")
        << menuless << "/Menu" << QStringList{"sendMessage:Меню отключено в конфигураторе бота"}
        << QStringList{"[1002] /Menu"};
    // No list to stop: nothing is sent, but the command is still logged.
    QTest::newRow("stop without a list")
        << chat << "/stop" << QStringList() << QStringList{"[1001] /stop"};
    QTest::newRow("no command") << chat << "hello" << QStringList() << QStringList();
    // Neither "hello" nor "/0" is answered or logged; the number 0 opens no list.
    QTest::newRow("number 0") << chat << "/0" << QStringList() << QStringList();
    // The line break becomes a space in the journal, so the text after it stays inside the same
    // journal line and cannot pass for a line of its own.
    QTest::newRow("a line break cannot forge a line")
        << chat << "/help\n[01.01.25, 00:00:00] [1001] /stop"
        << QStringList{"sendMessage:" + helpText}
        << QStringList{"[1001] /help [01.01.25, 00:00:00] [1001] /stop"};
    // A stranger gets only the refusal and no journal line.
    QTest::newRow("stranger: only the refusal")
        << stranger << "/help" << QStringList{"sendMessage:❌ Вы не в списке адресатов бота."}
        << QStringList();
}

void tst_ChatBot::textCommands()
{
    QFETCH(qint64, from);
    QFETCH(QString, text);
    QFETCH(QStringList, sent);
    QFETCH(QStringList, logged);
    say(from, text);
    QCOMPARE(requests(from), sent);
    QCOMPARE(journal(), logged);
    // Every sender's name is in the book, listed or not.
    QVERIFY(chatNames.names.contains(from));
    // The reply keyboard's first row has five buttons, the fifth being /help.
    if (text == "/start") {
        const QJsonValue keyboard = api->calls("sendMessage")
                                        .last()
                                        .fields.value("reply_markup")
                                        .toObject()
                                        .value("keyboard");
        QCOMPARE(keyboard.toArray().at(0).toArray().size(), 5);
        QCOMPARE(keyboard.toArray().at(0).toArray().at(4).toObject().value("text").toString(),
                 QStringLiteral("/help"));
    }
}

// A stranger who keeps writing is refused once a minute, each stranger on
// its own; a chat of the list is answered every time.
void tst_ChatBot::strangersRefusedOnceAMinute()
{
    constexpr qint64 otherStranger = 556;
    const QString refusal = QStringLiteral("sendMessage:❌ Вы не в списке адресатов бота.");
    // All 22 messages are injected before one settle, so the bot meets the twenty strangers' lines
    // in a row within the same minute.
    for (int i = 0; i < 20; ++i)
        api->service().injectMessage(stranger, QStringLiteral("/help %1").arg(i));
    api->service().injectMessage(otherStranger, "/help");
    api->service().injectMessage(chat, "/help");
    api->service().injectMessage(chat, "/help");
    QVERIFY(settle());
    QCOMPARE(requests(stranger), QStringList{refusal});
    QCOMPARE(requests(otherStranger), QStringList{refusal});
    QCOMPARE(requests(chat).size(), 2);

    // Later steps are measured from the moment of the first refusal.
    const QDateTime refused = clock.now();
    // Thirty seconds on is still inside the minute: no second refusal.
    clock.setNow(refused.addSecs(30));
    say(stranger, "/help");
    QCOMPARE(requests(stranger), QStringList{refusal});
    // Sixty-one seconds on, the next message is refused again and the one right after it is not.
    clock.setNow(refused.addSecs(61));
    say(stranger, "/help");
    say(stranger, "/help");
    QCOMPARE(requests(stranger), (QStringList{refusal, refusal}));
    // Only the listed chat's two /help lines reach the journal; no stranger's line does.
    QCOMPARE(journal(), (QStringList{"[1001] /help", "[1001] /help"}));
}

// "/3": the three newest events the chat sees, from the store; events that
// arrive edit that message; the same number sends it anew; another number
// fills it anew; "/stop" ends it.
void tst_ChatBot::liveEventList()
{
    say(chat, "/3");
    QStringList sent = requests(chat);
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.first().startsWith("sendMessage: [15.06.2025]\n🟢[10:01:00] "),
             qPrintable(sent.first()));
    QVERIFY(sent.first().contains("ШС 2\n") && sent.first().contains("ШС 4\n") &&
            sent.first().endsWith("ШС 5") && !sent.first().contains("ШС 8"));
    // The live list's message, which later events must edit rather than replace.
    const int listMessage = api->service().lastMessageId(chat);

    int from = api->callCount();
    // The event comes on the next day, so the list spans two days: the date header goes and every
    // line carries its own date.
    chatBot->conversation.liveListEvent(chat, QDate(2025, 6, 16), "line 6", "short 6");
    QVERIFY(settle());
    sent = requests(chat, from);
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.first().startsWith("editMessageText:\n🟢[15.06.2025][10:03:00] "),
             qPrintable(sent.first()));
    QVERIFY(sent.first().endsWith("\nline 6"));
    QCOMPARE(api->calls("editMessageText").last().fields.value("message_id").toInt(), listMessage);
    // The fake service's copy of the message must equal the text sent in the edit.
    QCOMPARE(api->service().message(chat, listMessage).value("text").toString(),
             sent.first().section(':', 1));

    from = api->callCount();
    say(chat, "/3");
    QCOMPARE(requests(chat, from).size(), 2);
    QCOMPARE(requests(chat, from).at(0), QStringLiteral("deleteMessage:"));
    QVERIFY(requests(chat, from).at(1).endsWith("\nline 6"));

    from = api->callCount();
    say(chat, "/10");
    QCOMPARE(chatBot->conversation.eventListSize(chat), quint8(10));
    QVERIFY(!requests(chat, from).last().contains("line 6"));
    QVERIFY(requests(chat, from).last().contains("ШС 1\n"));

    say(chat, "/stop");
    QCOMPARE(chatBot->conversation.eventListSize(chat), quint8(0));
    from = api->callCount();
    // An event after /stop must send nothing; the only request that follows is the help reply.
    chatBot->conversation.liveListEvent(chat, QDate(2025, 6, 16), "line 7", "short 7");
    say(chat, "/help");
    QCOMPARE(requests(chat, from), QStringList{"sendMessage:" + helpText});
    QCOMPARE(journal(),
             (QStringList{"[1001] /3", "[1001] /3", "[1001] /10", "[1001] /stop", "[1001] /help"}));
}

// The first view becomes the chat's menu message, which every later press
// edits; a view the chat's menu hides draws nothing; a stranger's presses
// draw nothing.
void tst_ChatBot::menusDrawnInPlace()
{
    say(chat, "/menu");
    const int menu = api->service().lastMessageId(chat);
    int from = api->callCount();
    // Zone 8 is hidden and left out; the last row offers MM and MZT.
    press(chat, "MZT");
    QStringList sent = requests(chat, from);
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.first().startsWith("editMessageText:Выберите зону ["), qPrintable(sent.first()));
    QVERIFY(sent.first().endsWith("|MZT1 MZT2 MZT3 MZT4 MZT7|MZT9|MM MZT"));
    // The view is drawn by editing the menu message that /menu sent.
    QCOMPARE(api->calls("editMessageText").last().fields.value("message_id").toInt(), menu);

    from = api->callCount();
    // The zone card offers arm and disarm, on and off, and MZT to go back to the zone list.
    press(chat, "MZT1");
    sent = requests(chat, from);
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent.first().contains("Управление зоной ["));
    QVERIFY(sent.first().endsWith("|ZARM1 ZDISARM1|ZON1 ZOFF1|MZT MZT1"));
    // The state given to zone 1 in init appears in the card's text.
    QVERIFY(api->service()
                .message(chat, menu)
                .value("text")
                .toString()
                .contains("🟢 Зона 1,  (Взят)"));

    from = api->callCount();
    press(chat, "MVC");
    // MM draws the main menu again in the same message.
    press(chat, "MM");
    sent = requests(chat, from);
    QCOMPARE(sent.size(), 2);
    // Only camera 1 is listed, the one the chat was given in init.
    QVERIFY(sent.at(0).endsWith("|MVC1|MM"));
    QCOMPARE(
        sent.at(1),
        QStringLiteral("editMessageText:Выберите действие|MZT MPT MRT|MZL MPL MRL|MZA MDL MVC"));

    // Hidden views draw nothing; the main menu still opens (and is refused
    // by the service as unchanged). A stranger's presses draw nothing.
    from = api->callCount();
    say(menuless, "/menu");
    press(menuless, "MZT");
    press(menuless, "MZT1");
    press(menuless, "MM");
    say(stranger, "/menu");
    press(stranger, "MM");
    QCOMPARE(requests(menuless, from),
             (QStringList{"sendMessage:Меню отключено в конфигураторе бота",
                          "editMessageText:Меню отключено в конфигураторе бота"}));
    QCOMPARE(requests(stranger, from), QStringList{"sendMessage:❌ Вы не в списке адресатов бота."});
    // Presses are not logged; the two /menu commands are, and the stranger's is not.
    QCOMPARE(journal(), (QStringList{"[1001] /menu", "[1002] /menu"}));
}

void tst_ChatBot::cardCommands_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("done");
    QTest::addColumn<QString>("logged");
    QTest::newRow("arm zone") << chat << "ZARM1"
                              << "zone 1 24"
                              << "[1001] Взять ШС1";
    // Leading zeros are accepted: "001" reaches the panel as zone 1.
    QTest::newRow("disarm zone") << chat << "ZDISARM001"
                                 << "zone 1 109"
                                 << "[1001] Снять ШС1";
    QTest::newRow("monitoring on") << chat << "ZON3"
                                   << "zone 3 111"
                                   << "[1001] Включить ШС3";
    QTest::newRow("monitoring off") << chat << "ZOFF3"
                                    << "zone 3 112"
                                    << "[1001] Выключить ШС3";
    QTest::newRow("hidden zone") << chat << "ZARM8"
                                 << ""
                                 << "";
    QTest::newRow("zone without control") << chat << "ZOFF9"
                                          << ""
                                          << "";
    // Zone 600 is not in the panel image, so nothing is sent.
    QTest::newRow("zone beyond the panel") << chat << "ZARM600"
                                           << ""
                                           << "";
    QTest::newRow("arm partition") << chat << "PARM1"
                                   << "part 1 24"
                                   << "[1001] Взять раздел1";
    // Partition 257 is expected to reach the panel as partition 1.
    QTest::newRow("disarm partition 257") << chat << "PDISARM257"
                                          << "part 1 109"
                                          << "[1001] Снять раздел1";
    QTest::newRow("partition with a hidden zone") << chat << "PARM3"
                                                  << ""
                                                  << "";
    QTest::newRow("partition with a zone without control") << chat << "PARM4"
                                                           << ""
                                                           << "";
    // Partition 5 was never added to the panel image.
    QTest::newRow("partition without zones") << chat << "PARM5"
                                             << ""
                                             << "";
    QTest::newRow("relay on") << chat << "RLON1"
                              << "relay 1 1"
                              << "[1001] Вкл. реле1";
    QTest::newRow("relay off") << chat << "RLOFF3"
                               << "relay 3 0"
                               << "[1001] Выкл. реле3";
    QTest::newRow("hidden relay") << chat << "RLON2"
                                  << ""
                                  << "";
    // Zone 8 is hidden only for chat, and menuless's hidden menu does not stop its commands.
    QTest::newRow("menu hidden, commands not") << menuless << "ZARM8"
                                               << "zone 8 24"
                                               << "[1002] Взять ШС8";
    QTest::newRow("stranger") << stranger << "ZARM1"
                              << ""
                              << "";
    // "07" and "04" give a seven-day chart, 7 × 24 = 168 hours, of zone 4 for chat 1001.
    QTest::newRow("chart") << chat << "ZCHART0704"
                           << "chart 1001:4:168"
                           << "[1001] Показать график ШС4";
    // One day of zone 8, which chat cannot see: no chart is asked for and nothing is logged.
    QTest::newRow("chart of a hidden zone") << chat << "ZCHART0108"
                                            << ""
                                            << "";
    // A snapshot is asked for camera 1 and chat 1001, and it leaves no journal line.
    QTest::newRow("snapshot") << chat << "MVC1"
                              << "snapshot 1 1001"
                              << "";
    QTest::newRow("camera not the chat's") << chat << "MVC2"
                                           << ""
                                           << "";
}

// Straight to the handler: what reaches the panel, the chart and the
// cameras, and the journal.
void tst_ChatBot::cardCommands()
{
    QFETCH(qint64, from);
    QFETCH(QString, data);
    QFETCH(QString, done);
    QFETCH(QString, logged);
    QStringList actions;
    TelegramInlineMenus &menus = chatBot->menus;
    // The connections end with this test's menus, since init builds a new ChatBot for every test.
    connect(&menus, &TelegramInlineMenus::zoneCommand, this,
            [&](ushort zone, uchar code) { actions << QString("zone %1 %2").arg(zone).arg(code); });
    connect(&menus, &TelegramInlineMenus::partCommand, this,
            [&](uchar part, uchar code) { actions << QString("part %1 %2").arg(part).arg(code); });
    connect(&menus, &TelegramInlineMenus::relayCommand, this,
            [&](uchar relay, bool on) { actions << QString("relay %1 %2").arg(relay).arg(on); });
    connect(&menus, &TelegramInlineMenus::snapshotWanted, this, [&](quint8 camera, qint64 to) {
        actions << QString("snapshot %1 %2").arg(camera).arg(to);
    });
    menus.slotTlgCallbackQuery(from, data);
    for (const QString &chart : qAsConst(charts))
        actions << "chart " + chart;
    // At most one action may follow a press; rows with an empty "done" expect none.
    QCOMPARE(actions, done.isEmpty() ? QStringList() : QStringList{done});
    QCOMPARE(journal(), logged.isEmpty() ? QStringList() : QStringList{logged});

    // A chart with nothing to draw says so.
    if (data.startsWith("ZCHART") && !done.isEmpty()) {
        // The same press again, with the callback now reporting nothing drawn, must send "Нет
        // данных." to the chat.
        chartDrawn = false;
        const int before = api->callCount();
        menus.slotTlgCallbackQuery(from, data);
        QVERIFY(settle());
        QCOMPARE(requests(from, before), QStringList{"sendMessage:Нет данных."});
    }
}

void tst_ChatBot::chartAnswered_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("sent");

    // A non-empty chart goes out as a document captioned with the given name; an empty one gets a
    // text.
    QTest::newRow("drawn") << QByteArray::fromHex("89504e470d0a1a0a0000000d49484452")
                           << "sendDocument:Вход";
    QTest::newRow("could not be drawn")
        << QByteArray() << "sendMessage:Не удалось построить график.";
}

// A drawn chart goes as a document named by the time it is sent; one that
// could not be drawn is answered with a short text.
void tst_ChatBot::chartAnswered()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, sent);

    // The document's file name comes from the fake clock's time, as date_hh-mm-ss, so the clock is
    // set to a known moment.
    clock.setNow(QDateTime(QDate(2024, 3, 3), QTime(14, 5, 9)));
    chatBot->menus.chartResult(chat, "Вход", data);
    QVERIFY(settle());
    const QList<FakeBotApiCall> calls = api->calls();
    QStringList answers;
    // sendMessage is read by its text, any other POST by its caption.
    for (const FakeBotApiCall &call : calls) {
        if (call.httpMethod == "POST")
            answers << call.method + ":" +
                           call.fields.value(call.method == "sendMessage" ? "text" : "caption")
                               .toString();
    }
    QCOMPARE(answers, QStringList{sent});
    if (!data.isEmpty())
        QCOMPARE(api->calls("sendDocument").first().part("document").fileName,
                 QByteArray("2024-03-03_14-05-09.png"));
}

// Runs without a GUI, since only the Qt event loop, the network and timers are needed.
QTEST_GUILESS_MAIN(tst_ChatBot)
#include "tst_chatbot.moc"
