// The configuration canal of the real server beside the panel simulator,
// spoken by the configuration tool's clients over the local socket and over
// TCP: replies go to the requester, broadcasts to every configuration client
// of both channel servers, and what a command changes is stored and reaches
// the panel link, the TCP server and the monitoring clients.
#include "core/Paths.h"
#include "panel/model/ConfigC2000PP.h"
#include "tests/support/FreePort.h"
#include "tests/support/PtyPair.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/canal/TcpCanalClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/fixtures/FixtureImage.h"

#include <QFile>
#include <QMap>
#include <QSerialPortInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {
// Shared with ServerRig so every wait in this file uses the same limit in milliseconds, passed to
// waitFor, take and waitForDisconnected.
constexpr int bound = ServerRig::bound;
// Canal numbers come from the rig, so requests here go to the canals that the rig's clients read
// replies from.
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr quint8 monitoringCanal = ServerRig::monitoringCanal;
// Long enough for a message that was going to come to have come.
constexpr int silence = 700;

// Configuration codes.
constexpr qint8 setServer = 2;
// The first byte of every payload; indexOf and the take calls match frames by this byte and the
// canal together.
constexpr qint8 getPort = 3;
constexpr qint8 portSettings = 4;
constexpr qint8 setPort = 5;
constexpr qint8 setPanelConfig = 6;
constexpr qint8 setDescriptions = 7;
constexpr qint8 readPanelConfig = 8;
constexpr qint8 readProgress = 9;
constexpr qint8 version = 10;
constexpr qint8 setAdcConfig = 16;
constexpr qint8 getAdcConfig = 17;
constexpr qint8 adcConfig = 18;
constexpr qint8 restore = 19;
constexpr qint8 backup = 20;

// Monitoring codes.
constexpr qint8 panelConfig = 3;
// These values overlap the configuration codes (3 is also getPort), so each lookup pairs a code
// with its canal.
constexpr qint8 getDescriptions = 4;
constexpr qint8 descriptions = 5;

// What ServerRig writes into "/Base/port.ini" besides the link to the panel.
const QString serialName = QStringLiteral("ttyUSB7");
// expectedPortSettings defaults to these, so a request that names no serial line is expected to
// leave them as the rig wrote them.
constexpr qint32 serialBaud = 19200;
constexpr qint8 serialParity = 2;
constexpr qint8 serialStopBits = 2;

// Builds payloads the same way for both channels: the code byte first, then the streamed fields,
// which is why progress pushes are two bytes long.
template <typename... Fields> QByteArray message(qint8 code, const Fields &...fields)
{
    return LocalCanalClient::message(code, fields...);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a before/after comparison also passes when
    // the file is missing both times.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the server must list: every serial port of this machine.
QMap<QString, QString> serialPorts()
{
    // QMap sorts the entries by port name, so the expected message has a fixed order however the
    // ports are enumerated.
    QMap<QString, QString> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports.insert(info.portName(), info.description());
    return ports;
}

bool identified(PanelSimulator &panel)
{
    // True once the simulator has logged at least one request matching (3, 46152); other tests
    // wait for this count to grow to see the link serve a panel anew.
    return panel.log().count(3, 46152) > 0;
}

QVariant portIni(const ServerRig &rig, const char *key)
{
    // A new QSettings is made on each call, so it reads the file as the server last wrote it; a
    // missing key gives an invalid QVariant, whose toInt() is 0.
    return QSettings(rig.basePath("/Base/port.ini"), QSettings::IniFormat).value(key);
}

QByteArray imageOf(const QByteArray &push)
{
    // Skips the code byte and decodes the rest with the clients' stream version; decoding with any
    // other version would misread the configuration.
    QDataStream in(push.mid(1));
    in.setVersion(LocalCanalClient::streamVersion);
    ConfigC2000PP config;
    in >> config;
    return config.image;
}

QByteArray storedImage(const ServerRig &rig)
{
    ConfigC2000PP config;
    // Reads what the server stored at Paths::configPP under the rig's base path, not what it
    // pushed.
    config.load(rig.basePath(Paths::configPP));
    return config.image;
}

int indexOf(const QList<LocalCanalClient::Frame> &frames, quint8 canal, qint8 code)
{
    // Empty payloads are skipped so at(0) is never read past the end; the result is the position
    // of the first match, used to compare arrival order.
    const auto found = std::find_if(frames.begin(), frames.end(), [&](const auto &f) {
        return f.canal == canal && !f.payload.isEmpty() && qint8(f.payload.at(0)) == code;
    });
    return found == frames.end() ? -1 : int(found - frames.begin());
}

// The progress pushes of one reading, up to its end (100 or a failure).
QList<qint8> progressOf(const std::function<bool(QByteArray &)> &take)
{
    // A push that is not exactly two bytes appends -128 and ends the list, so a malformed push
    // fails the callers' checks on last().
    QList<qint8> seen;
    QByteArray push;
    while (take(push)) {
        if (push.size() != 2)
            return seen << qint8(-128);
        seen << qint8(push.at(1));
        // The list ends at 100 or at any negative value, such as -2 for a cancel; if take times
        // out first, it ends with no final value.
        if (seen.last() == 100 || seen.last() < 0)
            break;
    }
    return seen;
}

// A reading of the configuration is taken only once the link knows the
// panel's firmware; the first progress push shows it started.
bool startReading(ServerRig &rig)
{
    QByteArray push;
    // Each attempt sends a start request and waits 500 ms for a progress push, repeating until
    // bound runs out; the push finally taken must be the bare 0.
    return rig.app.waitFor(
               [&] {
                   rig.send(configCanal, message(readPanelConfig, true));
                   return rig.take(configCanal, readProgress, push, 500);
               },
               bound) &&
           push == message(readProgress, qint8(0));
}

// The blob of a backup; empty when no whole answer came.
QByteArray takeBackup(ServerRig &rig)
{
    rig.send(configCanal, message(backup));
    QByteArray reply;
    qint8 code = 0;
    QByteArray blob;
    // Returns empty both when no reply comes and when readMessage cannot parse the code and blob
    // out of the reply.
    if (!rig.take(configCanal, backup, reply) || !LocalCanalClient::readMessage(reply, code, blob))
        return QByteArray();
    return blob;
}

// Each test that uses this runs twice: once over the local socket and once over TCP.
void addChannels()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}
} // namespace

// Each slot starts its own ServerRig and stops it at the end, so no server, file or client is
// shared between tests.
class TestConfigRun : public QObject {
    Q_OBJECT
private slots:
    void serverVersion_data() { addChannels(); }
    void serverVersion();
    void portSettingsAnswered_data() { addChannels(); }
    void portSettingsAnswered();
    void setPortMovesLink_data();
    void setPortMovesLink();
    void setPortOffAndAddressOnly_data() { addChannels(); }
    void setPortOffAndAddressOnly();
    void setServerChangesLogin_data();
    void setServerChangesLogin();
    void uploadConfiguration_data() { addChannels(); }
    void uploadConfiguration();
    void uploadRefused_data();
    void uploadRefused();
    void readConfigurationFromPanel_data() { addChannels(); }
    void readConfigurationFromPanel();
    void readConfigurationCancelled_data() { addChannels(); }
    void readConfigurationCancelled();
    void descriptionsPushed_data() { addChannels(); }
    void descriptionsPushed();
    void historySettings_data() { addChannels(); }
    void historySettings();
    void quitOnlyOverLocalSocket_data();
    void quitOnlyOverLocalSocket();
    void backupRestoredOntoAnotherServer();
    void backupRefusedWhenCutShort();

private:
    static QByteArray expectedPortSettings(bool on, qint8 type, const QString &host, quint16 port,
                                           qint8 unit, const QString &name = serialName,
                                           qint32 baud = serialBaud, qint8 parity = serialParity,
                                           qint8 stopBits = serialStopBits);
};

// The whole reply the server should send: the link fields, then this machine's serial ports as
// sampled now, then host, port and unit.
QByteArray TestConfigRun::expectedPortSettings(bool on, qint8 type, const QString &host,
                                               quint16 port, qint8 unit, const QString &name,
                                               qint32 baud, qint8 parity, qint8 stopBits)
{
    return message(portSettings, on, type, name, baud, parity, stopBits, serialPorts(), host, port,
                   unit);
}

void TestConfigRun::serverVersion()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    // The full reply is compared byte for byte against the expected bytes.
    rig.send(configCanal, QByteArray::fromHex("0a01"));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, version, reply));
    QCOMPARE(reply, QByteArray::fromHex("0a020003020000"));
    // Any other sub-code is not asked for.
    rig.send(configCanal, QByteArray::fromHex("0a02"));
    // A request with the other sub-code followed by a valid one yields exactly one reply, and then
    // nothing for 500 ms: the first request went unanswered.
    rig.send(configCanal, QByteArray::fromHex("0a01"));
    QVERIFY(rig.take(configCanal, version, reply));
    QVERIFY(!rig.take(configCanal, version, reply, 500));
    QVERIFY(rig.stop());
}

// The link settings as stored, with the serial ports present, go to the
// requester alone.
void TestConfigRun::portSettingsAnswered()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    rig.send(configCanal, message(getPort));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, portSettings, reply));
    QCOMPARE(reply,
             expectedPortSettings(true, 2, QStringLiteral("127.0.0.1"), rig.panel.tcpPort(), 1));
    // The second configuration client must hear nothing within silence: the answer goes to the
    // requester alone.
    QVERIFY(!rig.takeOther(configCanal, portSettings, reply, silence));
    QVERIFY(rig.stop());
}

void TestConfigRun::setPortMovesLink_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::addColumn<QString>("kind");
    QTest::newRow("to modbus tcp, from the local socket") << false << QStringLiteral("tcp");
    QTest::newRow("to the udp converter, over tcp") << true << QStringLiteral("udp");
    QTest::newRow("to a serial line, from the local socket") << false << QStringLiteral("serial");
}

// The link leaves the first panel for another one of the kind asked for, the
// new settings are stored, and every configuration client hears of them.
void TestConfigRun::setPortMovesLink()
{
    QFETCH(bool, overTcp);
    QFETCH(QString, kind);
    if (kind == QLatin1String("serial") && QStandardPaths::findExecutable("socat").isEmpty())
        QSKIP("socat is not installed");
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    // The first panel must have been served before the move, so the unchanged request total
    // checked later shows the link really left it.
    QVERIFY(rig.app.waitFor([&] { return identified(rig.panel); }, bound));

    PanelSimulator next;
    QTemporaryDir lines;
    std::unique_ptr<PtyPair> pty;
    QByteArray request;
    QByteArray expected;
    const QString loopback = QStringLiteral("127.0.0.1");
    // The converter answers to the port number it listens on, so it needs an
    // address of its own on this machine.
    const QString converter = QStringLiteral("127.0.0.2");
    // Picked for every row, but only the udp row uses it.
    const quint16 udpPort = FreePort::udp();
    if (kind == QLatin1String("tcp")) {
        QVERIFY(next.listenTcp());
        request = message(setPort, true, qint8(2), loopback, next.tcpPort(), qint8(1));
        expected = expectedPortSettings(true, 2, loopback, next.tcpPort(), 1);
    } else if (kind == QLatin1String("udp")) {
        request = message(setPort, true, qint8(1), converter, udpPort, qint8(1));
        expected = expectedPortSettings(true, 1, converter, udpPort, 1);
    } else {
        pty = std::make_unique<PtyPair>(lines.path());
        QVERIFY(pty->start());
        QVERIFY2(next.openSerial(pty->panelSide), qPrintable(next.errorString()));
        // Type 0 with the pty's host side, 9600 baud, parity 0, stop bits 1 and unit 1.
        request = message(setPort, true, qint8(0), pty->hostSide, qint32(9600), qint8(0), qint8(1),
                          qint8(1));
        // A serial request carries no network fields, so the expected host and port stay those of
        // the old TCP link, and only the serial fields change.
        expected = expectedPortSettings(true, 0, loopback, rig.panel.tcpPort(), 1, pty->hostSide,
                                        9600, 0, 1);
    }
    rig.send(configCanal, request);
    QByteArray broadcast;
    QVERIFY(rig.take(configCanal, portSettings, broadcast));
    QCOMPARE(broadcast, expected);
    QVERIFY(rig.takeOther(configCanal, portSettings, broadcast));
    QCOMPARE(broadcast, expected);
    // Bound to its port before the converter listens, as the server is.
    if (kind == QLatin1String("udp"))
        QVERIFY2(next.listenUdp(QHostAddress(converter), udpPort), qPrintable(next.errorString()));

    QVERIFY(rig.app.waitFor([&] { return identified(next); }, bound));
    // The old panel's request total must not move during silence once the new panel has been
    // identified: nothing polls it any more.
    const quint64 oldPanelRequests = rig.panel.log().total();
    QTest::qWait(silence);
    QCOMPARE(rig.panel.log().total(), oldPanelRequests);
    // Stored types match the request numbers: serial 0, udp 1, tcp 2.
    QCOMPARE(portIni(rig, "Port/Type").toInt(), kind == QLatin1String("serial") ? 0
                                                : kind == QLatin1String("udp")  ? 1
                                                                                : 2);
    if (pty)
        QCOMPARE(portIni(rig, "Port/Name").toString(), pty->hostSide);
    else
        QCOMPARE(portIni(rig, "Port/Host").toString(),
                 kind == QLatin1String("udp") ? converter : loopback);
    QVERIFY(rig.stop());
}

// Off is silent; a link kind the server does not know changes the unit
// address alone and is still announced.
void TestConfigRun::setPortOffAndAddressOnly()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    QVERIFY(rig.app.waitFor([&] { return identified(rig.panel); }, bound));

    rig.send(configCanal, message(setPort, false));
    // The first wait lets requests already in flight finish, so the count taken after it covers
    // only the time the link is off.
    QTest::qWait(silence);
    const quint64 requests = rig.panel.log().total();
    QTest::qWait(silence);
    QCOMPARE(rig.panel.log().total(), requests);
    QByteArray broadcast;
    // Timeout 0 is enough because both waits above already gave any broadcast time to come.
    QVERIFY(!rig.take(configCanal, portSettings, broadcast, 0));
    QVERIFY(!rig.takeOther(configCanal, portSettings, broadcast, 0));
    QCOMPARE(portIni(rig, "Port/On").toBool(), false);

    rig.send(configCanal,
             message(setPort, true, qint8(7), QStringLiteral("127.0.0.9"), quint16(1), qint8(9)));
    const QByteArray expected =
        expectedPortSettings(false, 2, QStringLiteral("127.0.0.1"), rig.panel.tcpPort(), 9);
    QVERIFY(rig.take(configCanal, portSettings, broadcast));
    QCOMPARE(broadcast, expected);
    QVERIFY(rig.takeOther(configCanal, portSettings, broadcast));
    QCOMPARE(broadcast, expected);
    QTest::qWait(silence);
    // The unknown type does not switch the link on, so the panel's total stays at the level taken
    // while the link was off.
    QCOMPARE(rig.panel.log().total(), requests);
    QCOMPARE(portIni(rig, "Port/AddressPP").toInt(), 9);

    // Back on the panel it served, identified anew.
    const int identifications = rig.panel.log().count(3, 46152);
    // Switching back on to the same panel must identify it again, so the count has to exceed the
    // one taken just before.
    rig.send(configCanal, message(setPort, true, qint8(2), QStringLiteral("127.0.0.1"),
                                  rig.panel.tcpPort(), qint8(1)));
    QVERIFY(
        rig.app.waitFor([&] { return rig.panel.log().count(3, 46152) > identifications; }, bound));
    QVERIFY(rig.stop());
}

void TestConfigRun::setServerChangesLogin_data()
{
    QTest::addColumn<QString>("pwd1");
    QTest::addColumn<QString>("pwd2");
    QTest::addColumn<bool>("defaultsServe");
    // Both phrases are new, so they alone log in from now on.
    QTest::newRow("both new") << QStringLiteral("Пароль один ёж") << QStringLiteral("второй")
                              << false;
    // One new pass phrase alone never pairs with a default one.
    QTest::newRow("first empty") << QString() << QStringLiteral("второй") << true;
}

// New pass phrases and port: remote clients are dropped, the server listens
// on the new port only, logs in with the phrases that apply and keeps all of
// it across a restart.
void TestConfigRun::setServerChangesLogin()
{
    QFETCH(QString, pwd1);
    QFETCH(QString, pwd2);
    QFETCH(bool, defaultsServe);
    // The requester uses the local socket, so it is not among the remote clients that the change
    // drops; rig.tcp is.
    ServerRig rig(false);
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    const QString default1 = rig.defaultPassPhrase(1);
    const QString default2 = rig.defaultPassPhrase(2);
    // In the "first empty" row, logins still use the defaults, while the stored values are the
    // phrases as sent.
    const QString login1 = defaultsServe ? default1 : pwd1;
    const QString login2 = defaultsServe ? default2 : pwd2;
    const quint16 oldPort = rig.port;
    const quint16 newPort = FreePort::tcp();

    rig.send(configCanal, message(setServer, pwd1, pwd2, newPort));
    QVERIFY(rig.tcp.waitForDisconnected(bound));
    TcpCanalClient client;
    QVERIFY(rig.connectTcp(client, newPort, login1, login2));
    client.sendSealed(configCanal, QByteArray::fromHex("0a01"));
    QByteArray reply;
    QVERIFY(client.waitForSealedMessage(configCanal, version, reply));
    TcpCanalClient stale;
    // Nothing may answer on the old port within one second.
    QVERIFY(!stale.connectToServer(QHostAddress::LocalHost, oldPort, QHostAddress(), 1000));
    QVERIFY(stale.connectToServer(QHostAddress::LocalHost, newPort));
    // Logs in with the pair that does not apply in this row (the defaults after a full change, the
    // sent phrases otherwise), which must be refused.
    stale.setPassPhrases(defaultsServe ? pwd1 : default1, defaultsServe ? pwd2 : default2);
    QVERIFY(!stale.logIn());

    QSettings ini(rig.basePath("/Base/server.ini"), QSettings::IniFormat);
    QCOMPARE(ini.value("Connection/Port").toInt(), int(newPort));
    // Stored phrases are base64 of qCompress'd UTF-8; an empty value stands for no phrase and
    // compares equal to an empty QString.
    const auto stored = [&](const char *key) {
        const QByteArray value = ini.value(key).toByteArray();
        return value.isEmpty() ? QString()
                               : QString::fromUtf8(qUncompress(QByteArray::fromBase64(value)));
    };
    QCOMPARE(stored("Connection/PWD1"), pwd1);
    QCOMPARE(stored("Connection/PWD2"), pwd2);
    // The plain UTF-8 bytes of the second phrase must not appear anywhere in the file.
    QVERIFY(!readFile(rig.basePath("/Base/server.ini")).contains(pwd2.toUtf8()));

    client.disconnectFromServer();
    // After a restart, the new port and phrases must still serve.
    QVERIFY(rig.restart());
    TcpCanalClient again;
    QVERIFY(rig.connectTcp(again, newPort, login1, login2));
    QVERIFY(rig.stop());
}

// An upload is answered first, then pushed to the monitoring clients,
// stored, and served on a link that starts anew.
void TestConfigRun::uploadConfiguration()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    // The server starts with the fixture's file-only blocks, and the upload brings the full
    // fixture image.
    rig.configImage = FixtureImage().fileOnlyBlocks();
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    QVERIFY(rig.app.waitFor([&] { return identified(rig.panel); }, bound));
    const int identifications = rig.panel.log().count(3, 46152);

    const QByteArray image = FixtureImage().image();
    rig.send(configCanal, message(setPanelConfig, FixtureImage::configWith(image)));
    // Waits until the monitoring push is pending, then checks in that same snapshot that the reply
    // to the requester came before it.
    QVERIFY(rig.app.waitFor(
        [&] { return indexOf(rig.pending(), monitoringCanal, panelConfig) >= 0; }, bound));
    const QList<LocalCanalClient::Frame> arrived = rig.pending();
    const int replyAt = indexOf(arrived, configCanal, setPanelConfig);
    QVERIFY(replyAt >= 0);
    QVERIFY(replyAt < indexOf(arrived, monitoringCanal, panelConfig));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, setPanelConfig, reply));
    QCOMPARE(reply, message(setPanelConfig, true));
    // Timeout 0 suffices since the push, sent after the reply, has already arrived.
    QVERIFY(!rig.takeOther(configCanal, setPanelConfig, reply, 0));

    QByteArray push;
    QVERIFY(rig.take(monitoringCanal, panelConfig, push));
    QCOMPARE(imageOf(push), image);
    QVERIFY(rig.takeOther(monitoringCanal, panelConfig, push));
    QCOMPARE(imageOf(push), image);
    QCOMPARE(storedImage(rig), image);
    // The link restarts after an upload, so the panel must be identified one more time.
    QVERIFY(
        rig.app.waitFor([&] { return rig.panel.log().count(3, 46152) > identifications; }, bound));
    QVERIFY(rig.stop());
}

void TestConfigRun::uploadRefused_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("short image, local")
        << false
        << message(setPanelConfig, FixtureImage::configWith(FixtureImage().image().left(4000)));
    QTest::newRow("no image, tcp") << true << message(setPanelConfig);
    QTest::newRow("count beyond the bytes, tcp")
        << true << QByteArray::fromHex("060136000100001080") + QByteArray(64, '\x01');
}

// A configuration that does not arrive whole is refused with an empty
// reason, and nothing changes: file, link and monitoring clients.
void TestConfigRun::uploadRefused()
{
    QFETCH(bool, overTcp);
    QFETCH(QByteArray, request);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    QVERIFY(rig.app.waitFor([&] { return identified(rig.panel); }, bound));
    const QByteArray stored = readFile(rig.basePath(Paths::configPP));
    const int identifications = rig.panel.log().count(3, 46152);

    rig.send(configCanal, request);
    QByteArray reply;
    QVERIFY(rig.take(configCanal, setPanelConfig, reply));
    // Refused with false and an empty reason string.
    QCOMPARE(reply, message(setPanelConfig, false, QString()));
    QVERIFY(!rig.take(monitoringCanal, panelConfig, reply, silence));
    QCOMPARE(readFile(rig.basePath(Paths::configPP)), stored);
    // The link is not restarted: the identification count stays where it was.
    QCOMPARE(rig.panel.log().count(3, 46152), identifications);
    QVERIFY(rig.stop());
}

// The reading reports its progress to every configuration client, and its
// result is stored and pushed to the monitoring clients.
void TestConfigRun::readConfigurationFromPanel()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    // Starts from file-only blocks, so the stored and pushed image can only equal the full fixture
    // if the reading replaced it.
    rig.configImage = FixtureImage().fileOnlyBlocks();
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    QVERIFY(startReading(rig));

    const QList<qint8> progress = progressOf(
        [&](QByteArray &push) { return rig.take(configCanal, readProgress, push, bound); });
    // The requester's list must end at 100.
    QVERIFY2(!progress.isEmpty() && progress.last() == 100, qPrintable(QTest::toString(progress)));
    // The leading 0 was already consumed by startReading, so the next value must be above 0.
    QVERIFY(progress.first() > 0);
    // Sorted with no equal neighbours means strictly rising, e.g. 12, 40, 100.
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QCOMPARE(std::adjacent_find(progress.begin(), progress.end()), progress.end());
    const QList<qint8> heard = progressOf(
        [&](QByteArray &push) { return rig.takeOther(configCanal, readProgress, push, bound); });
    // The other client hears everything, including the 0 taken from the requester: 0, 12, 40, 100
    // in that example.
    QCOMPARE(heard, QList<qint8>() << 0 << progress);

    const QByteArray image = FixtureImage().image();
    QByteArray push;
    QVERIFY(rig.take(monitoringCanal, panelConfig, push, bound));
    QCOMPARE(imageOf(push), image);
    QVERIFY(rig.takeOther(monitoringCanal, panelConfig, push, bound));
    QCOMPARE(imageOf(push), image);
    QCOMPARE(storedImage(rig), image);
    QVERIFY(!rig.panel.log().overlapSeen());
    QVERIFY(rig.stop());
}

// A cancel reaches every client as -2 and leaves the stored configuration
// as it was.
void TestConfigRun::readConfigurationCancelled()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    rig.configImage = FixtureImage().fileOnlyBlocks();
    // Slow enough that the reading is still going when the cancel comes.
    rig.panel.setReplyDelay(60);
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    const QByteArray stored = readFile(rig.basePath(Paths::configPP));
    QVERIFY(startReading(rig));
    // The cancel goes out right after the first push, while the slowed panel is still answering.
    rig.send(configCanal, message(readPanelConfig, false));

    const QList<qint8> progress = progressOf(
        [&](QByteArray &push) { return rig.take(configCanal, readProgress, push, bound); });
    QVERIFY2(!progress.isEmpty() && progress.last() == -2, qPrintable(QTest::toString(progress)));
    const QList<qint8> heard = progressOf(
        [&](QByteArray &push) { return rig.takeOther(configCanal, readProgress, push, bound); });
    QVERIFY(!heard.isEmpty() && heard.last() == -2);
    QByteArray push;
    // Nothing follows -2 within silence.
    QVERIFY(!rig.take(configCanal, readProgress, push, silence));
    QVERIFY(!rig.take(monitoringCanal, panelConfig, push, 0));
    QCOMPARE(readFile(rig.basePath(Paths::configPP)), stored);
    QVERIFY(rig.stop());
}

// Descriptions set on the configuration canal reach the monitoring clients.
void TestConfigRun::descriptionsPushed()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    const QStringList zones{QStringLiteral("Склад"), QStringLiteral("Вход")};
    const QStringList relays{QStringLiteral("Сирена")};
    const QStringList parts{QStringLiteral("Первый этаж")};
    const QStringList users{QStringLiteral("Иванов")};
    // Fewer names are sent than the server holds, to see how the rest is filled.
    rig.send(configCanal, message(setDescriptions, zones, relays, parts, users));
    QByteArray push;
    QVERIFY(rig.take(monitoringCanal, descriptions, push));

    rig.send(monitoringCanal, message(getDescriptions));
    QByteArray reply;
    QVERIFY(rig.take(monitoringCanal, descriptions, reply));
    // The answer to a request equals the earlier push byte for byte.
    QCOMPARE(reply, push);
    qint8 code = 0;
    QStringList gotZones, gotRelays, gotParts, gotUsers;
    QVERIFY(LocalCanalClient::readMessage(reply, code, gotZones, gotRelays, gotParts, gotUsers));
    // The lists come back padded to fixed sizes (512, 255, 64, 64); the third zone shows the
    // padding is empty strings.
    QCOMPARE(gotZones.size(), 512);
    QCOMPARE(gotRelays.size(), 255);
    QCOMPARE(gotParts.size(), 64);
    QCOMPARE(gotUsers.size(), 64);
    QCOMPARE(gotZones.mid(0, 3), QStringList({zones.at(0), zones.at(1), QString()}));
    QCOMPARE(gotRelays.first(), relays.first());
    QCOMPARE(gotParts.first(), parts.first());
    QCOMPARE(gotUsers.first(), users.first());
    QVERIFY(rig.stop());
}

// New history settings are broadcast, answered on request and kept in
// "/Base/configADC.bin" for the next start.
void TestConfigRun::historySettings()
{
    QFETCH(bool, overTcp);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    QVERIFY(rig.connectOther());
    // Key 512 and value 65535, the top of quint16, must come back unchanged.
    const QMap<quint16, quint16> thresholds{{5, 10}, {512, 65535}};
    const QMap<quint16, quint16> periods{{5, 60}};
    const QByteArray expected = message(adcConfig, thresholds, periods);
    rig.send(configCanal, message(setAdcConfig, thresholds, periods));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, adcConfig, reply));
    QCOMPARE(reply, expected);
    // A change is broadcast, so the second client gets the same bytes.
    QVERIFY(rig.takeOther(configCanal, adcConfig, reply));
    QCOMPARE(reply, expected);

    rig.send(configCanal, message(getAdcConfig));
    QVERIFY(rig.take(configCanal, adcConfig, reply));
    QCOMPARE(reply, expected);
    // A plain request is answered to the requester alone.
    QVERIFY(!rig.takeOther(configCanal, adcConfig, reply, silence));

    // The settings come back after a restart, so they were read from disk.
    QVERIFY(rig.restart());
    rig.send(configCanal, message(getAdcConfig));
    QVERIFY(rig.take(configCanal, adcConfig, reply));
    QCOMPARE(reply, expected);
    QVERIFY(rig.stop());
}

void TestConfigRun::quitOnlyOverLocalSocket_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("quits");
    // Only these exact bytes sent over the local socket stop the server; the other rows must leave
    // it serving.
    const QByteArray quit = QByteArray::fromHex("010001");
    QTest::newRow("local quit") << false << quit << true;
    QTest::newRow("local other argument") << false << QByteArray::fromHex("010002") << false;
    QTest::newRow("local first byte not 0") << false << QByteArray::fromHex("0101") << false;
    QTest::newRow("local short") << false << QByteArray::fromHex("01") << false;
    QTest::newRow("tcp quit") << true << quit << false;
}

void TestConfigRun::quitOnlyOverLocalSocket()
{
    QFETCH(bool, overTcp);
    QFETCH(QByteArray, request);
    QFETCH(bool, quits);
    ServerRig rig(overTcp);
    QVERIFY(rig.start());
    rig.send(configCanal, request);
    if (quits) {
        // Must exit with status 0 and leave no fault report; stderr is shown on failure.
        QVERIFY(rig.app.waitForExit(bound));
        QCOMPARE(rig.app.exitStatus(), 0);
        QVERIFY2(!rig.app.hasFaultReport(), qPrintable(rig.app.standardError()));
        return;
    }
    QByteArray reply;
    // An answered version request shows the server still serving after the request.
    rig.send(configCanal, QByteArray::fromHex("0a01"));
    QVERIFY(rig.take(configCanal, version, reply));
    QVERIFY(rig.app.isRunning());
    QVERIFY(rig.stop());
}

// A backup taken from one server and restored onto another gives the second
// the first one's settings: login and port, panel link, history settings and
// descriptions. The restart drops every client, who logs in anew.
void TestConfigRun::backupRestoredOntoAnotherServer()
{
    // The source uses the local socket, so setServer does not drop its requester before the backup
    // is taken.
    ServerRig source(false);
    QVERIFY(source.start());
    const quint16 port = FreePort::tcp();
    const QString pwd1 = QStringLiteral("первый пароль");
    const QString pwd2 = QStringLiteral("второй пароль");
    const QMap<quint16, quint16> thresholds{{3, 7}};
    const QMap<quint16, quint16> periods{{3, 30}};
    const QStringList zones{QStringLiteral("Склад")};
    source.send(configCanal, message(setAdcConfig, thresholds, periods));
    source.send(configCanal,
                message(setDescriptions, zones, QStringList(), QStringList(), QStringList()));
    source.send(configCanal, message(setServer, pwd1, pwd2, port));
    const QByteArray blob = takeBackup(source);
    QVERIFY(!blob.isEmpty());
    QVERIFY(source.stop());
    // Counted after the source stopped, so any later growth comes from the target's link alone.
    const int identifications = source.panel.log().count(3, 46152);

    // The target uses TCP, and the restore must drop both its TCP and its local client.
    ServerRig target(true);
    QVERIFY(target.start());
    QVERIFY(target.connectOther());
    target.send(configCanal, message(restore, blob));
    QVERIFY(target.tcp.waitForDisconnected(bound));
    QVERIFY(target.local.waitForDisconnected(bound));

    QByteArray reply;
    qint8 code = 0;
    // The rig reconnects with the source's port and phrases; logging in with them proves the login
    // settings were restored.
    target.port = port;
    target.passPhrase1 = pwd1;
    target.passPhrase2 = pwd2;
    QVERIFY(target.connectTcp(target.tcp));
    target.send(configCanal, message(getAdcConfig));
    QVERIFY(target.take(configCanal, adcConfig, reply));
    QCOMPARE(reply, message(adcConfig, thresholds, periods));
    target.send(monitoringCanal, message(getDescriptions));
    QVERIFY(target.take(monitoringCanal, descriptions, reply));
    QStringList gotZones;
    QVERIFY(LocalCanalClient::readMessage(reply, code, gotZones));
    QCOMPARE(gotZones.first(), zones.first());
    // The link now serves the source's panel.
    QVERIFY(target.app.waitFor([&] { return source.panel.log().count(3, 46152) > identifications; },
                               bound));
    QVERIFY(target.stop());
}

// A blob that does not arrive whole is not restored in part: the server
// serves on with its clients and its settings.
void TestConfigRun::backupRefusedWhenCutShort()
{
    ServerRig rig(true);
    QVERIFY(rig.start());
    const QByteArray blob = takeBackup(rig);
    QVERIFY(!blob.isEmpty());
    const QByteArray serverIni = readFile(rig.basePath("/Base/server.ini"));

    // The blob lacks its last byte; the version reply that follows shows the server still serving
    // on the same connection.
    rig.send(configCanal, message(restore, blob.left(blob.size() - 1)));
    rig.send(configCanal, QByteArray::fromHex("0a01"));
    QByteArray reply;
    QVERIFY(rig.take(configCanal, version, reply));
    QVERIFY(rig.tcp.isConnected());
    // server.ini is byte for byte as before: nothing was restored in part.
    QCOMPARE(readFile(rig.basePath("/Base/server.ini")), serverIni);
    // The journal names request 19, the restore code.
    QVERIFY(rig.app.logText("Critical.log").contains(QStringLiteral("Запрос 19 ")));
    QVERIFY(rig.stop());
}

QTEST_GUILESS_MAIN(TestConfigRun)
#include "tst_configrun.moc"
