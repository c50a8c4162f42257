#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "panel/link/C2000PP.h"
#include "panel/link/C2000PPRegisters.h"
#include "panel/link/Modbus.h"
#include "panel/link/ModbusRtuFrame.h"
#include "tests/panel/link/StepWait.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FreePort.h"
#include "tests/support/PtyPair.h"

#include <QFile>
#include <QModbusReply>
#include <QModbusRtuSerialMaster>
#include <QModbusRtuSerialSlave>
#include <QModbusTcpClient>
#include <QModbusTcpServer>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProcess>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <sys/socket.h>

namespace {

// The panel protocol with its request operations and its reply bookkeeping
// in reach. Left unattached it is passive: with no link of its own it sends
// only what a test asks for.
class ProbeC2000PP : public C2000PP {
public:
    using C2000PP::C2000PP;
    using C2000PP::readCoils;
    using C2000PP::readHolding;
    using C2000PP::writeClock;
    using C2000PP::writeCoil;
    using C2000PP::writeHolding;

    // Set while a request is out; the tests send one request and wait for this to clear.
    bool waiting() const { return awaitingReply; }
    // Replies taken as answers (a result or an exception); failures do not count.
    quint16 answers() const { return rxMinute; }
};

// Anything that is not a C2000PP.
class Impostor : public QObject {
    Q_OBJECT
signals:
    // Has the same signature as C2000PP::sendReadRequest, so it can be handed to attachC2000PP and
    // connected to the transport by hand.
    void sendReadRequest(QModbusDataUnit modbusDataUnit);
};

// Answers from its register map, except for the responses a test puts in
// `crafted`, by the request's start address.
template <typename Server> class CraftingServer : public Server {
public:
    // Coils and holding registers cover every address from 0 to 65535, and the unit is 1 until a
    // test changes it. The two identity registers hold 36 and 200, which a test may overwrite
    // before the probe reads them.
    CraftingServer()
    {
        QModbusDataUnitMap map;
        map.insert(QModbusDataUnit::Coils, {QModbusDataUnit::Coils, 0, 65535});
        map.insert(QModbusDataUnit::HoldingRegisters,
                   {QModbusDataUnit::HoldingRegisters, 0, 65535});
        this->setMap(map);
        this->setServerAddress(1);
        this->setData(QModbusDataUnit::HoldingRegisters, C2000PPRegisters::identity, 36);
        this->setData(QModbusDataUnit::HoldingRegisters, C2000PPRegisters::identity + 1, 200);
    }

    // A public entry into the same processing, so the UDP peer's requests are logged and crafted
    // responses apply to them too.
    QModbusResponse answer(const QModbusPdu &request) { return processRequest(request); }

    QList<QModbusRequest> requests;
    QHash<quint16, QModbusResponse> crafted;

protected:
    QModbusResponse processRequest(const QModbusPdu &request) override
    {
        // Every request is logged before the crafted check, crafted ones included.
        requests << QModbusRequest(request);
        quint16 address = 0;
        // For every function these tests send, the first 16-bit value of the request data is the
        // start address.
        request.decodeData(&address);
        if (crafted.contains(address))
            return crafted.value(address);
        return Server::processRequest(request);
    }
};

// Stray replies show up as warnings of the panel protocol only.
QStringList panelWarnings;
QtMessageHandler previousHandler = nullptr;

// Collects the panel protocol's warnings for cleanup's check and still passes every message on.
void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text.startsWith(QLatin1String("[C2000PP]")))
        panelWarnings << text;
    previousHandler(type, context, text);
}

// The first byte is the function code and the rest is the data: "0302 0024" with its spaces
// removed gives function 3 with a byte count of 2 and one value, 0x0024.
QModbusResponse responseFromHex(const QByteArray &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    return QModbusResponse(QModbusPdu::FunctionCode(quint8(bytes.at(0))), bytes.mid(1));
}

// Lists the keys stored under the Port group, which shows which keys a setter wrote.
QStringList portKeys(const QString &path)
{
    QSettings file(path, QSettings::IniFormat);
    file.beginGroup(QStringLiteral("Port"));
    return file.childKeys();
}

// Returns an empty array when the file cannot be opened, so a file still absent compares equal
// before and after.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_Modbus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void defaultsWithoutFile();
    void settingsLoaded();
    void settersWriteChangedKeysOnly();
    void reloadWhileOnReconnects();
    void clientKinds_data();
    void clientKinds();
    void anotherKindDropsClient();

    void errorsReportedOnceAndRestarted();
    void errorWhileOffOnlyClearsRestart();
    void offThenOnReconnectsTcp();

    void attachWiresOnce();
    void addressChangeKeepsClient();
    void repliesMatchRequests_data();
    void repliesMatchRequests();
    void serialAddressZeroFails();
    void replyOutlivesItsC2000PP();
    void interFrameDelayByVersion_data();
    void interFrameDelayByVersion();

private:
    QString portIni() const { return dir->path() + Paths::portIni; }
    void openLink(const QString &kind);
    bool linkUp() const;
    void startTcpServer(quint16 port, int unit);
    void startSerialPeer();
    void bindUdpPeer(quint16 port);
    void connectProbe();

    std::unique_ptr<QTemporaryDir> dir;
    // Both the probe and the transport are built on this clock.
    FakeClock clock;
    std::unique_ptr<ProbeC2000PP> probe;
    std::unique_ptr<Modbus> modbus;
    std::unique_ptr<CraftingServer<QModbusTcpServer>> tcpServer;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<CraftingServer<QModbusRtuSerialSlave>> serialSlave;
    std::unique_ptr<QUdpSocket> udpPeer;
};

// QSignalSpy needs these types registered to hold the state and error arguments that tests read
// back with value<>().
void tst_Modbus::initTestCase()
{
    qRegisterMetaType<QModbusDevice::State>();
    qRegisterMetaType<QModbusDevice::Error>();
    previousHandler = qInstallMessageHandler(recordingHandler);
}

void tst_Modbus::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    panelWarnings.clear();
    probe = std::make_unique<ProbeC2000PP>(clock);
    modbus = std::make_unique<Modbus>(clock);
}

void tst_Modbus::cleanup()
{
    // The transport goes first, so its client closes before the peers are torn down.
    modbus.reset();
    probe.reset();
    // The server frees a connection's buffer only when it sees the client go.
    if (tcpServer) {
        QTRY_VERIFY_WITH_TIMEOUT(tcpServer->findChildren<QTcpSocket *>().isEmpty(), 3000);
    }
    udpPeer.reset();
    serialSlave.reset();
    pty.reset();
    tcpServer.reset();
    dir.reset();
    // Any [C2000PP] warning fails the test, stray replies included.
    QVERIFY2(panelWarnings.isEmpty(), qPrintable(panelWarnings.join('\n')));
}

// Requests reach the transport without the state wiring of attachC2000PP, so
// the probe does not start an identification of its own.
void tst_Modbus::connectProbe()
{
    connect(probe.get(), &C2000PP::sendReadRequest, modbus.get(), &Modbus::sendReadRequest);
    connect(probe.get(), &C2000PP::sendWriteRequest, modbus.get(), &Modbus::sendWriteRequest);
}

void tst_Modbus::startSerialPeer()
{
    // The test is skipped when socat is absent. The slave listens on one side of the pty pair at
    // 9600 baud with 8 data bits, no parity and one stop bit, which setSerial matches on the other
    // side.
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("socat is not installed");
    pty = std::make_unique<PtyPair>(dir->path());
    QVERIFY(pty->start());
    serialSlave = std::make_unique<CraftingServer<QModbusRtuSerialSlave>>();
    serialSlave->setConnectionParameter(QModbusDevice::SerialPortNameParameter, pty->panelSide);
    serialSlave->setConnectionParameter(QModbusDevice::SerialBaudRateParameter, 9600);
    serialSlave->setConnectionParameter(QModbusDevice::SerialDataBitsParameter, 8);
    serialSlave->setConnectionParameter(QModbusDevice::SerialParityParameter,
                                        QSerialPort::NoParity);
    serialSlave->setConnectionParameter(QModbusDevice::SerialStopBitsParameter, 1);
    QVERIFY2(serialSlave->connectDevice(), qPrintable(serialSlave->errorString()));
}

// The converter on 127.0.0.2 at the client's own port number; the client
// binds that port on every address, so reuse is allowed on its socket.
void tst_Modbus::bindUdpPeer(quint16 port)
{
    auto *socket = modbus->client()->findChild<QUdpSocket *>();
    QVERIFY(socket);
    const int one = 1;
    QCOMPARE(
        setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    udpPeer = std::make_unique<QUdpSocket>();
    QVERIFY(udpPeer->bind(QHostAddress(QStringLiteral("127.0.0.2")), port,
                          QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    connect(udpPeer.get(), &QUdpSocket::readyRead, this, [this, port] {
        while (udpPeer->hasPendingDatagrams()) {
            // The first five bytes of a datagram are the converter's header; the rest is an RTU
            // frame of unit, function, data and a two-byte CRC.
            const QByteArray frame = udpPeer->receiveDatagram().data().mid(5);
            // The request data is the frame without unit, function and CRC, so an eight-byte read
            // frame leaves four bytes of start address and count.
            const QModbusRequest request(QModbusPdu::FunctionCode(quint8(frame.at(1))),
                                         frame.mid(2, frame.size() - 4));
            // The TCP server answers from its map, crafted responses included, and the reply is
            // framed again for the unit that asked.
            const QByteArray answer =
                ModbusRtuFrame::frame(quint8(frame.at(0)), tcpServer->answer(request));
            // The same fixed header goes back, with its second byte set to the length of the
            // framed answer.
            const QByteArray header = QByteArray::fromHex("1000000110");
            QByteArray datagram = header + answer;
            datagram[1] = char(answer.size());
            // The answer goes back to the client's own port on localhost.
            udpPeer->writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), port);
        }
    });
}

// The server answers as the given unit on 127.0.0.1.
void tst_Modbus::startTcpServer(quint16 port, int unit)
{
    tcpServer = std::make_unique<CraftingServer<QModbusTcpServer>>();
    tcpServer->setServerAddress(unit);
    tcpServer->setConnectionParameter(QModbusDevice::NetworkAddressParameter, "127.0.0.1");
    tcpServer->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    QVERIFY2(tcpServer->connectDevice(), qPrintable(tcpServer->errorString()));
}

// Also false after any failed check, so callers simply return.
bool tst_Modbus::linkUp() const
{
    return !QTest::currentTestFailed() && modbus->client() &&
           modbus->client()->state() == QModbusDevice::ConnectedState;
}

// A link of the given kind to a peer at unit 1, switched on and connected.
// The UDP and serial peers answer from the TCP server's register model.
void tst_Modbus::openLink(const QString &kind)
{
    modbus->setAddressPP(1);
    if (kind == QLatin1String("tcp")) {
        const quint16 port = FreePort::tcp();
        startTcpServer(port, 1);
        modbus->setTcp(QStringLiteral("127.0.0.1"), port);
    } else if (kind == QLatin1String("udp")) {
        // The UDP and serial peers use a TCP server that is never connected, only for its register
        // map and crafted responses.
        tcpServer = std::make_unique<CraftingServer<QModbusTcpServer>>();
        modbus->setC2000Ethernet(QStringLiteral("127.0.0.2"), FreePort::udp());
    } else {
        tcpServer = std::make_unique<CraftingServer<QModbusTcpServer>>();
        startSerialPeer();
        // startSerialPeer may skip or fail without creating a slave, in which case there is
        // nothing to connect to.
        if (!serialSlave || QTest::currentTestFailed())
            return;
        modbus->setSerial(pty->hostSide, 9600, 0, 1);
    }
    modbus->setOn(true);
    QTRY_COMPARE_WITH_TIMEOUT(modbus->client()->state(), QModbusDevice::ConnectedState, 5000);
    // A response the master drops is retried: keep the time-outs short.
    if (kind != QLatin1String("tcp"))
        modbus->client()->setTimeout(200);
    // The peer needs the client's UDP socket, which is looked up here once the connection is up.
    if (kind == QLatin1String("udp"))
        bindUdpPeer(modbus->port);
}

// Without a file the link is off and serial at 9600 baud, no parity and one stop bit, with address
// 0, port 40000 and the default host. The serial client exists but stays unconnected, and no file
// is written.
void tst_Modbus::defaultsWithoutFile()
{
    modbus->loadSettings();
    QCOMPARE(modbus->on, false);
    QCOMPARE(modbus->type, quint8(Modbus::Serial));
    QCOMPARE(modbus->portName, QString());
    QCOMPARE(modbus->baudRate, 9600u);
    QCOMPARE(modbus->parity, quint8(0));
    QCOMPARE(modbus->stopBits, quint8(1));
    QCOMPARE(modbus->host, QString::fromLatin1(Modbus::defaultHost));
    QCOMPARE(modbus->port, quint16(40000));
    QCOMPARE(modbus->addressPP, quint8(0));
    QVERIFY(qobject_cast<QModbusRtuSerialMaster *>(modbus->client()));
    QCOMPARE(modbus->client()->state(), QModbusDevice::UnconnectedState);
    QVERIFY(!QFile::exists(portIni()));
}

void tst_Modbus::settingsLoaded()
{
    {
        QSettings file(portIni(), QSettings::IniFormat);
        file.setValue("Port/On", false);
        file.setValue("Port/Type", 2);
        file.setValue("Port/Name", "/dev/ttyUSB3");
        file.setValue("Port/BaudRate", 19200);
        file.setValue("Port/Parity", 2);
        file.setValue("Port/StopBits", 2);
        file.setValue("Port/Host", "127.0.0.9");
        file.setValue("Port/IPort", 1502);
        file.setValue("Port/AddressPP", 17);
    }
    // Loading must not rewrite the file, so its bytes are compared afterwards; Type 2 loads as a
    // TCP link.
    const QByteArray before = fileBytes(portIni());
    modbus->loadSettings();
    QCOMPARE(modbus->on, false);
    QCOMPARE(modbus->type, quint8(Modbus::Tcp));
    QCOMPARE(modbus->portName, QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(modbus->baudRate, 19200u);
    QCOMPARE(modbus->parity, quint8(2));
    QCOMPARE(modbus->stopBits, quint8(2));
    QCOMPARE(modbus->host, QStringLiteral("127.0.0.9"));
    QCOMPARE(modbus->port, quint16(1502));
    QCOMPARE(modbus->addressPP, quint8(17));
    QCOMPARE(fileBytes(portIni()), before);
}

void tst_Modbus::settersWriteChangedKeysOnly()
{
    // Port 40000 is the default, so only Type and Host are written.
    modbus->setTcp(QStringLiteral("127.0.0.1"), 40000);
    QCOMPARE(portKeys(portIni()), (QStringList{"Host", "Type"}));
    QSettings file(portIni(), QSettings::IniFormat);
    QCOMPARE(file.value("Port/Type").toInt(), 2);
    QCOMPARE(file.value("Port/Host").toString(), QStringLiteral("127.0.0.1"));

    const QByteArray before = fileBytes(portIni());
    const QPointer<QModbusClient> first = modbus->client();
    // Calling again with the same values leaves the file untouched, yet the client is rebuilt and
    // the first one destroyed.
    modbus->setTcp(QStringLiteral("127.0.0.1"), 40000);
    QCOMPARE(fileBytes(portIni()), before);
    QVERIFY(first.isNull());
    QVERIFY(qobject_cast<QModbusTcpClient *>(modbus->client()));
    // The link is already off, so nothing is written.
    modbus->setOn(false);
    QCOMPARE(fileBytes(portIni()), before);

    const QPointer<QModbusClient> second = modbus->client();
    // A new unit address keeps the same client.
    modbus->setAddressPP(9);
    QCOMPARE(second.data(), modbus->client());
    // Among the keys, Type goes back to serial, AddressPP comes from the address change, and Host
    // stays from the earlier call; the other serial values equal the defaults and are not written.
    modbus->setSerial(QString(), 9600, 0, 1);
    QCOMPARE(portKeys(portIni()), (QStringList{"AddressPP", "Host", "Type"}));
    file.sync();
    QCOMPARE(file.value("Port/AddressPP").toInt(), 9);
    QCOMPARE(file.value("Port/Type").toInt(), 0);
}

// A reload first takes the running link down without touching the file,
// then brings it up again from the file.
void tst_Modbus::reloadWhileOnReconnects()
{
    openLink(QStringLiteral("tcp"));
    if (!linkUp())
        return;
    const QByteArray before = fileBytes(portIni());
    QSignalSpy states(modbus->client(), &QModbusDevice::stateChanged);
    modbus->loadSettings();
    // A reload begins by closing the running client.
    QCOMPARE(states.first().first().value<QModbusDevice::State>(), QModbusDevice::ClosingState);
    QCOMPARE(fileBytes(portIni()), before);
    QCOMPARE(modbus->on, true);
    QTRY_COMPARE_WITH_TIMEOUT(modbus->client()->state(), QModbusDevice::ConnectedState, 5000);
}

// Type 0 builds the serial master, 1 the C2000-Ethernet UDP master, 2 the TCP client and 3 no
// client at all; a timeout of -1 means the time-out is not checked.
void tst_Modbus::clientKinds_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<int>("timeout");

    QTest::newRow("serial") << 0 << QByteArray("QModbusRtuSerialMaster") << 1000;
    QTest::newRow("udp") << 1 << QByteArray("ModbusRtuC2000EthernetMaster") << 1000;
    QTest::newRow("tcp") << 2 << QByteArray("QModbusTcpClient") << -1;
    QTest::newRow("unknown kind") << 3 << QByteArray() << -1;
}

void tst_Modbus::clientKinds()
{
    QFETCH(int, type);
    QFETCH(QByteArray, className);
    QFETCH(int, timeout);
    {
        QSettings file(portIni(), QSettings::IniFormat);
        file.setValue("Port/Type", type);
        file.setValue("Port/Name", dir->path() + "/ttyNone");
        file.setValue("Port/BaudRate", 19200);
        file.setValue("Port/Parity", 3);
        file.setValue("Port/StopBits", 2);
        file.setValue("Port/Host", "127.0.0.3");
        file.setValue("Port/IPort", 1502);
    }
    modbus->loadSettings();
    QModbusClient *client = modbus->client();
    // An unknown kind has no client, and switching on does not create one.
    if (className.isEmpty()) {
        QCOMPARE(client, nullptr);
        modbus->setOn(true);
        QCOMPARE(modbus->client(), nullptr);
        return;
    }
    QVERIFY(client);
    QCOMPARE(QByteArray(client->metaObject()->className()), className);
    QCOMPARE(client->state(), QModbusDevice::UnconnectedState);
    if (timeout > 0)
        QCOMPARE(client->timeout(), timeout);
    if (type == Modbus::Serial) {
        QCOMPARE(client->connectionParameter(QModbusDevice::SerialPortNameParameter).toString(),
                 dir->path() + "/ttyNone");
        QCOMPARE(client->connectionParameter(QModbusDevice::SerialBaudRateParameter).toInt(),
                 19200);
        QCOMPARE(client->connectionParameter(QModbusDevice::SerialDataBitsParameter).toInt(), 8);
        QCOMPARE(client->connectionParameter(QModbusDevice::SerialParityParameter).toInt(), 3);
        QCOMPARE(client->connectionParameter(QModbusDevice::SerialStopBitsParameter).toInt(), 2);
        // A serial master starts with an inter-frame delay of 35000 before any version is known.
        QCOMPARE(qobject_cast<QModbusRtuSerialMaster *>(client)->interFrameDelay(), 35000);
    } else {
        QCOMPARE(client->connectionParameter(QModbusDevice::NetworkAddressParameter).toString(),
                 QStringLiteral("127.0.0.3"));
        QCOMPARE(client->connectionParameter(QModbusDevice::NetworkPortParameter).toInt(), 1502);
    }
    // Every kind retries three times.
    QCOMPARE(client->numberOfRetries(), 3);
}

// Switching on must not bring back the client of the kind before.
void tst_Modbus::anotherKindDropsClient()
{
    modbus->setTcp(QStringLiteral("127.0.0.1"), FreePort::tcp());
    const QPointer<QModbusClient> old = modbus->client();
    // An unknown type 7 with On set is written straight into the settings.
    modbus->settings.setValue("Port/Type", 7);
    modbus->settings.setValue("Port/On", true);
    modbus->loadSettings();
    QVERIFY(old.isNull());
    QCOMPARE(modbus->client(), nullptr);
    QCOMPARE(modbus->on, true);
}

// One report per distinct code, one restart a second after a burst of
// errors, and the same code reported again once the link was up.
void tst_Modbus::errorsReportedOnceAndRestarted()
{
    // Nothing listens on this port, so every connection attempt fails.
    const quint16 port = FreePort::tcp();
    modbus->setTcp(QStringLiteral("127.0.0.1"), port);
    connectProbe();
    QSignalSpy reported(modbus.get(), &Modbus::extErrorOccurred);
    QList<qint64> attempts;
    // Counting ends with the test, before cleanup closes the client.
    QObject counting;
    connect(modbus->client(), &QModbusDevice::stateChanged, &counting,
            [&](QModbusDevice::State state) {
                if (state == QModbusDevice::ConnectingState)
                    attempts << clock.monotonicMs();
            });
    modbus->setOn(true);
    // The first failure is reported once as a connection error, and its text is kept in
    // lastErrorText.
    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), 1, 3000);
    QCOMPARE(reported.first().at(0).value<QModbusDevice::Error>(), QModbusDevice::ConnectionError);
    QCOMPARE(modbus->lastErrorText, reported.first().at(1).toString());
    QVERIFY(!modbus->lastErrorText.isEmpty());
    // More errors of the same code before the restart, spread so that a
    // restart of their own would show as an early attempt.
    for (int i = 0; i < 2; ++i) {
        clock.advance(300);
        probe->readHolding(C2000PPRegisters::unreadCount, 1);
    }

    // stepUntil moves the fake clock on until there are three attempts: the switch-on and two
    // restarts, each at least 900 ms after the one before, with still only one report for the
    // repeated code.
    QVERIFY(stepUntil(
        clock, [&] { return attempts.size() >= 3; }, 5000));
    QCOMPARE(attempts.size(), 3);
    QCOMPARE(reported.size(), 1);
    for (int i = 1; i < attempts.size(); ++i) {
        QVERIFY2(attempts[i] - attempts[i - 1] >= 900,
                 qPrintable(QString::number(attempts[i] - attempts[i - 1])));
    }

    // With a server on the port, the restart connects and clears the error text; dropping the
    // server then reports the same code again.
    startTcpServer(port, 1);
    stepUntil(
        clock, [&] { return modbus->client()->state() == QModbusDevice::ConnectedState; }, 3000);
    QCOMPARE(modbus->client()->state(), QModbusDevice::ConnectedState);
    QCOMPARE(modbus->lastErrorText, QString());
    tcpServer->disconnectDevice();
    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), 2, 3000);
    QCOMPARE(reported.last().at(0).value<QModbusDevice::Error>(), QModbusDevice::ConnectionError);
}

void tst_Modbus::errorWhileOffOnlyClearsRestart()
{
    modbus->setTcp(QStringLiteral("127.0.0.1"), FreePort::tcp());
    connectProbe();
    int attempts = 0;
    QObject counting;
    connect(modbus->client(), &QModbusDevice::stateChanged, &counting,
            [&attempts](QModbusDevice::State state) {
                attempts += state == QModbusDevice::ConnectingState;
            });
    QSignalSpy reported(modbus.get(), &Modbus::extErrorOccurred);
    // With the link off, the request fails at once with the client's not-connected text, and the
    // failure is reported.
    probe->readHolding(C2000PPRegisters::unreadCount, 1);
    QCOMPARE(reported.size(), 1);
    QCOMPARE(modbus->lastErrorText, QStringLiteral("Device not connected."));
    // Even 1500 ms later, no connection is attempted while the link is off.
    clock.advance(1500);
    QCoreApplication::processEvents();
    QCOMPARE(attempts, 0);

    // The restart is no longer pending: the next error schedules one again.
    modbus->setOn(true);
    stepUntil(
        clock, [&] { return attempts >= 2; }, 3000);
    // Switching on gives the first attempt, its failure schedules a restart, and that restart is
    // the second attempt.
    QCOMPARE(attempts, 2);
}

// The request leaves the TCP client with unsent data, so the disconnect is
// still closing when the link is switched on again.
void tst_Modbus::offThenOnReconnectsTcp()
{
    openLink(QStringLiteral("tcp"));
    if (!linkUp())
        return;
    connectProbe();
    probe->readHolding(C2000PPRegisters::unreadCount, 1);
    modbus->reconnect();
    QCOMPARE(modbus->client()->state(), QModbusDevice::ClosingState);
    QTRY_COMPARE_WITH_TIMEOUT(modbus->client()->state(), QModbusDevice::ConnectedState, 3000);
    QSettings file(portIni(), QSettings::IniFormat);
    // The reconnect leaves On stored as true.
    QCOMPARE(file.value("Port/On").toBool(), true);
}

void tst_Modbus::attachWiresOnce()
{
    Impostor impostor;
    // A null pointer and a non-C2000PP are ignored, and attaching the probe a second time adds no
    // second set of connections.
    modbus->attachC2000PP(nullptr);
    modbus->attachC2000PP(&impostor);
    modbus->attachC2000PP(probe.get());
    modbus->attachC2000PP(probe.get());
    // The impostor's request is connected by hand, bypassing attachC2000PP.
    connect(&impostor, &Impostor::sendReadRequest, modbus.get(), &Modbus::sendReadRequest);

    const quint16 port = FreePort::tcp();
    startTcpServer(port, 1);
    // A device of another type: the identification is asked again at once,
    // over and over. Connections made twice would send each request twice,
    // and the second answer would show as a stray reply of the protocol.
    tcpServer->setData(QModbusDataUnit::HoldingRegisters, C2000PPRegisters::identity, 35);
    modbus->setAddressPP(1);
    modbus->setTcp(QStringLiteral("127.0.0.1"), port);
    modbus->setOn(true);
    // Once attached, the probe follows the client's state.
    QTRY_COMPARE_WITH_TIMEOUT(probe->deviceState, QModbusDevice::ConnectedState, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(tcpServer->requests.size() > 2, 3000);
    const int before = tcpServer->requests.size();
    emit impostor.sendReadRequest(
        QModbusDataUnit(QModbusDataUnit::HoldingRegisters, C2000PPRegisters::unreadCount, 1));
    // The probe's next identifications left after it, on the same connection.
    QTRY_VERIFY_WITH_TIMEOUT(tcpServer->requests.size() >= before + 2, 3000);
    // Every request the server logged is an identity read, so the impostor's unread-count read
    // never reached it.
    for (const QModbusRequest &request : qAsConst(tcpServer->requests)) {
        quint16 address = 0;
        request.decodeData(&address);
        QCOMPARE(address, C2000PPRegisters::identity);
    }

    // A disconnect must reach the probe exactly once, carrying the transport's error text.
    QSignalSpy texts(probe.get(), &C2000PP::satisticsModbusEroor);
    tcpServer->disconnectDevice();
    QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 1, 3000);
    QCOMPARE(texts.first().first().toString(), modbus->lastErrorText);
    QTRY_VERIFY_WITH_TIMEOUT(probe->deviceState != QModbusDevice::ConnectedState, 3000);
}

void tst_Modbus::addressChangeKeepsClient()
{
    const quint16 port = FreePort::tcp();
    startTcpServer(port, 7);
    modbus->setTcp(QStringLiteral("127.0.0.1"), port);
    modbus->setOn(true);
    QTRY_COMPARE_WITH_TIMEOUT(modbus->client()->state(), QModbusDevice::ConnectedState, 3000);
    const QPointer<QModbusClient> client = modbus->client();
    QSignalSpy states(client.data(), &QModbusDevice::stateChanged);

    // The server answers only as unit 7; changing the address on the connected link gets the next
    // read answered, with no state change and the same client.
    modbus->setAddressPP(7);
    connectProbe();
    probe->readHolding(C2000PPRegisters::unreadCount, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!probe->waiting(), 3000);
    QCOMPARE(probe->answers(), quint16(1));
    QCOMPARE(modbus->client(), client.data());
    QVERIFY(states.isEmpty());
}

void tst_Modbus::repliesMatchRequests_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("crafted");
    QTest::addColumn<bool>("answered");

    struct Case {
        const char *name;
        const char *operation;
        int address;
        int value;
        const char *crafted;
        bool answered;
    };
    // Crafted hex is a function code followed by data. For one register, byte count 4 (two values)
    // is refused, while 0300, no values for two, is taken; an odd count, or function 4 answering
    // function 3, is refused. For three coils one byte suffices, so two bytes are refused. Write
    // echoes must repeat address 0x9C41 (40001) and value 0x0018 (24). The clock echo at 0xB455
    // (46165) must not carry quantity 2, and exception 8302 counts as an answer.
    const Case cases[] = {
        {"read", "readHolding", 46162, 1, "", true},
        {"read, two values for one", "readHolding", 46162, 1, "0304 0001 0002", false},
        {"read, one value for two", "readHolding", 46152, 2, "0302 0024", true},
        {"read, no value for two", "readHolding", 46152, 2, "0300", true},
        {"read, odd byte count", "readHolding", 46152, 2, "0303 002400", false},
        {"read, other function", "readHolding", 46162, 1, "0402 0001", false},
        {"coils", "readCoils", 10001, 3, "", true},
        {"coils, two bytes for three", "readCoils", 10001, 3, "0102 0500", false},
        {"coils, no byte for three", "readCoils", 10001, 3, "0100", true},
        {"write", "writeHolding", 40001, 24, "", true},
        {"write, other address", "writeHolding", 40001, 24, "06 9c42 0018", false},
        {"write, other value", "writeHolding", 40001, 24, "06 9c41 0019", false},
        {"coil on", "writeCoil", 10001, 0xFFFF, "", true},
        {"coil on, echo off", "writeCoil", 10001, 0xFFFF, "05 2711 0000", false},
        {"clock", "writeClock", 46165, 0, "", true},
        {"clock, other quantity", "writeClock", 46165, 0, "10 b455 0002", false},
        {"exception", "readHolding", 46162, 1, "8302", true},
    };
    // Every case runs over TCP, UDP and serial, 17 cases for each.
    for (const char *kind : {"tcp", "udp", "serial"}) {
        for (const Case &c : cases) {
            QTest::addRow("%s: %s", kind, c.name)
                << QString::fromLatin1(kind) << QString::fromLatin1(c.operation) << c.address
                << c.value << QByteArray(c.crafted).replace(' ', "") << c.answered;
        }
    }
}

// The panel protocol takes a reply as an answer only when it answers the
// request: its function, at most the values asked for (even none, which Qt's
// own decoders refuse), the echo of a write; anything else reaches it as a
// failure.
void tst_Modbus::repliesMatchRequests()
{
    QFETCH(QString, kind);
    QFETCH(QString, operation);
    QFETCH(int, address);
    QFETCH(int, value);
    QFETCH(QByteArray, crafted);
    QFETCH(bool, answered);

    openLink(kind);
    if (!linkUp())
        return;
    // The TCP server's map serves the TCP and UDP links and the serial slave answers for itself,
    // so a crafted response goes into both.
    if (!crafted.isEmpty()) {
        const QModbusResponse response = responseFromHex(crafted);
        tcpServer->crafted.insert(quint16(address), response);
        if (serialSlave)
            serialSlave->crafted.insert(quint16(address), response);
    }
    connectProbe();
    const auto a = quint16(address);
    const auto v = quint16(value);
    if (operation == QLatin1String("readHolding"))
        probe->readHolding(a, v);
    else if (operation == QLatin1String("readCoils"))
        probe->readCoils(a, v);
    else if (operation == QLatin1String("writeHolding"))
        probe->writeHolding(a, v);
    else if (operation == QLatin1String("writeCoil"))
        probe->writeCoil(a, v);
    else
        probe->writeClock();
    // The request is out and the probe is waiting for it.
    QVERIFY(probe->waiting());
    stepUntil(
        clock, [&] { return !probe->waiting(); }, 3000);
    QVERIFY(!probe->waiting());
    // The answer count grows by one only when the reply was taken as an answer.
    QCOMPARE(probe->answers(), quint16(answered ? 1 : 0));
    // No reply object may be left behind on the client.
    QTRY_VERIFY_WITH_TIMEOUT(modbus->client()->findChildren<QModbusReply *>().isEmpty(), 3000);
}

// Qt's serial master takes unit 0 for a broadcast and finishes the reply
// without data; the panel protocol must see a failure, not an answer.
void tst_Modbus::serialAddressZeroFails()
{
    startSerialPeer();
    if (!serialSlave || QTest::currentTestFailed())
        return;
    modbus->setSerial(pty->hostSide, 9600, 0, 1);
    // The transport must log this critical message when unit 0 is used on a serial line; the test
    // fails if the message does not appear.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("адрес 0 на последовательной линии"));
    modbus->setOn(true);
    QTRY_COMPARE_WITH_TIMEOUT(modbus->client()->state(), QModbusDevice::ConnectedState, 3000);
    connectProbe();

    probe->readHolding(C2000PPRegisters::unreadCount, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!probe->waiting(), 3000);
    // The panel carries a broadcast out without answering it, so whether the
    // slave has seen the request yet is a matter of timing, not of the rule.
    QCOMPARE(probe->answers(), quint16(0));

    // With unit 1, the same read is answered.
    modbus->setAddressPP(1);
    probe->readHolding(C2000PPRegisters::unreadCount, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!probe->waiting(), 3000);
    QCOMPARE(probe->answers(), quint16(1));
}

void tst_Modbus::replyOutlivesItsC2000PP()
{
    openLink(QStringLiteral("tcp"));
    if (!linkUp())
        return;
    connectProbe();
    probe->readHolding(C2000PPRegisters::unreadCount, 1);
    QCOMPARE(modbus->client()->findChildren<QModbusReply *>().size(), 1);
    // The probe is destroyed with its read still pending; the reply must still finish and be
    // removed from the client.
    probe.reset();
    QTRY_VERIFY_WITH_TIMEOUT(modbus->client()->findChildren<QModbusReply *>().isEmpty(), 3000);
}

void tst_Modbus::interFrameDelayByVersion_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("delay");

    // -1 gives Qt's minimum: 3.5 characters of 11 bits at 9600 baud, in whole ms.
    QTest::newRow("not identified") << 0 << 35000;
    QTest::newRow("200") << 200 << 35000;
    QTest::newRow("199") << 199 << 5000;
    QTest::newRow("201") << 201 << 5000;
}

void tst_Modbus::interFrameDelayByVersion()
{
    QFETCH(int, version);
    QFETCH(int, delay);

    modbus->setSerial(dir->path() + "/ttyNone", 9600, 0, 1);
    modbus->attachC2000PP(probe.get());
    auto *serial = qobject_cast<QModbusRtuSerialMaster *>(modbus->client());
    QVERIFY(serial);
    // The delay is 35000 before any version is announced.
    QCOMPARE(serial->interFrameDelay(), 35000);
    // From the other side first, so that every row shows a change.
    emit probe->versionChanged(delay == 35000 ? 150 : 200);
    // Version 150 gives 5000 and 200 gives 35000, so the row's own version must change the delay
    // again.
    QCOMPARE(serial->interFrameDelay(), delay == 35000 ? 5000 : 35000);
    emit probe->versionChanged(ushort(version));
    QCOMPARE(serial->interFrameDelay(), delay);
}

QTEST_GUILESS_MAIN(tst_Modbus)
#include "tst_modbus.moc"
