// Command 15's camera sub-commands and the snapshot relays through the
// configuration canal of both channel servers, with the snapshot component
// grabbing from GStreamer's RTSP server on loopback and the Bot API client
// sending to the fake Bot API over TLS: the cameras' record stored,
// broadcast and applied, or refused whole for an address that is not an
// RTSP URL that parses; one grab answering every client and chat that waits
// for the camera, and nobody else; failures as errors to both; a picture
// that does not encode never sent as a photo; requests that are not kept for
// a camera without an address, for a client that left or across a settings
// load; and no camera's credentials in any process message.
#include "config/CameraCommands.h"
#include "config/CameraSnapshots.h"
#include "config/TelegramCommands.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "notify/camera/ChatSnapshots.h"
#include "notify/camera/RtspToImage.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/CameraSettings.h"
#include "settings/TlsTrust.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/support/ClockedWait.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// A grab ends within 10 s; the rest is room for a busy machine.
constexpr int waitMs = 15000;
// The bot's clock moves on by this much at each turn of a wait.
constexpr int clockStepMs = 50;
constexpr quint8 telegramCode = 15;
constexpr quint8 gate = 3;
constexpr quint8 yard = 4;
constexpr quint8 unset = 9;
constexpr qint64 chatA = 1001;
constexpr qint64 chatB = -1001234567890;
constexpr qint64 markerChat = 7777;

using SentList = ConfigCanalRig::SentList;
using Sub = TelegramCommands::TelegramCommand;

const QString gateName = QStringLiteral("Ворота");
const QString notEncoded = QStringLiteral("Снимок не удалось сжать в JPEG.");

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return ConfigCanalRig::message(telegramCode, quint8(sub), fields...);
}

QStringList &messages()
{
    static QStringList all;
    return all;
}

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages().append(text);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The cameras' record as the tool and the file carry it; each address in the
// bytes the stream holds, so that one that does not parse can be sent.
using ZonePairs = QList<QPair<quint16, quint8>>;

struct Record {
    QMap<quint8, QString> names;
    QMap<quint8, QByteArray> urls;
    QMap<quint8, quint16> widths;
    // Zone 5 calls both cameras. A pair given twice is held twice, as the
    // tool's map may hold it, and written twice.
    ZonePairs zones{{5, gate}, {5, yard}};

    QByteArray bytes() const
    {
        QMultiMap<quint16, quint8> zoneCameras;
        for (const auto &pair : zones)
            zoneCameras.insert(pair.first, pair.second);
        QByteArray data;
        QDataStream out(&data, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_13);
        out << names << urls << widths << zoneCameras << QMap<quint8, bool>{{yard, true}};
        return data;
    }
};

// The fields of a push after its code and sub-command.
template <typename... Fields> bool readFields(const QByteArray &data, Fields &...fields)
{
    QDataStream in(data.mid(2));
    in.setVersion(QDataStream::Qt_5_13);
    ((in >> fields), ...);
    return in.status() == QDataStream::Ok && in.atEnd();
}

bool isJpeg(const QByteArray &data)
{
    return data.startsWith("\xFF\xD8") && data.endsWith("\xFF\xD9");
}

} // namespace

class TestCameraCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void setAndGetCameras();
    void refusedRecordChangesNothing_data();
    void refusedRecordChangesNothing();
    void oneGrabAnswersEveryRequest();
    void failureReachesClientsAndChats();
    void pictureThatDoesNotEncode();
    void requestsNotKept_data();
    void requestsNotKept();
    void settingsLoad();
    void repeatedZoneCameraPair_data();
    void repeatedZoneCameraPair();
    void malformedChangesNothing_data();
    void malformedChangesNothing();

private:
    // Camera 3 named "Ворота" on the server's stream at 320 pixels, camera 4
    // behind the server's login; camera 9 without an address.
    Record storedRecord() const;
    void store(const Record &record);
    // The pushes (15, sub) the clients received.
    SentList pushes(Sub sub) const { return rig->of(telegramCode, quint8(sub)); }
    // What the fake Bot API took since the test began.
    QList<FakeBotApiCall> callsOf(const QString &method) const;
    QList<FakeBotApiCall> photosTo(qint64 chat) const;
    QStringList textsTo(qint64 chat) const;
    // The bot sends one request at a time, in order: once a message sent now
    // has arrived, so has everything the bot was given before it.
    bool botSettled();
    // Waits on real I/O while the bot's clock runs ahead.
    bool waitFor(const std::function<bool()> &condition);

    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    FakeBotApi api;
    RtspTestServer server;
    // The bot's clock, stepped; the grabs keep the host's, as they run in
    // threads of their own.
    FakeClock clock;
    SystemClock grabClock;
    std::unique_ptr<QTemporaryDir> appDir;
    std::unique_ptr<ConfigCanalRig> rig;
    std::unique_ptr<CameraSettings> settings;
    std::unique_ptr<RtspToImage> rtsp;
    std::unique_ptr<TelegramBot> bot;
    std::unique_ptr<ChatSnapshots> snapshots;
    std::unique_ptr<CameraSnapshots> clientSnapshots;
    std::unique_ptr<CameraCommands> commands;
    int firstCall = 0;
};

void TestCameraCommands::initTestCase()
{
    qRegisterMetaType<qintptr>("qintptr");
    qInstallMessageHandler(collectMessage);
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
    QVERIFY(api.start(certificates->serverCertificate(), certificates->serverKey()));
    QVERIFY(server.start());
}

void TestCameraCommands::cleanupTestCase()
{
    qInstallMessageHandler(nullptr);
    for (const QString &text : qAsConst(messages())) {
        QVERIFY2(!text.contains(RtspTestServer::password), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("p%40ss")), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("secret")), qPrintable(text));
    }
}

void TestCameraCommands::init()
{
    appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(appDir->isValid());
    AppGlobals::setBaseDir(appDir->path());
    QVERIFY(QDir(appDir->path()).mkpath("Base"));
    rig = std::make_unique<ConfigCanalRig>();
    settings = std::make_unique<CameraSettings>();
    rtsp = std::make_unique<RtspToImage>(grabClock);
    bot = std::make_unique<TelegramBot>(clock);
    bot->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    bot->setApiUrl(api.url());
    bot->setToken(api.service().token);
    bot->setEnabled(true);
    snapshots = std::make_unique<ChatSnapshots>(*rtsp, *bot, *settings);
    clientSnapshots = std::make_unique<CameraSnapshots>(rig->protocol, *rtsp, *snapshots);
    commands = std::make_unique<CameraCommands>(rig->protocol, *settings, *rtsp, *clientSnapshots);
    rig->protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Telegram, *commands);
    connect(rtsp.get(), &RtspToImage::signalImage, snapshots.get(), &ChatSnapshots::relayImage);
    connect(rtsp.get(), &RtspToImage::signalError, snapshots.get(), &ChatSnapshots::relayError);
    QVERIFY(waitFor([&] { return bot->isConnected(); }));
    firstCall = api.calls().size();
}

void TestCameraCommands::cleanup()
{
    commands.reset();
    clientSnapshots.reset();
    snapshots.reset();
    bot.reset();
    rtsp.reset();
    settings.reset();
    rig.reset();
    appDir.reset();
}

Record TestCameraCommands::storedRecord() const
{
    Record record;
    record.names = {{gate, gateName}, {yard, QStringLiteral("Двор")}};
    record.urls = {
        {gate, server.url("/mjpeg").toEncoded()},
        {yard, server.url("/auth", RtspTestServer::user, RtspTestServer::password).toEncoded()},
        {unset, QByteArray()}};
    record.widths = {{gate, 320}};
    return record;
}

void TestCameraCommands::store(const Record &record)
{
    rig->send(true, message(Sub::SetCameras) + record.bytes());
    QCOMPARE(settings->toBytes(), record.bytes());
    rig->sent.clear();
}

QList<FakeBotApiCall> TestCameraCommands::callsOf(const QString &method) const
{
    QList<FakeBotApiCall> found;
    const QList<FakeBotApiCall> calls = api.calls().mid(firstCall);
    for (const FakeBotApiCall &call : calls) {
        if (call.method == method)
            found.append(call);
    }
    return found;
}

QList<FakeBotApiCall> TestCameraCommands::photosTo(qint64 chat) const
{
    QList<FakeBotApiCall> found;
    const QList<FakeBotApiCall> calls = callsOf("sendPhoto");
    for (const FakeBotApiCall &call : calls) {
        if (call.fields.value("chat_id").toString() == QString::number(chat))
            found.append(call);
    }
    return found;
}

QStringList TestCameraCommands::textsTo(qint64 chat) const
{
    QStringList texts;
    const QList<FakeBotApiCall> calls = callsOf("sendMessage");
    for (const FakeBotApiCall &call : calls) {
        if (call.fields.value("chat_id").toDouble() == double(chat))
            texts.append(call.fields.value("text").toString());
    }
    return texts;
}

bool TestCameraCommands::botSettled()
{
    const int before = textsTo(markerChat).size();
    bot->sendMessage(markerChat, QStringLiteral("."));
    return waitFor([&] { return textsTo(markerChat).size() > before; });
}

bool TestCameraCommands::waitFor(const std::function<bool()> &condition)
{
    return ClockedWait(clock, clockStepMs).until(condition, waitMs);
}

// Stored owner-only (the addresses carry passwords), sent to every client
// and handed to the grabs; read back by the requester alone.
void TestCameraCommands::setAndGetCameras()
{
    const Record record = storedRecord();
    rig->send(true, message(Sub::SetCameras) + record.bytes());
    const QByteArray cameras = message(Sub::Cameras) + record.bytes();
    QCOMPARE(rig->all(), ConfigCanalRig::toAll(cameras));
    QCOMPARE(readFile(baseDir() + Paths::tlgBotRTSP), record.bytes());
    QCOMPARE(QFile::permissions(baseDir() + Paths::tlgBotRTSP),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(rtsp->hasUrl(gate));
    QVERIFY(rtsp->hasUrl(yard));
    QVERIFY(!rtsp->hasUrl(unset));

    rig->sent.clear();
    rig->send(false, message(Sub::GetCameras));
    QCOMPARE(rig->all(), ConfigCanalRig::toRequester(false, cameras));
}

void TestCameraCommands::refusedRecordChangesNothing_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("refusal");

    const QString unknown = QStringLiteral("Камера 7: адрес не распознан.");
    const QString notRtsp =
        QStringLiteral("Камера 7: адрес отклонён, допустимы только rtsp и rtsps.");
    QTest::newRow("http") << QByteArray("http://user:secret@127.0.0.1/live") << notRtsp;
    QTest::newRow("local file") << QByteArray("file:///etc/passwd") << unknown;
    QTest::newRow("no host") << QByteArray("rtsp:///live") << unknown;
    QTest::newRow("does not parse") << QByteArray("rtsp://user:secret@[::1/live") << unknown;
    QTest::newRow("port out of range") << QByteArray("rtsp://127.0.0.1:99999/live") << unknown;
}

// The requester alone learns which camera was refused and why, without the
// address; the record, its file and the grabs stay as they were.
void TestCameraCommands::refusedRecordChangesNothing()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, refusal);

    store(storedRecord());
    const QByteArray file = readFile(baseDir() + Paths::tlgBotRTSP);
    Record refused = storedRecord();
    refused.urls.remove(gate);
    refused.urls.insert(7, url);
    rig->send(false, message(Sub::SetCameras) + refused.bytes());

    QCOMPARE(rig->all(),
             ConfigCanalRig::toRequester(false, message(Sub::SnapshotError, qint8(7), refusal)));
    QCOMPARE(settings->toBytes(), storedRecord().bytes());
    QCOMPARE(readFile(baseDir() + Paths::tlgBotRTSP), file);
    QVERIFY(rtsp->hasUrl(gate));
    QVERIFY(!rtsp->hasUrl(7));
}

// Two clients of one canal, one of the other, and two chats (one of them
// twice) wait for the gate; one session at the camera answers them all, each
// request once, and forgets them: the next picture goes to the next
// requester alone.
void TestCameraCommands::oneGrabAnswersEveryRequest()
{
    store(storedRecord());
    const int sessions = server.clients();
    rig->send(true, message(Sub::Snapshot, qint8(gate)));
    rig->send(true, message(Sub::Snapshot, qint8(gate)));
    emit rig->protocol.local.link.readyRead(ConfigCanalRig::localB,
                                            message(Sub::Snapshot, qint8(gate)));
    rig->send(false, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(snapshots->requestSnapshot(gate, chatA));
    QVERIFY(snapshots->requestSnapshot(gate, chatA));
    QVERIFY(snapshots->requestSnapshot(gate, chatB));
    QVERIFY(waitFor([&] { return !pushes(Sub::SnapshotImage).isEmpty(); }));

    const SentList images = pushes(Sub::SnapshotImage);
    QCOMPARE(images.size(), 4);
    const QByteArray push = images.first().data;
    QCOMPARE(images, (SentList{{true, ConfigCanalRig::localA, push},
                               {true, ConfigCanalRig::localA, push},
                               {true, ConfigCanalRig::localB, push},
                               {false, ConfigCanalRig::tcpA, push}}));
    QCOMPARE(rig->all(), images);
    qint8 camera = 0;
    QByteArray jpeg;
    int size = 0;
    QVERIFY(readFields(push, camera, jpeg, size));
    QCOMPARE(camera, qint8(gate));
    QVERIFY(isJpeg(jpeg));
    QCOMPARE(QImage::fromData(jpeg, "JPG").size(), QSize(320, 240));
    // The decoded picture's bytes, not the JPEG's.
    QCOMPARE(size, 320 * 240 * 3);

    QVERIFY(waitFor([&] { return photosTo(chatB).size() == 1; }));
    QCOMPARE(photosTo(chatB).size(), 1);
    QVERIFY(waitFor([&] { return photosTo(chatA).size() == 2; }));
    QCOMPARE(photosTo(chatA).size(), 2);
    for (const FakeBotApiCall &photo : photosTo(chatA) + photosTo(chatB)) {
        QCOMPARE(photo.fields.value("caption").toString(), gateName);
        QCOMPARE(photo.part("photo").body, jpeg);
    }
    QCOMPARE(server.clients() - sessions, 1);

    rig->sent.clear();
    rig->send(false, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(waitFor([&] { return !rig->sent.isEmpty(); }));
    QCOMPARE(rig->all().size(), 1);
    QCOMPARE(rig->all().first().client, ConfigCanalRig::tcpA);
    QCOMPARE(server.clients() - sessions, 2);
    QCOMPARE(photosTo(chatA).size() + photosTo(chatB).size(), 3);
}

// A camera that closes every connection: the clients get the error, the
// chats a message with the camera's name, and the requests are forgotten.
void TestCameraCommands::failureReachesClientsAndChats()
{
    RtspTestServer closing;
    QVERIFY(closing.start(RtspTestServer::Mode::Close));
    Record record = storedRecord();
    record.urls.insert(gate, closing.url("/x").toEncoded());
    store(record);
    rig->send(false, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(snapshots->requestSnapshot(gate, chatA));
    QVERIFY(waitFor([&] { return !rig->sent.isEmpty(); }));

    const QString cannotOpen = QStringLiteral("Не удалось открыть адрес.");
    QCOMPARE(rig->all(), ConfigCanalRig::toRequester(
                             false, message(Sub::SnapshotError, qint8(gate), cannotOpen)));
    QVERIFY(waitFor([&] { return textsTo(chatA) == QStringList{gateName + ": " + cannotOpen}; }));
    QCOMPARE(textsTo(chatA), QStringList{gateName + ": " + cannotOpen});
    QVERIFY(photosTo(chatA).isEmpty());

    // Forgotten: the next failure reaches the next requester alone.
    rig->sent.clear();
    rig->send(true, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(waitFor([&] { return !rig->sent.isEmpty(); }));
    QCOMPARE(rig->all(), ConfigCanalRig::toRequester(
                             true, message(Sub::SnapshotError, qint8(gate), cannotOpen)));
    QCOMPARE(textsTo(chatA).size(), 1);
}

// An empty photo would be refused by the Bot API: a picture that gives no
// JPEG is relayed as a failed snapshot, and the process log says so.
void TestCameraCommands::pictureThatDoesNotEncode()
{
    RtspTestServer hanging;
    QVERIFY(hanging.start(RtspTestServer::Mode::Hang));
    Record record = storedRecord();
    record.urls.insert(gate, hanging.url("/x").toEncoded());
    store(record);
    rig->send(true, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(snapshots->requestSnapshot(gate, chatA));
    const int logged = messages().size();
    emit rtsp->signalImage(gate, QImage());

    QCOMPARE(rig->all(), ConfigCanalRig::toRequester(
                             true, message(Sub::SnapshotError, qint8(gate), notEncoded)));
    QCOMPARE(messages().mid(logged).filter("[ChatSnapshots::relayImage]").size(), 1);
    QVERIFY(waitFor([&] { return textsTo(chatA) == QStringList{gateName + ": " + notEncoded}; }));
    QCOMPARE(textsTo(chatA), QStringList{gateName + ": " + notEncoded});
    QVERIFY(callsOf("sendPhoto").isEmpty());
}

void TestCameraCommands::requestsNotKept_data()
{
    QTest::addColumn<bool>("leaves");

    QTest::newRow("camera without an address") << false;
    QTest::newRow("client that left") << true;
}

// Requests nobody answers are not kept: a camera without an address starts
// no grab, and a client that left takes its requests with it, so that a
// later connection with its descriptor gets nothing. The next picture of the
// camera shows who was waiting.
void TestCameraCommands::requestsNotKept()
{
    QFETCH(bool, leaves);

    store(storedRecord());
    const quint8 camera = leaves ? gate : unset;
    rig->send(true, message(Sub::Snapshot, qint8(camera)));
    QCOMPARE(snapshots->requestSnapshot(camera, chatB), leaves);
    if (leaves) {
        emit rig->protocol.local.link.delConnection(ConfigCanalRig::localA);
        emit rig->protocol.local.link.newConnection(ConfigCanalRig::localA);
    } else {
        Record record = storedRecord();
        record.urls.insert(unset, server.url("/mjpeg").toEncoded());
        store(record);
    }
    rig->send(false, message(Sub::Snapshot, qint8(camera)));
    QVERIFY(waitFor([&] { return !rig->sent.isEmpty(); }));
    QCOMPARE(rig->all().size(), 1);
    QCOMPARE(rig->all().first().client, ConfigCanalRig::tcpA);
    QVERIFY(botSettled());
    QCOMPARE(photosTo(chatB).size(), leaves ? 1 : 0);
}

// The load drops the addresses that do not parse (Qt would write them back
// empty) and names the camera alone; the grabs take the rest, which refuses
// what is not RTSP; whoever waited before the load waits no more.
void TestCameraCommands::settingsLoad()
{
    store(storedRecord());
    rig->send(true, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(snapshots->requestSnapshot(gate, chatA));

    Record file = storedRecord();
    file.urls.insert(2, "rtsp://user:secret@[::1/live");
    file.urls.insert(5, "http://user:secret@127.0.0.1/live");
    QFile written(baseDir() + Paths::tlgBotRTSP);
    QVERIFY(written.open(QIODevice::WriteOnly));
    QCOMPARE(written.write(file.bytes()), qint64(file.bytes().size()));
    written.close();
    const int logged = messages().size();
    settings->load();
    commands->settingsLoaded();

    QCOMPARE(settings->urls.keys(), (QList<quint8>{gate, yard, 5}));
    const QStringList dropped = messages().mid(logged).filter("[CameraSettings::load]");
    QCOMPARE(dropped.size(), 1);
    QVERIFY2(dropped.first().contains(QStringLiteral("Камера 2:")), qPrintable(dropped.first()));
    QVERIFY(rtsp->hasUrl(gate));
    QVERIFY(!rtsp->hasUrl(5));

    // The grab that ran through the load answers only who asked after it.
    rig->send(false, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(waitFor([&] { return !rig->sent.isEmpty(); }));
    QCOMPARE(rig->all().size(), 1);
    QCOMPARE(rig->all().first().client, ConfigCanalRig::tcpA);
    QVERIFY(botSettled());
    QCOMPARE(photosTo(chatA).size(), 0);
}

void TestCameraCommands::repeatedZoneCameraPair_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<ZonePairs>("zones");

    const ZonePairs twice{{5, gate}, {5, yard}, {5, gate}};
    const ZonePairs thrice{{5, yard}, {5, gate}, {5, yard}, {5, gate}, {5, yard}};
    QTest::newRow("set, one pair twice") << false << twice;
    QTest::newRow("set, both pairs again") << false << thrice;
    QTest::newRow("file, one pair twice") << true << twice;
    QTest::newRow("file, both pairs again") << true << thrice;
}

// A record whose zone lists a camera more than once, as the tool's map may
// hold it (or a backup restored from such a record), is the record with
// that assignment once: a request is stored, answered and applied, a file is
// loaded, and neither loses the cameras.
void TestCameraCommands::repeatedZoneCameraPair()
{
    QFETCH(bool, fromFile);
    QFETCH(ZonePairs, zones);

    Record repeated = storedRecord();
    repeated.zones = zones;
    QVERIFY(repeated.bytes().size() > storedRecord().bytes().size());
    const int logged = messages().size();
    if (fromFile) {
        QFile written(baseDir() + Paths::tlgBotRTSP);
        QVERIFY(written.open(QIODevice::WriteOnly));
        QCOMPARE(written.write(repeated.bytes()), qint64(repeated.bytes().size()));
        written.close();
        settings->load();
        commands->settingsLoaded();
        QCOMPARE(messages().mid(logged).filter(QStringLiteral("повреждён")), QStringList());
    } else {
        rig->send(false, message(Sub::SetCameras) + repeated.bytes());
        QCOMPARE(rig->all(), ConfigCanalRig::toAll(message(Sub::Cameras) + settings->toBytes()));
        QCOMPARE(readFile(baseDir() + Paths::tlgBotRTSP), settings->toBytes());
    }

    QList<quint8> cameras = settings->zoneCameras.values(5);
    std::sort(cameras.begin(), cameras.end());
    QCOMPARE(cameras, (QList<quint8>{gate, yard}));
    QCOMPARE(settings->zoneCameras.size(), 2);
    QCOMPARE(settings->names.value(gate), gateName);
    QVERIFY(rtsp->hasUrl(gate));
    QVERIFY(rtsp->hasUrl(yard));
}

void TestCameraCommands::malformedChangesNothing_data()
{
    QTest::addColumn<QByteArray>("request");

    const QByteArray record = storedRecord().bytes();
    QTest::newRow("cameras cut short") << message(Sub::SetCameras) + record.chopped(1);
    QTest::newRow("cameras with a byte more") << message(Sub::SetCameras) + record + '\0';
    QTest::newRow("no cameras at all") << message(Sub::SetCameras);
    QTest::newRow("get with a field") << message(Sub::GetCameras, qint8(1));
    QTest::newRow("snapshot without its camera") << message(Sub::Snapshot);
    QTest::newRow("snapshot with a byte more") << message(Sub::Snapshot, qint8(gate), qint8(1));
    QTest::newRow("snapshot of camera 0") << message(Sub::Snapshot, qint8(0));
    QTest::newRow("a push from a client") << message(Sub::SnapshotImage, qint8(gate));
}

// Nothing is stored, answered or grabbed; a request of the right shape
// afterwards shows that nothing was left waiting either.
void TestCameraCommands::malformedChangesNothing()
{
    QFETCH(QByteArray, request);

    store(storedRecord());
    const int sessions = server.clients();
    rig->send(true, request);
    QCOMPARE(rig->sent, SentList{});
    QCOMPARE(settings->toBytes(), storedRecord().bytes());

    rig->send(false, message(Sub::Snapshot, qint8(gate)));
    QVERIFY(waitFor([&] { return !rig->sent.isEmpty(); }));
    QCOMPARE(rig->all().size(), 1);
    QCOMPARE(rig->all().first().client, ConfigCanalRig::tcpA);
    QCOMPARE(server.clients() - sessions, 1);
}

QTEST_GUILESS_MAIN(TestCameraCommands)
#include "tst_cameracommands.moc"
