// The chats' half of the snapshots on its own: requests kept per camera and
// answered by the camera's grab, the picture sent to every chat that waits
// as one JPEG that is also handed on, the failure as a message with the
// camera's name, and nothing kept for a camera without an address or across
// a clear. The grab is stood in for by the grabber's own signals, with the
// camera's address on a listener that never answers; the bot sends to the
// fake Bot API over TLS.
#include "core/SystemClock.h"
#include "notify/camera/ChatSnapshots.h"
#include "notify/camera/RtspToImage.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/CameraSettings.h"
#include "settings/TlsTrust.h"
#include "tests/support/ClockedWait.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tools/fakebotapi/FakeBotApi.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr int waitMs = 15000;
// The bot's clock moves on by this much at each turn of a wait.
constexpr int clockStepMs = 50;
constexpr quint8 gate = 3;
constexpr quint8 unset = 9;
constexpr qint64 chatA = 1001;
constexpr qint64 chatB = -1001234567890;
constexpr qint64 markerChat = 7777;

const QString gateName = QStringLiteral("Ворота %1");

QImage picture()
{
    QImage image(64, 48, QImage::Format_RGB888);
    image.fill(Qt::blue);
    return image;
}

} // namespace

class tst_ChatSnapshots : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answeredOnce_data();
    void answeredOnce();
    void requestsNotKept_data();
    void requestsNotKept();
    void alarmPhotoAheadOfChatter_data();
    void alarmPhotoAheadOfChatter();

private:
    bool waitFor(const std::function<bool()> &condition);
    // Every message the bot was given before this has reached the service.
    bool botSettled();
    QList<FakeBotApiCall> callsTo(const QString &method, qint64 chat) const;

    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    FakeBotApi api;
    RtspTestServer hanging;
    FakeClock clock;
    SystemClock grabClock;
    CameraSettings settings;
    std::unique_ptr<RtspToImage> rtsp;
    std::unique_ptr<TelegramBot> bot;
    std::unique_ptr<ChatSnapshots> snapshots;
    int firstCall = 0;
};

void tst_ChatSnapshots::initTestCase()
{
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
    QVERIFY(api.start(certificates->serverCertificate(), certificates->serverKey()));
    QVERIFY(hanging.start(RtspTestServer::Mode::Hang));
    settings.names = {{gate, gateName}};
}

void tst_ChatSnapshots::init()
{
    rtsp = std::make_unique<RtspToImage>(grabClock);
    QVERIFY(rtsp->setCameras({{gate, hanging.url("/x")}}, {}).isEmpty());
    bot = std::make_unique<TelegramBot>(clock);
    bot->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    bot->setApiUrl(api.url());
    bot->setToken(api.service().token);
    bot->setEnabled(true);
    snapshots = std::make_unique<ChatSnapshots>(*rtsp, *bot, settings);
    connect(rtsp.get(), &RtspToImage::signalImage, snapshots.get(), &ChatSnapshots::relayImage);
    connect(rtsp.get(), &RtspToImage::signalError, snapshots.get(), &ChatSnapshots::relayError);
    QVERIFY(waitFor([&] { return bot->isConnected(); }));
    firstCall = api.calls().size();
}

void tst_ChatSnapshots::cleanup()
{
    snapshots.reset();
    bot.reset();
    rtsp.reset();
}

bool tst_ChatSnapshots::waitFor(const std::function<bool()> &condition)
{
    return ClockedWait(clock, clockStepMs).until(condition, waitMs);
}

bool tst_ChatSnapshots::botSettled()
{
    const int before = callsTo("sendMessage", markerChat).size();
    bot->sendMessage(markerChat, QStringLiteral("."));
    return waitFor([&] { return callsTo("sendMessage", markerChat).size() > before; });
}

QList<FakeBotApiCall> tst_ChatSnapshots::callsTo(const QString &method, qint64 chat) const
{
    QList<FakeBotApiCall> found;
    const QList<FakeBotApiCall> calls = api.calls().mid(firstCall);
    for (const FakeBotApiCall &call : calls) {
        // A form carries the chat as text, JSON as a number.
        const QJsonValue to = call.fields.value("chat_id");
        const qint64 id = to.isString() ? to.toString().toLongLong() : qint64(to.toDouble());
        if (call.method == method && id == chat)
            found.append(call);
    }
    return found;
}

void tst_ChatSnapshots::answeredOnce_data()
{
    QTest::addColumn<QImage>("image");
    // A failed grab when not empty.
    QTest::addColumn<QString>("error");
    // The message the chats get; none when they get a photo.
    QTest::addColumn<QString>("text");

    const QString notEncoded = QStringLiteral("Снимок не удалось сжать в JPEG.");
    const QString cannotOpen = QStringLiteral("Не удалось открыть адрес.");
    QTest::newRow("picture") << picture() << QString() << QString();
    QTest::newRow("picture that does not encode")
        << QImage() << QString() << gateName + ": " + notEncoded;
    QTest::newRow("failed grab") << QImage() << cannotOpen << gateName + ": " + cannotOpen;
}

// Chat A asked twice and chat B once: each request is answered once, with
// the one JPEG handed on before the chats are sent it, and then forgotten.
void tst_ChatSnapshots::answeredOnce()
{
    QFETCH(QImage, image);
    QFETCH(QString, error);
    QFETCH(QString, text);

    QSignalSpy encoded(snapshots.get(), &ChatSnapshots::snapshotEncoded);
    QSignalSpy failed(snapshots.get(), &ChatSnapshots::snapshotFailed);
    QVERIFY(snapshots->requestSnapshot(gate, chatA));
    QVERIFY(snapshots->requestSnapshot(gate, chatA));
    QVERIFY(snapshots->requestSnapshot(gate, chatB));
    if (error.isEmpty())
        emit rtsp->signalImage(gate, image);
    else
        emit rtsp->signalError(gate, error);
    // Nobody waits any more: a second answer reaches no chat.
    emit rtsp->signalError(gate, QStringLiteral("поздно"));
    QVERIFY(botSettled());

    if (text.isEmpty()) {
        QCOMPARE(encoded.size(), 1);
        QCOMPARE(encoded.at(0).at(0).value<quint8>(), gate);
        const QByteArray jpeg = encoded.at(0).at(1).toByteArray();
        QCOMPARE(QImage::fromData(jpeg, "JPG").size(), image.size());
        QCOMPARE(encoded.at(0).at(2).toInt(), int(image.sizeInBytes()));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(callsTo("sendPhoto", chatA).size(), 2);
        QCOMPARE(callsTo("sendPhoto", chatB).size(), 1);
        for (const FakeBotApiCall &photo :
             callsTo("sendPhoto", chatA) + callsTo("sendPhoto", chatB)) {
            QCOMPARE(photo.fields.value("caption").toString(), gateName);
            QCOMPARE(photo.part("photo").body, jpeg);
        }
        QVERIFY(callsTo("sendMessage", chatA).isEmpty());
        return;
    }
    QCOMPARE(encoded.size(), 0);
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed.at(0).at(0).value<quint8>(), gate);
    QCOMPARE(gateName + ": " + failed.at(0).at(1).toString(), text);
    QStringList textsA;
    for (const FakeBotApiCall &call : callsTo("sendMessage", chatA))
        textsA << call.fields.value("text").toString();
    QCOMPARE(textsA, (QStringList{text, text}));
    QCOMPARE(callsTo("sendMessage", chatB).size(), 1);
    QCOMPARE(callsTo("sendMessage", chatB).first().fields.value("text").toString(), text);
    QCOMPARE(callsTo("sendPhoto", chatA).size() + callsTo("sendPhoto", chatB).size(), 0);
}

void tst_ChatSnapshots::requestsNotKept_data()
{
    QTest::addColumn<bool>("addressed");

    QTest::newRow("camera without an address") << false;
    QTest::newRow("requests cleared") << true;
}

// Requests nobody would answer are not kept, and a clear forgets them all.
void tst_ChatSnapshots::requestsNotKept()
{
    QFETCH(bool, addressed);

    const quint8 camera = addressed ? gate : unset;
    QCOMPARE(snapshots->requestSnapshot(camera, chatA), addressed);
    if (addressed)
        snapshots->clear();
    QSignalSpy encoded(snapshots.get(), &ChatSnapshots::snapshotEncoded);
    emit rtsp->signalImage(camera, picture());
    QVERIFY(botSettled());
    QCOMPARE(encoded.size(), 1);
    QCOMPARE(callsTo("sendPhoto", chatA).size(), 0);
}

void tst_ChatSnapshots::alarmPhotoAheadOfChatter_data()
{
    QTest::addColumn<bool>("alarm");
    QTest::addColumn<QStringList>("order");

    QTest::newRow("an alarm's photo") << true << QStringList{"first", "a1", "photo", "n1", "e1"};
    QTest::newRow("another event's photo")
        << false << QStringList{"first", "a1", "n1", "e1", "photo"};
}

// While the bot is busy, the photo of an alarm joins the alarms ahead of
// what waits, behind the alarm texts before it; any other photo waits its
// turn.
void tst_ChatSnapshots::alarmPhotoAheadOfChatter()
{
    QFETCH(bool, alarm);
    QFETCH(QStringList, order);

    api.failNext(FakeBotApiFailure::stall("sendMessage"));
    bot->sendMessage(chatB, QStringLiteral("first"));
    QVERIFY(waitFor([&] { return api.pendingFailures() == 0; }));
    bot->sendAlarm(chatA, QStringLiteral("a1"));
    bot->sendMessage(chatB, QStringLiteral("n1"));
    bot->sendEvent(chatB, QStringLiteral("e1"));
    QVERIFY(snapshots->requestSnapshot(gate, chatA, alarm));
    emit rtsp->signalImage(gate, picture());
    api.releaseStalled();
    QVERIFY(botSettled());

    QStringList sent;
    for (const FakeBotApiCall &call : api.calls().mid(firstCall)) {
        if (call.method == "sendPhoto")
            sent << QStringLiteral("photo");
        else if (call.method == "sendMessage" && call.fields.value("text").toString() != ".")
            sent << call.fields.value("text").toString();
    }
    QCOMPARE(sent, order);
}

QTEST_GUILESS_MAIN(tst_ChatSnapshots)
#include "tst_chatsnapshots.moc"
