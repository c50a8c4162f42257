// The configuration canal of the composition root, driven through its two
// canal links: replies and broadcasts byte for byte, requests of a wrong
// shape that must change nothing, and the commands that store settings.

#include "app/OrvikConfig.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/StopRequest.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeClock.h"
#include "tools/fixtures/FixtureImage.h"

#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Descriptors of the fake clients: two on the local link and one on TCP. Requests come only from
// localA or tcpA, so localB shows what reaches a client that asked nothing.
constexpr qintptr localA = 11;
constexpr qintptr localB = 12;
constexpr qintptr tcpA = 21;

// One message a link sent: which link, to which client, and its bytes. Equality compares all
// three, so whole lists can be compared with QCOMPARE.
struct Sent {
    bool local;
    qintptr socketDescriptor;
    QByteArray data;

    bool operator==(const Sent &other) const
    {
        return local == other.local && socketDescriptor == other.socketDescriptor &&
               data == other.data;
    }
};

using SentList = QVector<Sent>;

// QByteArray::fromHex skips the spaces between hex digits, so the rows can group the bytes by
// field.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Builds a message as the canal frames it: one unsigned code byte, then each field in
// QDataStream's Qt 5.13 form. For example, stream(5, false) gives 05 00.
template <typename... Fields> QByteArray stream(quint8 code, const Fields &...fields)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << code;
    ((out << fields), ...);
    return bytes;
}

// The expected list for a broadcast, in sorted() order: both local clients by descriptor, then the
// TCP one.
SentList toAll(const QByteArray &data)
{
    return {{true, localA, data}, {true, localB, data}, {false, tcpA, data}};
}

} // namespace

// Lets SentList serve as a data column of the test tables.
Q_DECLARE_METATYPE(Sent)

class TestConfigProtocol : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void replies_data();
    void replies();
    void malformedChangesNothing_data();
    void malformedChangesNothing();
    void quit_data();
    void quit();
    void setServer_data();
    void setServer();
    void setPort_data();
    void setPort();
    void uploadReplacesConfiguration();
    void uploadRefused_data();
    void uploadRefused();
    void descriptionsStored();
    void historySettingsRoundTrip();
    void progressRelay();

private:
    void send(bool local, const QByteArray &request);
    // What the links sent, the clients of one link in descriptor order.
    SentList sorted() const;

    std::unique_ptr<AppFixture> app;
    FakeClock clock;
    std::unique_ptr<OrvikConfig> config;
    SentList sent;
};

void TestConfigProtocol::initTestCase()
{
    // Registers qintptr under that name, the type the links' signals carry descriptors in.
    qRegisterMetaType<qintptr>("qintptr");
    // Version 3.2.0 packed as 0x030200; the version reply in replies_data carries it as the four
    // bytes 00030200.
    AppGlobals::setAppVersion(3 << 16 | 2 << 8 | 0);
}

void TestConfigProtocol::init()
{
    // A fresh fixture for each test. Base is made here and left empty, so malformedChangesNothing
    // can require that no file appears in it.
    app = std::make_unique<AppFixture>();
    QVERIFY(app->isValid());
    QVERIFY(QDir(app->path()).mkpath(QStringLiteral("Base")));
    sent.clear();
    config = std::make_unique<OrvikConfig>(clock);
    for (bool local : {true, false}) {
        // Every message either link sends is recorded with its link and descriptor, in the order
        // sent.
        ServerLink &link = local ? config->protocol.local.link : config->protocol.tcp.link;
        connect(&link, &ServerLink::sendData, this,
                [this, local](qintptr d, const QByteArray &data) {
                    sent.append({local, d, data});
                });
    }
    // Announces the three clients the way the links would on connect; broadcasts go to each of
    // them.
    emit config->protocol.local.link.newConnection(localA);
    emit config->protocol.local.link.newConnection(localB);
    emit config->protocol.tcp.link.newConnection(tcpA);
}

void TestConfigProtocol::cleanup()
{
    // Tears down in the reverse order of init: the root before the fixture.
    config.reset();
    app.reset();
}

void TestConfigProtocol::send(bool local, const QByteArray &request)
{
    // Requests are always sent as localA on the local link or tcpA on TCP.
    if (local)
        emit config->protocol.local.link.readyRead(localA, request);
    else
        emit config->protocol.tcp.link.readyRead(tcpA, request);
}

SentList TestConfigProtocol::sorted() const
{
    // Sorts a copy, so sent keeps the order of sending, which replies checks.
    SentList list = sent;
    // Local entries come first, then entries by descriptor. The sort is stable, so messages to one
    // client keep their order, as progressRelay needs.
    std::stable_sort(list.begin(), list.end(), [](const Sent &a, const Sent &b) {
        return a.local != b.local ? a.local : a.socketDescriptor < b.socketDescriptor;
    });
    return list;
}

void TestConfigProtocol::replies_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<SentList>("expected");

    // Version reply: code 0a, then 02, the packed version 00030200 and a 00 byte.
    const QByteArray version = hex("0a 02 00030200 00");
    // History reply: code 12, then two maps in QDataStream form, each a 4-byte count followed by
    // 2-byte key and value pairs; here the maps are 1 → 5 and 1 → 10.
    const QByteArray history = hex("12 00000001 0001 0005 00000001 0001 000a");
    // On either link, only the asker gets the version reply.
    QTest::newRow("version, local") << true << hex("0a01") << SentList{{true, localA, version}};
    QTest::newRow("version, tcp") << false << hex("0a01") << SentList{{false, tcpA, version}};
    // A version request with a byte other than 01 gets no reply.
    QTest::newRow("other version") << true << hex("0a00") << SentList{};
    // These codes draw no reply, among them 04, 09 and 12, which this canal sends itself.
    for (const char *code : {"00", "04", "09", "0d", "12", "17", "c8"})
        QTest::addRow("ignored code %s", code) << true << hex(code) << SentList{};
    // With no history settings stored, both maps go out empty, as two zero counts.
    QTest::newRow("history, empty")
        << false << hex("11") << SentList{{false, tcpA, hex("12 00000000 00000000")}};
    // Setting the history answers every client, not just the sender, with the reply form 12 of the
    // same maps.
    QTest::newRow("history set, to all")
        << false << hex("10 00000001 0001 0005 00000001 0001 000a") << toAll(history);
}

void TestConfigProtocol::replies()
{
    QFETCH(bool, local);
    QFETCH(QByteArray, request);
    QFETCH(SentList, expected);
    send(local, request);
    QCOMPARE(sorted(), expected);
    // Local clients are served before the TCP ones.
    if (expected.size() > 1)
        QVERIFY(sent.first().local && !sent.last().local);
}

void TestConfigProtocol::malformedChangesNothing_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QByteArray>("request");

    // Each row is a request of a wrong shape: too short, too long, a field out of range, or a
    // count the bytes cannot hold. None may reply, signal or write.
    QTest::newRow("empty") << true << QByteArray();
    // A lone 00 after the quit code is too short; quit_data shows which full forms stop.
    QTest::newRow("quit, short") << true << hex("0100");
    QTest::newRow("server, short") << true << stream(2, QStringLiteral("a"));
    QTest::newRow("server, no port")
        << false << stream(2, QStringLiteral("a"), QStringLiteral("b"));
    // Port 0 is refused the same way as a short request.
    QTest::newRow("server, port 0")
        << false << stream(2, QStringLiteral("a"), QStringLiteral("b"), quint16(0));
    // One byte past the port voids the whole request.
    QTest::newRow("server, trailing")
        << false << stream(2, QStringLiteral("a"), QStringLiteral("b"), quint16(7000), qint8(0));
    // Get port (03) takes no payload, so a trailing byte voids it.
    QTest::newRow("get port, trailing") << true << hex("0300");
    // A bare 05 is refused, while 05 00 turns the link off (see setPort).
    QTest::newRow("set port, no fields") << true << hex("05");
    // The UDP converter form, cut before its port and address.
    QTest::newRow("set port, no port")
        << true << stream(5, true, qint8(1), QStringLiteral("127.0.0.1"));
    // The serial form, cut after the baud rate, before parity, stop bits and address.
    QTest::newRow("set port serial, short")
        << true << stream(5, true, qint8(0), QStringLiteral("ttyX"), qint32(9600));
    // A list count of 0x7fffffff with no strings after it must be refused.
    QTest::newRow("descriptions, huge count") << true << hex("07 7fffffff");
    // Descriptions take four lists, so three is too few.
    QTest::newRow("descriptions, three lists")
        << true << stream(7, QStringList(), QStringList(), QStringList());
    QTest::newRow("read config, short") << true << hex("08");
    QTest::newRow("version, short") << true << hex("0a");
    QTest::newRow("version, trailing") << true << hex("0a0100");
    QTest::newRow("history, one map") << true << hex("10 00000001 0001 0005");
    // The first map claims two entries, both with key 1; the duplicate key voids the request
    // instead of letting one value win.
    QTest::newRow("history, duplicate key")
        << true << hex("10 00000002 0001 0005 0001 0006 00000000");
    // A map count of 0x7fffffff with only one pair after it.
    QTest::newRow("history, huge count") << true << hex("10 7fffffff 0001 0005");
    // Two empty maps followed by one stray byte.
    QTest::newRow("history, trailing") << true << hex("10 00000000 00000000 00");
    QTest::newRow("get history, trailing") << true << hex("1100");
}

void TestConfigProtocol::malformedChangesNothing()
{
    QFETCH(bool, local);
    QFETCH(QByteArray, request);
    // Spies on each effect a request could have, to show that every one stayed at zero.
    QSignalSpy logins(config.get(), &OrvikConfig::addLogin);
    int addresses = 0;
    connect(config.get(), &OrvikConfig::setAddress, this, [&addresses] { ++addresses; });
    QSignalSpy descriptions(config.get(), &OrvikConfig::signalNewDescriptions);
    // The Modbus state before the request, to be compared after it.
    const quint8 addressPP = config->modbus.addressPP;
    const QString host = config->modbus.host;

    send(local, request);
    // Runs queued work, so that a restart deferred past the delivery, as in setServer, would be
    // counted.
    QCoreApplication::processEvents();

    QVERIFY(sent.isEmpty());
    QCOMPARE(logins.count(), 0);
    QCOMPARE(addresses, 0);
    QCOMPARE(descriptions.count(), 0);
    QVERIFY(!StopRequest::requested());
    // No Port may appear in discoveryInfo; an accepted server request puts one there (see
    // setServer).
    QVERIFY(!config->discoveryInfo.contains("Port"));
    QCOMPARE(config->modbus.addressPP, addressPP);
    QCOMPARE(config->modbus.host, host);
    QVERIFY(!config->modbus.on);
    QVERIFY(config->historySettings == HistorySettings());
    // Base was made empty in init, so any file in it means something was stored.
    QCOMPARE(QDir(app->path("/Base")).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
}

void TestConfigProtocol::quit_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("stops");

    // Only 00 01 from a local client stops the server. The same bytes over TCP, a lone 01, or 00
    // 00 do nothing.
    QTest::newRow("local 0 1") << true << hex("010001") << true;
    QTest::newRow("tcp 0 1") << false << hex("010001") << false;
    QTest::newRow("local 1") << true << hex("0101") << false;
    QTest::newRow("local 0 0") << true << hex("010000") << false;
}

void TestConfigProtocol::quit()
{
    QFETCH(bool, local);
    QFETCH(QByteArray, request);
    QFETCH(bool, stops);
    send(local, request);
    QCOMPARE(StopRequest::requested(), stops);
    // A stop requested this way carries exit code 0.
    if (stops)
        QCOMPARE(StopRequest::exitCode(), 0);
    // Quit never draws a reply, whether or not it stops.
    QVERIFY(sent.isEmpty());
}

void TestConfigProtocol::setServer_data()
{
    QTest::addColumn<QString>("pwd1");
    QTest::addColumn<QString>("pwd2");
    QTest::addColumn<bool>("defaults");

    // A non-Latin first passphrase checks that it is stored and read back as UTF-8.
    QTest::newRow("both") << QStringLiteral("первая") << QStringLiteral("second") << false;
    // If either passphrase is empty, the default passphrases are put in force.
    QTest::newRow("first empty") << QString() << QStringLiteral("second") << true;
    QTest::newRow("second empty") << QStringLiteral("first") << QString() << true;
    QTest::newRow("both empty") << QString() << QString() << true;
}

void TestConfigProtocol::setServer()
{
    QFETCH(QString, pwd1);
    QFETCH(QString, pwd2);
    QFETCH(bool, defaults);
    QSignalSpy logins(config.get(), &OrvikConfig::addLogin);
    QList<std::pair<QHostAddress, ushort>> addresses;
    connect(config.get(), &OrvikConfig::setAddress, this,
            [&addresses](const QHostAddress &host, ushort port) {
                addresses.append({host, port});
            });

    // Sent over TCP: code 2, both passphrases, and port 47001.
    send(false, stream(2, pwd1, pwd2, quint16(47001)));

    QCOMPARE(logins.count(), 1);
    const QList<QVariant> login = logins.first();
    // The login is added under the name C2000PP, with the two passphrases after it.
    QCOMPARE(login.at(0).toString(), QStringLiteral("C2000PP"));
    // With defaults in force, the login carries the stored defaults, which are not empty and are
    // not the pair that was sent.
    if (defaults) {
        QVERIFY(config->serverSettings.defaultsInForce());
        QCOMPARE(login.at(1).toString(), config->serverSettings.passPhrase1());
        QCOMPARE(login.at(2).toString(), config->serverSettings.passPhrase2());
        QVERIFY(login.at(1).toString() != pwd1 || login.at(2).toString() != pwd2);
        QVERIFY(!login.at(1).toString().isEmpty() && !login.at(2).toString().isEmpty());
    } else {
        QCOMPARE(login.at(1).toString(), pwd1);
        QCOMPARE(login.at(2).toString(), pwd2);
    }
    // The restart waits until this delivery is over.
    QVERIFY(addresses.isEmpty());
    // The new address arrives later, within five seconds: any address on the port that was sent.
    QTRY_COMPARE_WITH_TIMEOUT(addresses.size(), 1, 5000);
    QCOMPARE(addresses.first().first, QHostAddress(QHostAddress::Any));
    QCOMPARE(addresses.first().second, ushort(47001));
    QCOMPARE(config->discoveryInfo.value("Port"), QVariant(47001));

    QSettings ini(app->path(Paths::serverIni), QSettings::IniFormat);
    // Each passphrase is stored in the INI file as Base64 of its qCompress'ed UTF-8. An empty one
    // is stored empty even when defaults are in force: in "first empty", PWD1 is empty and PWD2
    // holds "second".
    for (const auto &[key, pwd] : {std::pair{"Connection/PWD1", pwd1}, {"Connection/PWD2", pwd2}}) {
        const QByteArray stored = ini.value(QLatin1String(key)).toByteArray();
        QCOMPARE(stored.isEmpty(), pwd.isEmpty());
        if (!pwd.isEmpty())
            QCOMPARE(QString::fromUtf8(qUncompress(QByteArray::fromBase64(stored))), pwd);
    }
    QCOMPARE(ini.value(QStringLiteral("Connection/Port")).toInt(), 47001);
    // A server request gets no reply.
    QVERIFY(sent.isEmpty());
}

void TestConfigProtocol::setPort_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("on");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("addressPP");
    QTest::addColumn<QString>("portName");
    QTest::addColumn<int>("baud");

    const QString loopback = QStringLiteral("127.0.0.1");
    // The default host, which stays when a request does not set the network fields.
    const QString factory = QString::fromLatin1(Modbus::defaultHost);
    // Network forms carry on, type, host, port and address. The serial fields keep their defaults:
    // no port name and 9600 baud.
    QTest::newRow("udp converter") << stream(5, true, qint8(1), loopback, quint16(4001), qint8(7))
                                   << true << 1 << loopback << 4001 << 7 << QString() << 9600;
    QTest::newRow("modbus tcp") << stream(5, true, qint8(2), loopback, quint16(4002), qint8(9))
                                << true << 2 << loopback << 4002 << 9 << QString() << 9600;
    // An unknown type 7 takes only the address, 5. The link stays off at type 0, with the factory
    // host and port 40000.
    QTest::newRow("unknown type, address only")
        << stream(5, true, qint8(7), loopback, quint16(4003), qint8(5)) << false << 0 << factory
        << 40000 << 5 << QString() << 9600;
    // Serial form: on, type 0, port name, baud 19200, then parity 2, stop bits 2 and address 3.
    // Host and port keep their defaults.
    QTest::newRow("serial") << stream(5, true, qint8(0), QStringLiteral("zelvan-none"),
                                      qint32(19200), qint8(2), qint8(2), qint8(3))
                            << true << 0 << factory << 40000 << 3 << QStringLiteral("zelvan-none")
                            << 19200;
}

void TestConfigProtocol::setPort()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, on);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, addressPP);
    QFETCH(QString, portName);
    QFETCH(int, baud);

    send(true, request);

    const Modbus &modbus = config->modbus;
    QCOMPARE(modbus.on, on);
    QCOMPARE(int(modbus.type), type);
    QCOMPARE(modbus.host, host);
    QCOMPARE(int(modbus.port), port);
    QCOMPARE(int(modbus.addressPP), addressPP);
    QCOMPARE(modbus.portName, portName);
    QCOMPARE(int(modbus.baudRate), baud);
    // Each accepted setting is broadcast to all clients as code 4 with the whole port form,
    // including the list of serial ports.
    const QByteArray expected = stream(
        4, on, qint8(type), portName, qint32(baud), qint8(modbus.parity), qint8(modbus.stopBits),
        ConfigProtocol::serialPortList(), host, quint16(port), qint8(addressPP));
    QCOMPARE(sorted(), toAll(expected));

    // Off with or without the rest of the form.
    for (const QByteArray &off :
         {hex("0500"), stream(5, false, qint8(type), host, quint16(port), qint8(addressPP))}) {
        // Turned on first, so each off request has something to change.
        config->modbus.setOn(true);
        sent.clear();
        send(true, off);
        QVERIFY(!config->modbus.on);
        // Turning the link off is not broadcast, in either form.
        QVERIFY(sent.isEmpty());
    }
}

void TestConfigProtocol::uploadReplacesConfiguration()
{
    // Zone 0 gets a description first, to show that an upload keeps descriptions.
    send(true, stream(7, QStringList{QStringLiteral("Вход")}, QStringList(), QStringList(),
                      QStringList()));
    // A link that was on comes back on after the upload.
    send(true, stream(5, true, qint8(2), QStringLiteral("127.0.0.1"), quint16(9), qint8(1)));
    QVERIFY(config->modbus.on);
    sent.clear();
    // The push is recorded in the same list, so the order of reply and push can be checked.
    connect(config.get(), &OrvikConfig::signalNewConfigC2000PP, this, [this] {
        sent.append({true, 0, "pushed"});
    });
    // A full configuration image built by the fixture tool.
    const ConfigC2000PP upload = FixtureImage().config();

    send(false, stream(6, upload));

    // The sender alone gets 06 01 (accepted), and it comes before the new configuration is pushed.
    QCOMPARE(sent, (SentList{{false, tcpA, hex("0601")}, {true, 0, "pushed"}}));
    // A link that was on is still on after the upload.
    QVERIFY(config->modbus.on);
    QCOMPARE(config->c2000pp.config.image, upload.image);
    QCOMPARE(config->c2000pp.config.shList, upload.shList);
    QCOMPARE(config->c2000pp.config.shDescriptions.value(0), QStringLiteral("Вход"));
    ConfigC2000PP stored;
    QVERIFY(stored.load(app->path(Paths::configPP)));
    // The upload is also written to its file, and it loads back the same.
    QCOMPARE(stored.image, upload.image);
}

void TestConfigProtocol::uploadRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("blockFile");
    QTest::addColumn<bool>("withText");

    // An image one byte short, streamed whole.
    ConfigC2000PP shortImage = FixtureImage().config();
    shortImage.image.chop(1);
    // A good request with its last byte cut off.
    QByteArray truncated = stream(6, FixtureImage().config());
    truncated.chop(1);
    QTest::newRow("nothing") << hex("06") << false << false;
    QTest::newRow("short image") << stream(6, shortImage) << false << false;
    QTest::newRow("truncated") << truncated << false << false;
    QTest::newRow("trailing") << stream(6, FixtureImage().config(), qint8(0)) << false << false;
    // A directory at the configuration file's path makes saving fail; only this refusal carries
    // error text.
    QTest::newRow("file not writable") << stream(6, FixtureImage().config()) << true << true;
}

void TestConfigProtocol::uploadRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, blockFile);
    QFETCH(bool, withText);
    // mid(1) drops the leading slash, so the directory is made under the fixture's root.
    if (blockFile)
        QVERIFY(QDir(app->path()).mkpath(QLatin1String(Paths::configPP).mid(1)));
    QSignalSpy pushes(config.get(), &OrvikConfig::signalNewConfigC2000PP);

    send(true, request);

    // The refusal goes to the sender only: code 6, false and an error string, with nothing after
    // them.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().local, true);
    QCOMPARE(sent.first().socketDescriptor, localA);
    QDataStream in(sent.first().data);
    in.setVersion(QDataStream::Qt_5_13);
    qint8 code = 0;
    bool ok = true;
    QString error;
    in >> code >> ok >> error;
    QVERIFY(in.status() == QDataStream::Ok && in.atEnd());
    QCOMPARE(code, qint8(6));
    QVERIFY(!ok);
    QCOMPARE(error.isEmpty(), !withText);
    // The configuration in memory stays empty, nothing is pushed, and no file is written.
    QVERIFY(config->c2000pp.config.image.isEmpty());
    QCOMPARE(pushes.count(), 0);
    QVERIFY(!QFileInfo(app->path(Paths::configPP)).isFile());
}

void TestConfigProtocol::descriptionsStored()
{
    QSignalSpy pushes(config.get(), &OrvikConfig::signalNewDescriptions);
    // Four lists: zone, relay, an empty one, and user descriptions.
    send(true, stream(7, QStringList{QStringLiteral("Зона 1"), QStringLiteral("Зона 2")},
                      QStringList{QStringLiteral("Реле")}, QStringList(),
                      QStringList{QStringLiteral("Иванов")}));

    QCOMPARE(pushes.count(), 1);
    // Descriptions draw a push but no reply.
    QVERIFY(sent.isEmpty());
    const ConfigC2000PP &memory = config->c2000pp.config;
    // The zone list is padded to zoneCount, although only two names were sent.
    QCOMPARE(memory.shDescriptions.size(), ConfigC2000PP::zoneCount);
    QCOMPARE(memory.shDescriptions.value(1), QStringLiteral("Зона 2"));
    QCOMPARE(memory.rlDescriptions.value(0), QStringLiteral("Реле"));
    QCOMPARE(memory.userDescriptions.value(0), QStringLiteral("Иванов"));
    ConfigC2000PP stored;
    stored.loadDescriptions(app->path(Paths::descriptions));
    QCOMPARE(stored.shDescriptions, memory.shDescriptions);
    QCOMPARE(stored.userDescriptions, memory.userDescriptions);
}

void TestConfigProtocol::historySettingsRoundTrip()
{
    HistorySettings expected;
    // Keys and values reach 512 and 65535, the top of a two-byte field, and one period is zero.
    expected.thresholds = {{1, 5}, {512, 65535}};
    expected.periods = {{1, 10}, {3, 0}};
    // The bytes of the two maps, streamed after a dummy code that mid(1) then drops.
    const QByteArray maps = stream(0, expected.thresholds, expected.periods).mid(1);

    // Set over TCP. Every client gets the reply form 12 of the same maps, and the file holds the
    // record's byte form.
    send(false, QByteArray(1, '\x10') + maps);
    QCOMPARE(sorted(), toAll(QByteArray(1, '\x12') + maps));
    QVERIFY(config->historySettings == expected);
    QCOMPARE(app->read(Paths::configADC), expected.toBytes());

    sent.clear();
    // A get from localA answers only localA, with the stored maps.
    send(true, hex("11"));
    QCOMPARE(sent, (SentList{{true, localA, QByteArray(1, '\x12') + maps}}));
    HistorySettings reloaded;
    // Reading the file back through load gives the same settings.
    reloaded.load();
    QVERIFY(reloaded == expected);
}

void TestConfigProtocol::progressRelay()
{
    // localB leaves first, so progress reaches only the clients still connected.
    emit config->protocol.local.link.delConnection(localB);
    // Each progress value goes out as 09 plus one byte: -1 as ff, 42 as 2a.
    emit config->c2000pp.configReading(-1);
    emit config->c2000pp.configReading(42);
    QCOMPARE(sorted(), (SentList{{true, localA, hex("09ff")},
                                 {true, localA, hex("092a")},
                                 {false, tcpA, hex("09ff")},
                                 {false, tcpA, hex("092a")}}));
}

QTEST_GUILESS_MAIN(TestConfigProtocol)
#include "tst_configprotocol.moc"
