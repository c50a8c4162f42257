// The real server with its bot against the fake Bot API over TLS (trusted
// through the test's authority, "[Tls] CaFile"; named by "[Telegram]
// ApiUrl") and the panel simulator: the text commands and their journal,
// the main menu and every inline menu with the panel's states, the card
// commands reaching the panel as each chat's sets allow, the live event
// list edited in place as the panel's events come, a stranger left without
// control, the chats' names pushed to the configuration clients, a panel
// of 512 zones shown in pages that the service takes, and the panel's
// alarms reaching every chat once, and soon, through a service that loses
// requests while a stranger floods the bot.
#include "core/Paths.h"
#include "settings/CameraSettings.h"
#include "settings/TelegramSettings.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/PanelCommands.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fakebotapi/FakeBotApi.h"
#include "tools/fixtures/PanelImageBuilder.h"
#include "tools/panelsim/PanelEvent.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

namespace {
constexpr int bound = ServerRig::bound;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr qint8 setDescriptions = 7;
constexpr qint8 botCode = 15;
constexpr quint8 botSendMessage = 10;
constexpr quint8 botChatName = 6;
constexpr quint8 botOutLogLine = 16;

// The chat hides zone 2 and relay 2 and may not control zone 3; the second
// chat's menu hides every item; the third chat never writes; the stranger
// is on no list.
constexpr qint64 chat = 1001;
constexpr qint64 menuless = 1002;
constexpr qint64 silent = 1003;
constexpr qint64 stranger = 555;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// One field of every button of an inline keyboard, row by row.
QList<QStringList> keyboard(const FakeBotApiCall &call, const QString &field)
{
    QList<QStringList> rows;
    const QJsonArray markup =
        call.fields.value("reply_markup").toObject().value("inline_keyboard").toArray();
    for (const QJsonValue &row : markup) {
        QStringList values;
        for (const QJsonValue &button : row.toArray())
            values << button.toObject().value(field).toString();
        rows << values;
    }
    return rows;
}

// "method:text", then "|" and the data of each row of an inline keyboard.
QString shown(const FakeBotApiCall &call)
{
    QString text = call.method + ":" + call.fields.value("text").toString();
    for (const QStringList &row : keyboard(call, "callback_data"))
        text += "|" + row.join(' ');
    return text;
}

// The labels of an inline keyboard, row by row.
QStringList labels(const FakeBotApiCall &call)
{
    QStringList rows;
    for (const QStringList &row : keyboard(call, "text"))
        rows << row.join(' ');
    return rows;
}

} // namespace

class TestBotRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void conversation();
    void everyMenu();
    void commandsReachThePanel();
    void liveListFollowsThePanel();
    void largePanelInPages();
    void alarmsThroughFaultsAndFlood();

private:
    // The server over the panel as the test has set it up.
    bool start();
    TelegramSettings botRecord() const;
    // Injects the updates and waits until the server has done all it does
    // for them.
    bool settle();
    bool say(qint64 from, const QString &text);
    bool press(qint64 from, const QStringList &data);
    // The bot's requests to the chat from call `from` on.
    QList<FakeBotApiCall> requests(qint64 to, int from = 0) const;
    QStringList texts(qint64 to, int from = 0) const;
    // Presses until the chat's last view shows the text; the panel's states
    // reach the server in their own time.
    bool pressUntil(qint64 from, const QString &data, const QString &text);
    QStringList journal() const;
    // Every keyboard and text the bot sent was one the service takes.
    bool withinLimits() const;
    // Pushes a fire alarm of the zone and waits until every listed chat
    // holds it; appends the milliseconds from the push to each delivery.
    bool alarmDelivered(quint16 zone, QList<qint64> &latencies);
    // Messages of the bot standing in the chat that name the zone.
    int alarmsIn(qint64 to, quint16 zone) const;

    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<FakeBotApi> api;
    std::unique_ptr<ServerRig> rig;
    CameraSettings cameras;
};

void TestBotRun::initTestCase()
{
    qputenv("TZ", "UTC");
    tzset();
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
}

void TestBotRun::init()
{
    api = std::make_unique<FakeBotApi>();
    QVERIFY(api->start(certificates->serverCertificate(), certificates->serverKey()));
    rig = std::make_unique<ServerRig>(false);
    cameras = CameraSettings();
    cameras.names.insert(1, QStringLiteral("Ворота"));
}

void TestBotRun::cleanup()
{
    if (rig->app.isRunning()) {
        QVERIFY(withinLimits());
        QVERIFY(rig->stop());
    }
    rig.reset();
    api.reset();
}

TelegramSettings TestBotRun::botRecord() const
{
    TelegramSettings bot;
    bot.chats = {chat, menuless, silent};
    bot.hiddenZones.insert(chat, {2});
    bot.noControlZones.insert(chat, {3});
    bot.hiddenRelays.insert(chat, {2});
    bot.cameras.insert(chat, {1});
    bot.menuBits.insert(menuless, 0x1FF);
    bot.notify = true;
    bot.botOn = true;
    bot.token = api->service().token;
    return bot;
}

bool TestBotRun::start()
{
    QDir().mkpath(rig->basePath("/Base"));
    if (!rig->app.writeBotEndpoint(api->url(), certificates->caFile()) ||
        !writeFile(rig->basePath(Paths::tlgBot), botRecord().toBytes()) ||
        !writeFile(rig->basePath(Paths::tlgBotRTSP), cameras.toBytes()) || !rig->start())
        return false;
    rig->send(configCanal,
              LocalCanalClient::message(setDescriptions, QStringList{"Вход"}, QStringList{"Сирена"},
                                        QStringList{"Офис"}, QStringList()));
    return rig->app.waitFor([this] { return api->callCount("getUpdates") > 0; }, bound);
}

// A poll also opens a new tick while requests left over at the last tick's
// limit wait, and they follow its answer: only two polls answered in a row,
// with nothing sent after the first, show that nothing waited.
bool TestBotRun::settle()
{
    const int from = api->callCount();
    const auto answeredPoll = [](const FakeBotApiCall &call) {
        return call.method == "getUpdates" && call.status != 0;
    };
    return rig->app.waitFor(
        [&] {
            const QList<FakeBotApiCall> calls = api->calls().mid(from);
            return calls.size() >= 2 && answeredPoll(calls.at(calls.size() - 2)) &&
                   answeredPoll(calls.last());
        },
        bound);
}

bool TestBotRun::say(qint64 from, const QString &text)
{
    api->service().injectMessage(from, text);
    return settle();
}

bool TestBotRun::press(qint64 from, const QStringList &data)
{
    for (const QString &one : data)
        api->service().injectCallback(from, one);
    return settle();
}

QList<FakeBotApiCall> TestBotRun::requests(qint64 to, int from) const
{
    QList<FakeBotApiCall> found;
    const QList<FakeBotApiCall> calls = api->calls();
    for (int i = from; i < calls.size(); ++i) {
        if (calls.at(i).httpMethod == "POST" &&
            calls.at(i).fields.value("chat_id").toDouble() == double(to))
            found << calls.at(i);
    }
    return found;
}

QStringList TestBotRun::texts(qint64 to, int from) const
{
    QStringList found;
    for (const FakeBotApiCall &call : requests(to, from))
        found << shown(call);
    return found;
}

bool TestBotRun::pressUntil(qint64 from, const QString &data, const QString &text)
{
    QString last;
    const bool seen = rig->app.waitFor(
        [&] {
            const int before = api->callCount();
            if (!press(from, {data}) || requests(from, before).isEmpty())
                return false;
            const FakeBotApiCall call = requests(from, before).last();
            last = shown(call) + "\n" + labels(call).join('\n');
            return last.contains(text);
        },
        bound);
    if (!seen)
        qWarning("%s shows %s", qPrintable(data), qPrintable(last));
    return seen;
}

QStringList TestBotRun::journal() const
{
    QStringList lines;
    for (const QString &line : rig->app.logText("telegram_in.log").split('\n', Qt::SkipEmptyParts))
        lines << line.section(QStringLiteral("] "), 1);
    return lines;
}

bool TestBotRun::withinLimits() const
{
    for (const FakeBotApiCall &call : api->calls()) {
        int buttons = 0;
        for (const QStringList &row : keyboard(call, "callback_data")) {
            buttons += row.size();
            for (const QString &data : row) {
                if (data.toUtf8().size() > 64)
                    return false;
            }
        }
        if (buttons > 100 || call.fields.value("text").toString().size() > 4096)
            return false;
    }
    return true;
}

// The commands answer as they should and go into the journal; the chats'
// names reach the configuration client, a chat's name before the line
// that names it; a stranger is refused.
void TestBotRun::conversation()
{
    QVERIFY(start());
    QVERIFY(say(chat, "/start"));
    QVERIFY(say(chat, "/Help"));
    QVERIFY(say(chat, "/menu"));
    QVERIFY(say(chat, "/5"));
    QVERIFY(say(chat, "/stop"));
    QVERIFY(say(chat, "/ABC"));
    QVERIFY(say(stranger, "/help"));
    const QStringList sent = texts(chat);
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent.at(0), QStringLiteral("sendMessage:Бот работает."));
    QVERIFY(sent.at(1).startsWith(
        QStringLiteral("sendMessage:📟 Бот ZELVAN 3.2.0. Доступные команды:\n🔹/start - ")));
    QCOMPARE(sent.at(2),
             QStringLiteral("sendMessage:Выберите действие|MZT MPT MRT|MZL MPL MRL|MZA MDL MVC"));
    QCOMPARE(sent.at(3), QStringLiteral("sendMessage: (Нет событий.)"));
    QCOMPARE(texts(stranger), QStringList{"sendMessage:❌ Вы не в списке адресатов бота."});
    QCOMPARE(journal(), (QStringList{"[1001] /Help", "[1001] /menu", "[1001] /5", "[1001] /stop"}));

    // The tool sends a message to a chat that never wrote: its name, then
    // the journal line of the message.
    rig->send(configCanal, LocalCanalClient::message(botCode, botSendMessage, silent,
                                                     QStringLiteral("Проверка")));
    // In order of arrival: "name <chat> <name>" and "line <journal line>".
    QStringList arrived;
    const auto collect = [&] {
        QByteArray push;
        while (rig->take(configCanal, botCode, push, 0)) {
            QDataStream in(push.mid(2));
            in.setVersion(LocalCanalClient::streamVersion);
            if (quint8(push.at(1)) == botChatName) {
                qint64 id = 0;
                QString name;
                in >> id >> name;
                arrived << QStringLiteral("name %1 %2").arg(id).arg(name);
            } else if (quint8(push.at(1)) == botOutLogLine) {
                qint32 index = 0;
                QString line;
                in >> index >> line;
                arrived << "line " + line.section(QStringLiteral("] "), 1);
            }
        }
        return arrived.contains("line Отправлено: Иван Петров (1003)");
    };
    QVERIFY(rig->app.waitFor(collect, bound));
    QCOMPARE(arrived.filter("name "), (QStringList{"name 1001 Иван Петров", "name 555 Иван Петров",
                                                   "name 1003 Иван Петров"}));
    const int name = arrived.indexOf("name 1003 Иван Петров");
    const int line = arrived.indexOf("line Отправлено: Иван Петров (1003)");
    QVERIFY2(name >= 0 && name < line, qPrintable(arrived.join('\n')));
}

// Every view with the panel's states, emoji and the chat's sets; the menu
// message is edited in place.
void TestBotRun::everyMenu()
{
    rig->panel.model().setZoneState(1, 24);
    rig->panel.model().setZoneState(5, 37);
    rig->panel.model().setAdc(6, 0x1900);
    rig->panel.model().setRelay(1, true);
    QVERIFY(start());
    QVERIFY(say(chat, "/menu"));
    const int menu = api->service().lastMessageId(chat);

    QVERIFY(pressUntil(chat, "MZT", "|MZT1 MZT3 MZT4 MZT5 MZT6|"));
    QVERIFY(pressUntil(chat, "MZL", "🟢1 Вход (Взят)"));
    QVERIFY(pressUntil(chat, "MZA", "🔥5  (Пожар)"));
    QVERIFY(pressUntil(chat, "MDL", "\n[006]: 25, "));
    QVERIFY(pressUntil(chat, "MRL", "🟡1 Сирена (включено)"));
    int from = api->callCount();
    QVERIFY(press(chat, {"MZT", "MZL", "MPT", "MPL", "MRT", "MRL", "MZA", "MDL", "MVC", "MM"}));
    const QList<FakeBotApiCall> drawn = requests(chat, from);
    QCOMPARE(drawn.size(), 10);
    for (const FakeBotApiCall &call : drawn) {
        QCOMPARE(call.method, QStringLiteral("editMessageText"));
        QCOMPARE(call.fields.value("message_id").toInt(), menu);
        QCOMPARE(call.status, 200);
    }
    QCOMPARE(labels(drawn.at(0)).first(), QStringLiteral("🟢1 3 4 🔥5 6"));
    QVERIFY(shown(drawn.at(0)).startsWith("editMessageText:Выберите зону ["));
    QCOMPARE(labels(drawn.at(1)).first(), QStringLiteral("🟢1 Вход (Взят)"));
    // Partition 1 holds the hidden zone 2.
    QVERIFY2(shown(drawn.at(2)).startsWith("editMessageText:Выберите раздел [") &&
                 shown(drawn.at(2)).contains("|MPT2 MPT3 MPT64|"),
             qPrintable(shown(drawn.at(2))));
    QVERIFY(shown(drawn.at(3)).contains("|MPL2|MPL3|MPL64|"));
    QCOMPARE(labels(drawn.at(4)).first(), QStringLiteral("🟡1 ⚪255"));
    QVERIFY(shown(drawn.at(4)).startsWith("editMessageText:Выберите реле ["));
    QCOMPARE(labels(drawn.at(5)).first(), QStringLiteral("🟡1 Сирена (включено)"));
    QCOMPARE(labels(drawn.at(6)).first(), QStringLiteral("🔥5  (Пожар)"));
    QVERIFY(shown(drawn.at(7)).startsWith("editMessageText:Зоны АЦП ["));
    QVERIFY2(shown(drawn.at(7)).contains("]\n[004]: , \n🔥[005]: , \n[006]: 25, \n"),
             qPrintable(shown(drawn.at(7))));
    QVERIFY(shown(drawn.at(7)).endsWith("|MM MDL"));
    QVERIFY(shown(drawn.at(8)).startsWith("editMessageText:Видеокамеры ["));
    QVERIFY(shown(drawn.at(8)).endsWith("|MVC1|MM"));
    QCOMPARE(labels(drawn.at(8)).first(), QStringLiteral("Ворота"));
    QCOMPARE(
        shown(drawn.at(9)),
        QStringLiteral("editMessageText:Выберите действие|MZT MPT MRT|MZL MPL MRL|MZA MDL MVC"));

    // Cards, and a chart that has nothing to draw.
    from = api->callCount();
    QVERIFY(press(chat, {"MZL1", "MZT3", "MPT2", "MRL1", "MZT2", "ZCHART014"}));
    const QStringList cards = texts(chat, from);
    QCOMPARE(cards.size(), 5);
    QVERIFY(cards.at(0).contains("Управление зоной ["));
    QVERIFY(cards.at(0).contains("]\n🟢 Зона 1, Вход (Взят)\n"));
    QVERIFY(cards.at(0).endsWith("|ZARM1 ZDISARM1|ZON1 ZOFF1|MZL MZL1"));
    QVERIFY(cards.at(1).endsWith("|MZT MZT3"));
    QVERIFY(cards.at(2).contains("Управление разделом ["));
    QVERIFY(cards.at(2).endsWith("|PARM2 PDISARM2|MPT MPT2"));
    QVERIFY(cards.at(3).contains(
        "]\nРеле 1, Сирена (🟡Включено)|RLON1 RLOFF1|MRL MRL1"));
    QCOMPARE(cards.at(4), QStringLiteral("sendMessage:Нет данных."));
}

// Card commands reach the panel as the chat's sets allow, never by its menu
// bits; nothing of what was refused, pressed first, reaches it by the time
// the others have.
void TestBotRun::commandsReachThePanel()
{
    rig->panel.model().setZoneState(1, 109);
    QVERIFY(start());
    QVERIFY(say(chat, "/menu"));
    // The panel is identified once its states are read.
    QVERIFY(pressUntil(chat, "MZL", "🔵1 Вход (Снят)"));
    QVERIFY(say(menuless, "/menu"));
    QVERIFY(say(stranger, "/menu"));
    QVERIFY(press(stranger, {"ZARM7", "RLON1", "PARM2"}));
    QVERIFY(press(chat, {"ZARM2", "ZARM3", "PARM1", "RLON2", "ZARM600", "RLON256"}));
    QVERIFY(press(
        chat, {"ZARM1", "ZDISARM1", "ZON4", "ZOFF4", "PARM2", "PDISARM258", "RLON1", "RLOFF1"}));
    QVERIFY(press(menuless, {"ZARM7"}));
    QStringList expected{PanelCommands::zone(1, 24),      PanelCommands::zone(1, 109),
                         PanelCommands::zone(4, 111),     PanelCommands::zone(4, 112),
                         PanelCommands::partition(2, 24), PanelCommands::partition(2, 109),
                         PanelCommands::relay(1, true),   PanelCommands::relay(1, false),
                         PanelCommands::zone(7, 24)};
    std::sort(expected.begin(), expected.end());
    QVERIFY(rig->app.waitFor([&] { return PanelCommands::taken(rig->panel).size() >= 9; }, bound));
    QCOMPARE(PanelCommands::taken(rig->panel), expected);
    // The two chats' "/menu" and nothing of the stranger's or of what was
    // refused.
    QCOMPARE(journal(),
             (QStringList{"[1001] /menu", "[1002] /menu", "[1001] Взять ШС1", "[1001] Снять ШС1",
                          "[1001] Включить ШС4", "[1001] Выключить ШС4", "[1001] Взять раздел2",
                          "[1001] Снять раздел2", "[1001] Вкл. реле1", "[1001] Выкл. реле1",
                          "[1002] Взять ШС7"}));
}

// "/3" opens the list; a command's event, read back from the panel, edits
// it in place.
void TestBotRun::liveListFollowsThePanel()
{
    rig->panel.model().setZoneState(1, 109);
    QVERIFY(start());
    QVERIFY(say(chat, "/menu"));
    QVERIFY(pressUntil(chat, "MZL", "🔵1 Вход (Снят)"));
    QVERIFY(say(chat, "/3"));
    const int list = api->service().lastMessageId(chat);
    QCOMPARE(texts(chat).last(), QStringLiteral("sendMessage: (Нет событий.)"));
    const int from = api->callCount();
    QVERIFY(press(chat, {"ZARM1"}));
    QVERIFY(rig->app.waitFor(
        [&] {
            const QList<FakeBotApiCall> edits = requests(chat, from);
            return !edits.isEmpty() && edits.last().method == "editMessageText";
        },
        bound));
    const FakeBotApiCall edit = requests(chat, from).last();
    QCOMPARE(edit.fields.value("message_id").toInt(), list);
    const QString text = edit.fields.value("text").toString();
    QVERIFY2(text.startsWith(" [") && text.contains("\n🟢[") &&
                 text.contains("] Взятие ШС на охрану, ") && text.contains("ШС 1"),
             qPrintable(text));
    QCOMPARE(api->service().message(chat, list).value("text").toString(), text);
}

// A panel of 512 zones: the zone grid and list in pages, each taken by the
// service; the last page; a card and its command on a zone far down.
void TestBotRun::largePanelInPages()
{
    const QByteArray image = PanelImageBuilder::fullPanel().image();
    rig->configImage = image;
    QVERIFY(rig->panel.model().setImage(image));
    rig->panel.model().setZoneState(1, 109);
    QVERIFY(start());
    QVERIFY(say(chat, "/menu"));
    QVERIFY(pressUntil(chat, "MZL", "🔵1 Вход (Снят)"));
    int from = api->callCount();
    QVERIFY(press(chat, {"MZT", "MZTP2", "MZTP7", "MZL", "MZT500"}));
    const QList<FakeBotApiCall> pages = requests(chat, from);
    QCOMPARE(pages.size(), 5);
    for (const FakeBotApiCall &page : pages)
        QCOMPARE(page.status, 200);
    QVERIFY(shown(pages.at(0)).contains("\nСтраница 1 из 7|MZT1 MZT3 MZT4 MZT5 MZT6|"));
    QVERIFY(shown(pages.at(0)).endsWith("|MZTP2|MM MZT"));
    QCOMPARE(labels(pages.at(0)).size(), 16 + 2);
    QVERIFY(shown(pages.at(1)).contains("\nСтраница 2 из 7|MZT82 MZT83 "));
    QVERIFY2(shown(pages.at(1)).endsWith("|MZT MZTP3|MM MZTP2"), qPrintable(shown(pages.at(1))));
    QVERIFY(shown(pages.at(2)).contains("\nСтраница 7 из 7|MZT482 "));
    QVERIFY2(shown(pages.at(2)).endsWith(" MZT511|MZT512|MZTP6|MM MZTP7"),
             qPrintable(shown(pages.at(2))));
    QCOMPARE(labels(pages.at(3)).size(), 40 + 2);
    QVERIFY(shown(pages.at(4)).endsWith("|ZARM500 ZDISARM500|ZON500 ZOFF500|MZTP7 MZT500"));

    QVERIFY(press(chat, {"ZARM500", "PARM63"}));
    QVERIFY(rig->app.waitFor([&] { return PanelCommands::taken(rig->panel).size() >= 2; }, bound));
    QStringList expected{PanelCommands::partition(63, 24), PanelCommands::zone(500, 24)};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(PanelCommands::taken(rig->panel), expected);
}

int TestBotRun::alarmsIn(qint64 to, quint16 zone) const
{
    const QString object = QStringLiteral("ШС %1").arg(zone);
    int found = 0;
    for (const QJsonObject &message : api->service().botMessages(to))
        found += message.value("text").toString().contains(object);
    return found;
}

bool TestBotRun::alarmDelivered(quint16 zone, QList<qint64> &latencies)
{
    PanelEvent fire;
    fire.code = 44;
    fire.zone = zone;
    const qint64 pushedAt = api->elapsed();
    rig->panel.model().pushEvent(fire);
    const QList<qint64> listed = botRecord().chats;
    // A request that times out costs the server's ten seconds, and the
    // pause before it is sent again.
    if (!rig->app.waitFor(
            [&] {
                return std::all_of(listed.begin(), listed.end(),
                                   [&](qint64 to) { return alarmsIn(to, zone) > 0; });
            },
            3 * bound)) {
        qWarning("the alarm of zone %u did not reach every chat", zone);
        return false;
    }
    const QString object = QStringLiteral("ШС %1").arg(zone);
    for (qint64 to : listed) {
        for (const FakeBotApiCall &call : requests(to)) {
            if (call.status == 200 && call.fields.value("text").toString().contains(object))
                latencies << call.arrivalMs - pushedAt;
        }
    }
    return true;
}

namespace {

qint64 percentile(QList<qint64> values, int percent)
{
    std::sort(values.begin(), values.end());
    const int rank = int(std::ceil(values.size() * percent / 100.0)) - 1;
    return values.value(qBound(0, rank, int(values.size()) - 1), -1);
}

} // namespace

// A third of the first tries of messages and photos are lost on the way (a
// dropped connection, a Bad Gateway, now and then no answer at all): every
// alarm still reaches every listed chat once, and each alarm's photo the
// chat that takes the camera. A stranger's hundred messages
// before each alarm get one refusal a minute and do not hold the alarms
// back. A chat's name cannot write lines of its own into the journal of
// sent messages.
void TestBotRun::alarmsThroughFaultsAndFlood()
{
    RtspTestServer rtsp;
    QVERIFY(rtsp.start());
    cameras.urls.insert(1, rtsp.url("/mjpeg"));
    for (quint16 z = 101; z <= 120; ++z)
        cameras.zoneCameras.insert(z, 1);
    api->service().setChat({{"id", silent},
                            {"type", "private"},
                            {"first_name", "Иван\nЛожная строка"},
                            {"last_name", "Пе\tтр\x07ов"}});
    QVERIFY(start());
    QVERIFY(settle());
    const FakeBotApiFailure badGateway =
        FakeBotApiFailure::httpError(QString(), 502, "Bad Gateway");
    const FakeBotApiFailure dropped = FakeBotApiFailure::drop(QString());
    api->failShare({"sendMessage", "sendPhoto"}, 3,
                   {dropped, badGateway, dropped, badGateway, FakeBotApiFailure::stall(QString()),
                    dropped, badGateway, dropped, badGateway, badGateway});
    // Photos of one grab are alike, and a share fails only the first of
    // them: the first two photos fail for sure.
    api->failNext(FakeBotApiFailure::httpError("sendPhoto", 502, "Bad Gateway"));
    api->failNext(FakeBotApiFailure::drop("sendPhoto"));
    const qint64 startedAt = api->elapsed();
    constexpr int alarmsPerPhase = 10;
    quint16 zone = 100;
    QList<qint64> quiet;
    for (int i = 0; i < alarmsPerPhase; ++i)
        QVERIFY(alarmDelivered(++zone, quiet));
    QList<qint64> flooded;
    for (int i = 0; i < alarmsPerPhase; ++i) {
        for (int m = 0; m < 100; ++m)
            api->service().injectMessage(stranger, QStringLiteral("/help %1").arg(m));
        QVERIFY(alarmDelivered(++zone, flooded));
    }
    // One photo for each alarm, whichever grab took it.
    const auto photos = [&] {
        int standing = 0;
        for (const QJsonObject &message : api->service().botMessages(chat))
            standing += message.contains("photo");
        return standing;
    };
    QVERIFY(rig->app.waitFor([&] { return photos() >= 2 * alarmsPerPhase; }, 3 * bound));
    QVERIFY(settle());
    QCOMPARE(photos(), 2 * alarmsPerPhase);
    int failedPhotos = 0;
    for (const FakeBotApiCall &call : api->calls("sendPhoto"))
        failedPhotos += call.status != 200;
    QVERIFY(failedPhotos > 0);

    int delivered = 0;
    int duplicates = 0;
    for (qint64 to : botRecord().chats) {
        for (quint16 z = 101; z <= zone; ++z) {
            const int standing = alarmsIn(to, z);
            delivered += qMin(standing, 1);
            duplicates += qMax(0, standing - 1);
        }
    }
    int failedTries = 0;
    for (const FakeBotApiCall &call : api->calls("sendMessage"))
        failedTries += call.status != 200;
    const qint64 minutes = (api->elapsed() - startedAt) / 60000 + 1;
    const int refusals = int(requests(stranger).size());
    qInfo("alarms %d, chats %d, delivered %d, duplicates %d, failed tries %d, photos %d with %d "
          "failed tries; latency ms quiet p50 %lld p99 %lld, under the flood p50 %lld p99 %lld; "
          "%d refusals in %lld min",
          2 * alarmsPerPhase, int(botRecord().chats.size()), delivered, duplicates, failedTries,
          photos(), failedPhotos, percentile(quiet, 50), percentile(quiet, 99),
          percentile(flooded, 50), percentile(flooded, 99), refusals, minutes);
    QCOMPARE(delivered, 2 * alarmsPerPhase * int(botRecord().chats.size()));
    QCOMPARE(duplicates, 0);
    QVERIFY(failedTries > 0);
    QCOMPARE(quiet.size(), delivered / 2);
    QCOMPARE(flooded.size(), delivered / 2);
    // Within a few round trips of a poll: the alarms never queue behind the
    // flood's answers.
    QVERIFY2(percentile(flooded, 50) <= percentile(quiet, 50) + 1500,
             qPrintable(
                 QStringLiteral("%1 %2").arg(percentile(flooded, 50)).arg(percentile(quiet, 50))));
    QVERIFY2(refusals >= 1 && refusals <= minutes + 1, qPrintable(QString::number(refusals)));

    const QString outLog = rig->app.logText("telegram_out.log");
    QVERIFY2(outLog.contains("Отправлено: Иван Ложная строка Пе тр ов (1003)"),
             qPrintable(outLog.right(500)));
    for (const QString &line : outLog.split('\n', Qt::SkipEmptyParts))
        QVERIFY2(line.startsWith('['), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestBotRun)
#include "tst_botrun.moc"
