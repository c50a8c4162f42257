// The Set of every channel command through the configuration canal of both
// channel servers, with the commands behind it as the server wires them: a
// record (or a scenario) is taken only whole. One cut at a field boundary,
// where its missing fields would read as defaults (an empty set of hidden
// zones showing every zone), or inside a field, or with a byte after its
// last field, changes nothing in force or on disk, is followed by no
// message at all and leaves a journal line.
#include "config/CameraCommands.h"
#include "config/CameraSnapshots.h"
#include "config/GsmCommands.h"
#include "config/MailCommands.h"
#include "config/MqttCommands.h"
#include "config/OpcUaCommands.h"
#include "config/ScriptCommands.h"
#include "config/TelegramCommands.h"
#include "core/AppGlobals.h"
#include "core/DataStream.h"
#include "core/LogFile.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "fronts/mqtt/Mqtt.h"
#include "fronts/mqtt/MqttBridge.h"
#include "fronts/opcua/OPCUA.h"
#include "fronts/opcua/OpcUaGlue.h"
#include "fronts/scenario/ScenarioPacking.h"
#include "notify/camera/ChatSnapshots.h"
#include "notify/camera/RtspToImage.h"
#include "notify/gsm/GsmSMS.h"
#include "notify/mail/Smtp.h"
#include "notify/telegram/TelegramBot.h"
#include "panel/model/StateC2000PP.h"
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/MailSettings.h"
#include "settings/MqttSettings.h"
#include "settings/OpcUaSettings.h"
#include "settings/ScenarioFile.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/support/FakeClock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <tuple>

namespace {

using Command = ConfigProtocol::ConfigCommand;
using SentList = ConfigCanalRig::SentList;

QStringList &processLog()
{
    static QStringList lines;
    return lines;
}

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    processLog() << text;
}

QByteArray fileBytes(const char *path)
{
    QFile file(baseDir() + QLatin1String(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

template <typename Field> QByteArray encoded(const Field &field)
{
    QByteArray bytes;
    DataStream out(&bytes);
    out << field;
    return bytes;
}

// Each field of a record in bytes of its own, in file order.
template <typename Record> QList<QByteArray> fieldsOf(const Record &record)
{
    QList<QByteArray> fields;
    std::apply([&fields](const auto &...field) { (fields.append(encoded(field)), ...); },
               Record::fields(record));
    return fields;
}

// Two records of each kind that differ from each other and from the
// defaults in their fields, so that a record taken in part would show.
//
// Mail and SMS share their recipients' fields and the switch.
template <typename Record> Record withRecipient(const QString &recipient, int n)
{
    Record record;
    record.notes = {{recipient, QStringLiteral("дежурный %1").arg(n)}};
    record.active = {{recipient, n == 1}};
    record.excludedCodes = {{recipient, {quint8(20 + n)}}};
    record.excludedZones = {{recipient, {quint16(30 + n)}}};
    record.enabled = n == 1;
    return record;
}

MailSettings mailRecord(int n)
{
    auto record = withRecipient<MailSettings>(QStringLiteral("r%1@test.local").arg(n), n);
    record.subject = QStringLiteral("Склад №%1").arg(n);
    record.sender = QStringLiteral("s%1@test.local").arg(n);
    record.password = QStringLiteral("пароль-%1").arg(n);
    record.host = QStringLiteral("127.0.0.%1").arg(n);
    record.port = qint16(2500 + n);
    record.delay = qint8(n);
    return record;
}

// No port: the modem is never opened here.
GsmSettings gsmRecord(int n)
{
    return withRecipient<GsmSettings>(QStringLiteral("+7900000000%1").arg(n), n);
}

// The bot stays off: nothing here reaches the Bot API.
TelegramSettings telegramRecord(int n)
{
    const qint64 chat = 1000 + n;
    TelegramSettings record;
    record.chats = {chat, -chat};
    record.groups = {{chat, {quint8(n)}}};
    record.excludedCodes = {{chat, {quint8(20 + n)}}};
    record.hiddenZones = {{chat, {quint16(5 + n)}}};
    record.noControlZones = {{chat, {quint16(7 + n)}}};
    record.hiddenRelays = {{chat, {quint8(3 + n)}}};
    record.notify = n == 1;
    record.token = QByteArray("123:token-") + QByteArray::number(n);
    record.proxy = n == 1;
    record.proxyHost = QStringLiteral("127.0.0.%1").arg(n);
    record.proxyPort = qint16(1080 + n);
    record.proxyUser = QStringLiteral("user%1").arg(n);
    record.proxyPassword = QStringLiteral("secret%1").arg(n);
    record.cameras = {{chat, {quint8(n)}}};
    record.menuBits = {{chat, qint32(n)}};
    record.chatNotes = {{chat, QStringLiteral("заметка %1").arg(n)}};
    return record;
}

CameraSettings cameraRecord(int n)
{
    const quint8 camera = quint8(n);
    CameraSettings record;
    record.names = {{camera, QStringLiteral("Ворота %1").arg(n)}};
    record.urls = {{camera, QUrl(QStringLiteral("rtsp://127.0.0.1:8554/cam%1").arg(n))}};
    record.widths = {{camera, quint16(320 * n)}};
    record.zoneCameras.insert(quint16(10 + n), camera);
    record.alarmOnly = {{camera, n == 1}};
    return record;
}

// MQTT and OPC UA share an account and the zones and relays kept from their
// clients; both fronts stay off, so nothing here reaches a broker or starts
// a server.
template <typename Record> Record frontRecord(quint16 port, int n)
{
    Record record;
    record.port = qint16(port + n);
    record.user = QStringLiteral("user%1").arg(n);
    record.password = QStringLiteral("secret%1").arg(n);
    record.hiddenZones = {quint16(5 + n)};
    record.noControlZones = {quint16(7 + n)};
    record.hiddenRelays = {quint8(3 + n)};
    return record;
}

MqttSettings mqttRecord(int n)
{
    auto record = frontRecord<MqttSettings>(1880, n);
    record.tls = n == 1;
    record.host = QStringLiteral("127.0.0.%1").arg(n);
    record.clientId = QStringLiteral("client%1").arg(n);
    record.baseTopic = QStringLiteral("site%1").arg(n);
    return record;
}

OpcUaSettings opcuaRecord(int n)
{
    auto record = frontRecord<OpcUaSettings>(4840, n);
    record.anonymousAllowed = n == 2;
    return record;
}

QString scenarioText(int n)
{
    return QStringLiteral("var n = %1;\n").arg(n);
}

// One Set: what the request carries, field by field, what is in force once
// it is taken, and what its file then holds.
struct SetForm {
    QList<QByteArray> fields;
    QByteArray inForce;
    QByteArray file;
};

template <typename Record> SetForm recordSet(const Record &record)
{
    return {fieldsOf(record), record.toBytes(), record.toBytes()};
}

SetForm scenarioSet(int n)
{
    const QString text = scenarioText(n);
    return {{encoded(ScenarioPacking::pack(text))}, text.toUtf8(), ScenarioFile::encode(text)};
}

// A Set sub-command with its two requests, the file it writes and the
// sub-command of the message that answers it.
struct SetCase {
    Command code;
    quint8 sub;
    quint8 answer;
    const char *path;
    SetForm first;
    SetForm second;
};

QList<SetCase> setCases()
{
    return {
        {Command::Mail, 1, 3, Paths::mail, recordSet(mailRecord(1)), recordSet(mailRecord(2))},
        {Command::Gsm, 1, 3, Paths::gsm, recordSet(gsmRecord(1)), recordSet(gsmRecord(2))},
        {Command::Script, 1, 3, Paths::scenario, scenarioSet(1), scenarioSet(2)},
        {Command::Telegram, 1, 3, Paths::tlgBot, recordSet(telegramRecord(1)),
         recordSet(telegramRecord(2))},
        {Command::Telegram, 17, 19, Paths::tlgBotRTSP, recordSet(cameraRecord(1)),
         recordSet(cameraRecord(2))},
        {Command::Mqtt, 4, 6, Paths::mqtt, recordSet(mqttRecord(1)), recordSet(mqttRecord(2))},
        {Command::OpcUa, 4, 6, Paths::opcua, recordSet(opcuaRecord(1)), recordSet(opcuaRecord(2))},
    };
}

QByteArray joined(const QList<QByteArray> &fields)
{
    QByteArray bytes;
    for (const QByteArray &field : fields)
        bytes += field;
    return bytes;
}

// The configuration canal with every channel command behind it, wired as the
// server wires them; journals and files in the application directory set
// before it is made.
struct Rig : ConfigCanalRig {
    Rig()
        : example(ScenarioPacking::builtInExample()), mailCommands(protocol, mail, smtp, smtpLog),
          gsmCommands(protocol, gsm, modem, gsmLog), scriptCommands(scripts, example, protocol),
          bot(clock), telegramCommands(protocol, telegram, chatNames, bot, outLog), rtsp(clock),
          chatSnapshots(rtsp, bot, cameras), snapshots(protocol, rtsp, chatSnapshots),
          cameraCommands(protocol, cameras, rtsp, snapshots), mqttClient(clock),
          bridge(mqttClient, mqtt, panel.config, state), mqttCommands(protocol, bridge, mqtt),
          front(serverClock), glue(front, opcua, panel, state), opcuaCommands(protocol, glue, opcua)
    {
        smtpLog.open(QStringLiteral("smtp.log"), true);
        gsmLog.open(QStringLiteral("gsm.log"), true);
        outLog.open(QStringLiteral("telegram_out.log"), true);
        telegramCommands.setCameraCommands(cameraCommands);
        protocol.addChannelCommand(Command::Mail, mailCommands);
        protocol.addChannelCommand(Command::Gsm, gsmCommands);
        protocol.addChannelCommand(Command::Script, scriptCommands);
        protocol.addChannelCommand(Command::Telegram, telegramCommands);
        protocol.addChannelCommand(Command::Mqtt, mqttCommands);
        protocol.addChannelCommand(Command::OpcUa, opcuaCommands);
    }

    // What the command's Set governs, as it is in force now.
    QByteArray inForce(quint8 code, quint8 sub)
    {
        switch (Command(code)) {
        case Command::Mail:
            return mail.toBytes();
        case Command::Gsm:
            return gsm.toBytes();
        case Command::Script:
            return scripts.getScript(QString()).toUtf8();
        case Command::Telegram:
            return sub == 1 ? telegram.toBytes() : cameras.toBytes();
        case Command::Mqtt:
            return mqtt.toBytes();
        default:
            return opcua.toBytes();
        }
    }

    const QByteArray example;
    MailSettings mail;
    Smtp smtp{clock};
    LogFile smtpLog;
    MailCommands mailCommands;
    GsmSettings gsm;
    GsmSMS modem{clock};
    LogFile gsmLog;
    GsmCommands gsmCommands;
    ScriptCommands scriptCommands;
    TelegramSettings telegram;
    TelegramChatNames chatNames;
    TelegramBot bot;
    LogFile outLog;
    TelegramCommands telegramCommands;
    CameraSettings cameras;
    RtspToImage rtsp;
    ChatSnapshots chatSnapshots;
    CameraSnapshots snapshots;
    CameraCommands cameraCommands;
    StateC2000PP state{clock};
    MqttSettings mqtt;
    Mqtt mqttClient;
    MqttBridge bridge;
    MqttCommands mqttCommands;
    OpcUaSettings opcua;
    // The server's turns come from its own thread's event loop.
    SystemClock serverClock;
    OPCUA front;
    OpcUaGlue glue;
    OpcUaCommands opcuaCommands;
};

} // namespace

class TestSettingsSet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void takenOnlyWhole_data();
    void takenOnlyWhole();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QtMessageHandler testHandler = nullptr;
};

void TestSettingsSet::initTestCase()
{
    qRegisterMetaType<qintptr>("qintptr");
}

void TestSettingsSet::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("Base")));
}

void TestSettingsSet::cleanup()
{
    qInstallMessageHandler(testHandler);
    dir.reset();
}

void TestSettingsSet::takenOnlyWhole_data()
{
    QTest::addColumn<quint8>("code");
    QTest::addColumn<quint8>("sub");
    QTest::addColumn<quint8>("answer");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("firstInForce");
    QTest::addColumn<QByteArray>("request");
    // Empty for a request that must be refused.
    QTest::addColumn<QByteArray>("secondInForce");
    QTest::addColumn<QByteArray>("secondFile");

    for (const SetCase &set : setCases()) {
        const QByteArray first = joined(set.first.fields);
        const QByteArray whole = joined(set.second.fields);
        const auto row = [&](const QString &what, const QByteArray &request, bool taken) {
            QTest::addRow("%u/%u %s", quint8(set.code), set.sub, qPrintable(what))
                << quint8(set.code) << set.sub << set.answer << QString::fromLatin1(set.path)
                << first << set.first.inForce << request
                << (taken ? set.second.inForce : QByteArray())
                << (taken ? set.second.file : QByteArray());
        };
        row(QStringLiteral("whole"), whole, true);
        row(QStringLiteral("whole and a byte more"), whole + QByteArray(1, '\0'), false);
        int start = 0;
        for (int field = 0; field < set.second.fields.size(); ++field) {
            const int size = set.second.fields.at(field).size();
            row(QStringLiteral("cut before field %1").arg(field + 1), whole.left(start), false);
            // Into its length or count, and one byte short of its end.
            QList<int> inside;
            if (size > 1)
                inside << 1;
            if (size > 2)
                inside << size - 1;
            for (int into : qAsConst(inside))
                row(QStringLiteral("cut %1 bytes into field %2").arg(into).arg(field + 1),
                    whole.left(start + into), false);
            start += size;
        }
    }
}

void TestSettingsSet::takenOnlyWhole()
{
    QFETCH(quint8, code);
    QFETCH(quint8, sub);
    QFETCH(quint8, answer);
    QFETCH(QString, path);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, firstInForce);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, secondInForce);
    QFETCH(QByteArray, secondFile);
    const QByteArray file = path.toLatin1();

    Rig rig;
    rig.send(true, ConfigCanalRig::message(code, sub) + first);
    QCOMPARE(rig.inForce(code, sub), firstInForce);
    const QByteArray storedBefore = fileBytes(file.constData());
    QVERIFY(!storedBefore.isEmpty());
    rig.sent.clear();
    processLog().clear();
    testHandler = qInstallMessageHandler(recordMessage);

    rig.send(false, ConfigCanalRig::message(code, sub) + request);

    if (secondInForce.isEmpty()) {
        QCOMPARE(rig.inForce(code, sub), firstInForce);
        QCOMPARE(fileBytes(file.constData()), storedBefore);
        QCOMPARE(rig.sent, SentList{});
        QVERIFY2(processLog().filter(QStringLiteral("отброшен")).size() == 1,
                 qPrintable(processLog().join('\n')));
        return;
    }
    QCOMPARE(rig.inForce(code, sub), secondInForce);
    QCOMPARE(fileBytes(file.constData()), secondFile);
    const SentList answers = rig.of(code, answer);
    QVERIFY(!answers.isEmpty());
    QCOMPARE(answers, ConfigCanalRig::toAll(answers.first().data));
}

QTEST_GUILESS_MAIN(TestSettingsSet)
#include "tst_settingsset.moc"
