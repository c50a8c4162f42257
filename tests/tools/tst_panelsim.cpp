// The panel simulator: each transport answers a real client, the register
// map behaves as the panel's (identification, configuration pages, event
// log with acknowledgement, commands, one-zone readings, clock), faults
// come out as asked, overlapping requests are caught, and the command-line
// tool obeys its control channel.
#include "panel/model/ConfigC2000PP.h"
#include "tools/fixtures/FixtureImage.h"
#include "tools/panelsim/PanelSimulator.h"
#include "tools/panelsim/RtuFrame.h"

#include <QModbusRtuSerialMaster>
#include <QModbusTcpClient>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <functional>

namespace {

// The bound in milliseconds on every wait in these tests: a reply, a connection, the datagrams a
// step expects and each line looked for in the tool's output.
constexpr int waitMs = 5000;

// Zone → expected state register.
using ZoneRegisters = QMap<int, int>;

// The outcome of one request. The error stays UnknownError when no reply object was made,
// exceptionCode stays 0 unless a one-byte exception reply came, and values holds whatever result
// the client parsed.
struct ReadResult {
    QModbusDevice::Error error = QModbusDevice::UnknownError;
    int exceptionCode = 0;
    QVector<quint16> values;
};

// One request through a Qt client, waited for with a bound.
ReadResult finish(QModbusReply *reply)
{
    ReadResult result;
    if (!reply)
        return result;
    // A reply already finished would never emit finished again, so the spy is set up only for one
    // still pending.
    if (!reply->isFinished()) {
        QSignalSpy done(reply, &QModbusReply::finished);
        done.wait(waitMs);
    }
    // A reply still unfinished after the bound counts as TimeoutError, and it is then not waited
    // for any longer.
    result.error = reply->isFinished() ? reply->error() : QModbusDevice::TimeoutError;
    // An exception reply carries its code as the only data byte. (Its
    // function code is kept with bit 7 set, out of the enum's range, so
    // it is not asked for.)
    const QByteArray raw = reply->rawResult().data();
    if (result.error == QModbusDevice::ProtocolError && raw.size() == 1)
        result.exceptionCode = quint8(raw[0]);
    result.values = reply->result().values();
    // The reply is released here, so a caller keeps only the copied result and never the reply
    // itself.
    reply->deleteLater();
    return result;
}

ReadResult readHolding(QModbusClient &client, int address, int count, int unit)
{
    return finish(client.sendReadRequest(
        QModbusDataUnit(QModbusDataUnit::HoldingRegisters, address, quint16(count)), unit));
}

ReadResult writeOne(QModbusClient &client, QModbusDataUnit::RegisterType table, int address,
                    quint16 value, int unit)
{
    return finish(
        client.sendWriteRequest(QModbusDataUnit(table, address, QVector<quint16>{value}), unit));
}

// connectDevice only starts the connection, so the state is polled until it is ConnectedState or
// the bound passes.
bool connectClient(QModbusClient &client)
{
    if (!client.connectDevice())
        return false;
    return QTest::qWaitFor([&] { return client.state() == QModbusDevice::ConnectedState; }, waitMs);
}

void connectTcp(QModbusTcpClient &client, quint16 port)
{
    client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, "127.0.0.1");
    client.setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    // One-second timeouts with no retries make an unanswered request, such as the one for another
    // unit, fail after a single attempt rather than stall the test.
    client.setTimeout(1000);
    client.setNumberOfRetries(0);
    QVERIFY(connectClient(client));
}

// The function byte, then two big-endian 16-bit fields. For function 3 they are the start address
// and the count, so pdu(0x03, 46162, 1) asks for one register at 46162.
QByteArray pdu(quint8 function, quint16 address, quint16 value)
{
    QByteArray bytes;
    bytes.append(char(function));
    bytes.append(char(address >> 8)).append(char(address & 0xFF));
    bytes.append(char(value >> 8)).append(char(value & 0xFF));
    return bytes;
}

// The host side of the serial-to-UDP converter, written out by hand.
class ConverterPeer {
public:
    // Port 0 lets the system pick any free local port, and the simulator's replies come back to
    // that port.
    explicit ConverterPeer(quint16 simPort) : simPort(simPort)
    {
        socket.bind(QHostAddress::LocalHost, 0);
    }

    void send(const QByteArray &datagram)
    {
        socket.writeDatagram(datagram, QHostAddress::LocalHost, simPort);
    }

    // Bytes 0 and 4 of the header carry 0x10, byte 1 the RTU frame's length and bytes 2 and 3 the
    // sequence, big-endian; replyPdu checks the same five-byte header. The sequence is raised
    // before it is used, so a fresh peer's first request carries 1.
    QByteArray request(quint8 unit, const QByteArray &requestPdu)
    {
        const QByteArray frame = RtuFrame::wrap(unit, requestPdu);
        ++sequence;
        QByteArray datagram;
        datagram.append(char(0x10)).append(char(frame.size()));
        datagram.append(char(sequence >> 8)).append(char(sequence & 0xFF));
        datagram.append(char(0x10)).append(frame);
        send(datagram);
        return datagram;
    }

    // Datagrams until `expected` have come and the panel says it has dealt
    // with everything (or the wait bound passed), with whatever else it sent
    // by then: a datagram on this machine is queued here when it is sent.
    QList<QByteArray> collect(int expected, const std::function<bool()> &settled)
    {
        QList<QByteArray> received;
        // The caller checks what came.
        (void)QTest::qWaitFor(
            [&] {
                drain(received);
                // The settled check keeps a wait for zero datagrams from ending at once: it also
                // waits until the simulator has dealt with the request.
                return received.size() >= expected && settled();
            },
            waitMs);
        // One more drain takes in what came after the last poll, or after the bound ran out.
        drain(received);
        return received;
    }

    QByteArray waitOne()
    {
        // An empty result tells the caller nothing came.
        (void)QTest::qWaitFor([&] { return socket.hasPendingDatagrams(); }, waitMs);
        return socket.hasPendingDatagrams() ? socket.receiveDatagram().data() : QByteArray();
    }

    quint16 sequence = 0;

private:
    void drain(QList<QByteArray> &received)
    {
        while (socket.hasPendingDatagrams())
            received << socket.receiveDatagram().data();
    }

    QUdpSocket socket;
    quint16 simPort;
};

// The reply PDU inside a converter datagram; empty when the framing is bad.
QByteArray replyPdu(const QByteArray &datagram)
{
    quint8 unit = 0;
    QByteArray body;
    // The header takes five bytes and byte 1 must equal the length of all that follows it. A
    // datagram of five bytes or fewer holds no frame, and a failed CRC or unit check in unwrap
    // also gives an empty result.
    if (datagram.size() <= 5 || quint8(datagram[1]) != datagram.size() - 5 ||
        !RtuFrame::unwrap(datagram.mid(5), unit, body))
        return QByteArray();
    return body;
}

QString panelsimPath()
{
    // The tool is looked for next to this binary's directory, in the build tree.
    return QCoreApplication::applicationDirPath() + "/../tools/panelsim/zelvan-panelsim";
}

// Reads standard output lines of the tool until one starts with `prefix`.
QString waitLine(QProcess &process, const QString &prefix)
{
    QElapsedTimer timer;
    timer.start();
    // Lines that do not match are read and dropped, so a later call can never find them: callers
    // must look for lines in the order the tool prints them.
    while (timer.elapsed() < waitMs) {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        // Blocks up to 100 ms for more output, so the loop does not spin; the outer timer bounds
        // the whole search, and an empty string means the prefix never came.
        process.waitForReadyRead(100);
    }
    return QString();
}

} // namespace

class TestPanelSim : public QObject {
    Q_OBJECT
private slots:
    void tcpAnswersIdentification();
    void serialAnswersIdentification();
    void udpFramingAsTheConverter();
    void configurationPagesGiveTheImageBack();
    void eventLogPushReadAcknowledge();
    void commandsChangeStatesAndLogEvents_data();
    void commandsChangeStatesAndLogEvents();
    void eventRecordLayout_data();
    void eventRecordLayout();
    void oneZoneReadingsAfterDelay_data();
    void oneZoneReadingsAfterDelay();
    void clockWrites_data();
    void clockWrites();
    void faultsComeOutAsPlanned_data();
    void faultsComeOutAsPlanned();
    void droppedConnectionReachesTcpClient();
    void overlappingRequestsAreCaught_data();
    void overlappingRequestsAreCaught();
    void wireTimeDelaysReplies();
    void commandLineToolObeysStdin();
};

void TestPanelSim::tcpAnswersIdentification()
{
    PanelSimulator sim;
    sim.model().setFirmware(199);
    QVERIFY(sim.listenTcp());
    QVERIFY(sim.tcpPort() != 0);
    QModbusTcpClient client;
    connectTcp(client, sim.tcpPort());

    // The second value echoes the firmware set above (199); the first comes from the model
    // whatever the firmware.
    const ReadResult identity = readHolding(client, 46152, 2, sim.unit());
    QCOMPARE(identity.error, QModbusDevice::NoError);
    QCOMPARE(identity.values, QVector<quint16>({36, 199}));
    const ReadResult counts = readHolding(client, 46144, 7, sim.unit());
    QCOMPARE(counts.values, QVector<quint16>({255, 512, 64, 0, 0, 0, 32}));
    // A request for another unit is not this panel's: no answer at all.
    QCOMPARE(readHolding(client, 46152, 2, sim.unit() + 1).error, QModbusDevice::TimeoutError);
    // The request is still logged, with OtherUnit as its outcome.
    QCOMPARE(sim.log().entries().last().outcome, RequestLog::Outcome::OtherUnit);
}

void TestPanelSim::serialAnswersIdentification()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // socat links two pseudo-terminals at these paths: the simulator opens one end and the Qt
    // serial client the other.
    const QString simEnd = dir.filePath("panel");
    const QString hostEnd = dir.filePath("host");
    QProcess socat;
    socat.start("socat",
                {"-d", "-d", "pty,raw,echo=0,link=" + simEnd, "pty,raw,echo=0,link=" + hostEnd});
    if (!socat.waitForStarted(waitMs))
        QSKIP("socat is not available");
    // socat makes the links only after it has started, so their existence is polled.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(simEnd) && QFile::exists(hostEnd), waitMs);

    PanelSimulator sim;
    sim.setUnit(7);
    sim.model().setFirmware(133);
    QVERIFY2(sim.openSerial(simEnd), qPrintable(sim.errorString()));
    QModbusRtuSerialMaster client;
    client.setConnectionParameter(QModbusDevice::SerialPortNameParameter, hostEnd);
    client.setConnectionParameter(QModbusDevice::SerialParityParameter, QSerialPort::NoParity);
    client.setConnectionParameter(QModbusDevice::SerialBaudRateParameter, QSerialPort::Baud9600);
    client.setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
    client.setConnectionParameter(QModbusDevice::SerialStopBitsParameter, QSerialPort::OneStop);
    client.setTimeout(1000);
    client.setNumberOfRetries(0);
    QVERIFY(connectClient(client));

    const ReadResult identity = readHolding(client, 46152, 2, 7);
    QCOMPARE(identity.error, QModbusDevice::NoError);
    QCOMPARE(identity.values, QVector<quint16>({36, 133}));
    // A coil write and a state read on the same line, one after the other.
    QCOMPARE(writeOne(client, QModbusDataUnit::Coils, 10002, 1, 7).error, QModbusDevice::NoError);
    QVERIFY(sim.model().relay(3));
    sim.model().setZoneRegister(3, 0x2D18);
    // Zone N's state register is at 39999 + N, so a three-register read from 40000 returns zones 1
    // to 3, with zone 3 last.
    QCOMPARE(readHolding(client, 40000, 3, 7).values, QVector<quint16>({0, 0, 0x2D18}));
    // Together these show the two requests crossed the line cleanly: no frame was rejected, and no
    // request came while another was in flight.
    QCOMPARE(sim.rejectedFrames(), 0);
    QVERIFY(!sim.log().overlapSeen());

    client.disconnectDevice();
    sim.close();
    socat.terminate();
    QVERIFY(socat.waitForFinished(waitMs));
}

void TestPanelSim::udpFramingAsTheConverter()
{
    PanelSimulator sim;
    sim.setUnit(3);
    QVERIFY(sim.listenUdp());
    ConverterPeer peer(sim.udpPort());

    // The first request of a fresh host client, byte for byte.
    peer.send(QByteArray::fromHex("10080001100303b4480002620f"));
    const QByteArray reply = peer.waitOne();
    // The reply's first five bytes are its header, with the request's sequence number echoed in
    // bytes 2 and 3.
    QCOMPARE(reply.left(5).toHex(), QByteArray("1009000110"));
    QCOMPARE(replyPdu(reply).toHex(), QByteArray("0304002400c9"));

    // A bad CRC, a wrong marker and a wrong length never reach the panel.
    peer.send(QByteArray::fromHex("10080002100303b4480002620e"));
    peer.send(QByteArray::fromHex("11080003100303b4480002620f"));
    peer.send(QByteArray::fromHex("10090004100303b4480002620f"));
    // No reply should come, so collect waits for the rejection count to reach 3 rather than for
    // any datagram.
    QVERIFY(peer.collect(0, [&] { return sim.rejectedFrames() == 3; }).isEmpty());
    QCOMPARE(sim.rejectedFrames(), 3);

    // The converter's own flag byte in replies is settable.
    sim.setUdpReplyByte4(0x20);
    peer.request(3, pdu(0x03, 46162, 1));
    // Byte 4 of the reply header carries the flag just set.
    QCOMPARE(quint8(peer.waitOne().at(4)), quint8(0x20));
}

void TestPanelSim::configurationPagesGiveTheImageBack()
{
    PanelSimulator sim;
    QVERIFY(sim.listenTcp());
    QModbusTcpClient client;
    connectTcp(client, sim.tcpPort());
    const FixtureImage fixture;

    ConfigC2000PP config;
    // The pages read fill in everything beyond the fixture's file-only blocks; the result must
    // equal the fixture's whole image.
    config.image = fixture.fileOnlyBlocks();
    // Input registers are read in pages of 64 from 0 up to registerCount.
    for (int page = 0; page < ConfigC2000PP::registerCount; page += 64) {
        const ReadResult read = finish(client.sendReadRequest(
            QModbusDataUnit(QModbusDataUnit::InputRegisters, page, 64), sim.unit()));
        QCOMPARE(read.error, QModbusDevice::NoError);
        config.setRegisters(page, read.values);
    }
    QCOMPARE(config.image, fixture.image());
    QCOMPARE(sim.model().inputRegisters(), fixture.inputRegisters());
    // Past the image there is nothing to read.
    const ReadResult beyond = finish(client.sendReadRequest(
        QModbusDataUnit(QModbusDataUnit::InputRegisters, 2600, 64), sim.unit()));
    // Exception 2 is the Modbus illegal-data-address exception.
    QCOMPARE(beyond.exceptionCode, 2);
}

void TestPanelSim::eventLogPushReadAcknowledge()
{
    PanelSimulator sim;
    QVERIFY(sim.listenTcp());
    QModbusTcpClient client;
    connectTcp(client, sim.tcpPort());
    QSignalSpy acknowledged(&sim.model(), &PanelModel::eventAcknowledged);

    // Starting at 0xFFFF lets the second push show that event numbers wrap.
    sim.model().setNextEventNumber(0xFFFF);
    PanelEvent first;
    first.code = 24;
    first.zone = 5;
    first.user = 7;
    first.part = 2;
    first.time = QDateTime(QDate(2025, 6, 15), QTime(13, 30, 45));
    first.timeFlags = 1;
    QCOMPARE(sim.model().pushEvent(first), 0xFFFF);
    PanelEvent second;
    second.code = 37;
    second.zone = 12;
    QCOMPARE(sim.model().pushEvent(second), 0); // numbers wrap

    // Two events are unread.
    QCOMPARE(readHolding(client, 46162, 1, sim.unit()).values, QVector<quint16>({2}));
    const QVector<quint16> record = readHolding(client, 46264, 16, sim.unit()).values;
    // Number and code come first, then tagged fields. A header has the tag in its high byte and
    // the field's length in bytes in its low byte: 0x0102 is tag 1 with one register (user 7) and
    // 0x0302 tag 3 (zone 5). 0x0B06 is tag 11 with three registers of time: hour, minute, second,
    // day, month, two-digit year, with the hour byte 0x8D, 13 with its top bit set, on this event
    // with timeFlags 1.
    QCOMPARE(record, QVector<quint16>({0xFFFF, 24, 0x0102, 7, 0x0202, 2, 0x0302, 5, 0x0B06, 0x8D1E,
                                       0x2D0F, 0x0619, 0, 0, 0, 0}));

    // Only the number of the event in front removes it.
    QCOMPARE(writeOne(client, QModbusDataUnit::HoldingRegisters, 46163, 0, sim.unit()).error,
             QModbusDevice::NoError);
    // Writing 0 while 0xFFFF is in front changes nothing. Event 0 exists, but it is not in front.
    QCOMPARE(readHolding(client, 46162, 1, sim.unit()).values, QVector<quint16>({2}));
    writeOne(client, QModbusDataUnit::HoldingRegisters, 46163, 0xFFFF, sim.unit());
    // Acknowledging 0xFFFF removes it, and event 0 (code 37) moves to the front, as the next read
    // shows.
    QCOMPARE(readHolding(client, 46162, 1, sim.unit()).values, QVector<quint16>({1}));
    QCOMPARE(readHolding(client, 46264, 2, sim.unit()).values, QVector<quint16>({0, 37}));
    writeOne(client, QModbusDataUnit::HoldingRegisters, 46163, 0, sim.unit());
    QCOMPARE(readHolding(client, 46162, 1, sim.unit()).values, QVector<quint16>({0}));
    // With nothing unread, the record reads as zeros.
    QCOMPARE(readHolding(client, 46264, 4, sim.unit()).values, QVector<quint16>(4, 0));
    QCOMPARE(acknowledged.count(), 2);
    QCOMPARE(sim.model().acknowledgedCount(), 2);
}

void TestPanelSim::commandsChangeStatesAndLogEvents_data()
{
    QTest::addColumn<int>("table");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("exception");
    // Zone → register after the command; events as "code zone part" or
    // "code relay r state".
    QTest::addColumn<ZoneRegisters>("zoneRegisters");
    QTest::addColumn<QStringList>("events");

    const int holding = QModbusDataUnit::HoldingRegisters;
    // The command value goes into the high byte of the zone's register: 24 = 0x18 gives 0x1800 for
    // zone 5, at 40004 = 39999 + 5.
    QTest::newRow("zone arm") << holding << 40004 << 24 << 0 << ZoneRegisters{{5, 0x1800}}
                              << QStringList{"24 zone 5 part 2"};
    QTest::newRow("zone input off")
        << holding << 40000 << 112 << 0 << ZoneRegisters{{1, 0x7000}, {2, 0}}
        << QStringList{"112 zone 1 part 1"};
    // Partition 2 holds zones 4, 5 and 6 in the fixture.
    QTest::newRow("partition disarm")
        << holding << 44097 << 109 << 0
        << ZoneRegisters{{4, 0x6D00}, {5, 0x6D00}, {6, 0x6D00}, {7, 0}}
        << QStringList{"109 zone 4 part 2", "109 zone 5 part 2", "109 zone 6 part 2"};
    // Coil 10254 is relay 255, and the event logged for it carries relay and state fields rather
    // than zone and partition.
    QTest::newRow("relay on") << int(QModbusDataUnit::Coils) << 10254 << 1 << 0 << ZoneRegisters()
                              << QStringList{"128 relay 255 state 1"};
    // An unknown code is refused with exception 3, and the zone's register stays 0.
    QTest::newRow("unknown command code")
        << holding << 40004 << 25 << 3 << ZoneRegisters{{5, 0}} << QStringList();
    // 40512 would be zone 513, past the zones the panel has, so exception 2 is expected.
    QTest::newRow("zone beyond the count")
        << holding << 40512 << 24 << 2 << ZoneRegisters() << QStringList();
}

void TestPanelSim::commandsChangeStatesAndLogEvents()
{
    QFETCH(int, table);
    QFETCH(int, address);
    QFETCH(int, value);
    QFETCH(int, exception);
    QFETCH(ZoneRegisters, zoneRegisters);
    QFETCH(QStringList, events);

    PanelSimulator sim;
    QVERIFY(sim.listenTcp());
    QModbusTcpClient client;
    connectTcp(client, sim.tcpPort());

    const ReadResult written =
        writeOne(client, QModbusDataUnit::RegisterType(table), address, quint16(value), sim.unit());
    // A write that succeeds has exceptionCode 0, since finish fills the code only from a one-byte
    // exception reply.
    QCOMPARE(written.exceptionCode, exception);
    for (auto it = zoneRegisters.cbegin(); it != zoneRegisters.cend(); ++it)
        QCOMPARE(readHolding(client, 39999 + it.key(), 1, sim.unit()).values,
                 QVector<quint16>({quint16(it.value())}));
    if (table == QModbusDataUnit::Coils && exception == 0)
        QVERIFY(sim.model().relay(quint8(address - 9999)));

    QStringList logged;
    // Reads the event in front and then acknowledges it by its own number, so the next one comes
    // forward; after all of them, nothing is unread.
    for (int i = 0; i < events.size(); ++i) {
        const QVector<quint16> record = readHolding(client, 46264, 16, sim.unit()).values;
        QMap<int, int> tags;
        // Walks the tagged fields from register 2. Each step is length/2 + 1 registers, header
        // included, and the walk stops at a zero header or the record's end. In the record checked
        // above, the headers sit at 2, 4, 6 and 8; 0x0B06 at 8 steps to 12, which holds 0. Only
        // each field's first register is kept.
        for (int h = 2; h + 1 < record.size() && record[h] != 0; h += (record[h] & 0xFF) / 2 + 1)
            tags.insert(record[h] >> 8, record[h + 1]);
        // Tag 5 marks a relay event, shown with tag 7 as its state; any other event shows tag 3 as
        // its zone and tag 2 as its partition.
        logged << (tags.contains(5) ? QStringLiteral("%1 relay %2 state %3")
                                          .arg(record[1])
                                          .arg(tags[5])
                                          .arg(tags[7])
                                    : QStringLiteral("%1 zone %2 part %3")
                                          .arg(record[1])
                                          .arg(tags[3])
                                          .arg(tags[2]));
        // Tag 11 is the time field's tag, 0x0B in the 0x0B06 header.
        QVERIFY(tags.contains(11)); // every logged event carries its time
        writeOne(client, QModbusDataUnit::HoldingRegisters, 46163, record[0], sim.unit());
    }
    QCOMPARE(logged, events);
    QCOMPARE(sim.model().unread(), 0);
}

void TestPanelSim::eventRecordLayout_data()
{
    QTest::addColumn<int>("firmware");
    QTest::addColumn<bool>("relayEvent");
    QTest::addColumn<QVector<quint16>>("timeRegisters");

    // 15 June 2025, 13:05:30.
    QTest::newRow("old firmware, relay event: shifted, no hour")
        << 132 << true << QVector<quint16>({0x051E, 0x0F06, 0x1900});
    QTest::newRow("old firmware, zone event")
        << 132 << false << QVector<quint16>({0x0D05, 0x1E0F, 0x0619});
    QTest::newRow("newer firmware, relay event")
        << 133 << true << QVector<quint16>({0x0D05, 0x1E0F, 0x0619});
}

void TestPanelSim::eventRecordLayout()
{
    QFETCH(int, firmware);
    QFETCH(bool, relayEvent);
    QFETCH(QVector<quint16>, timeRegisters);

    PanelModel model;
    model.setFirmware(quint16(firmware));
    PanelEvent event;
    event.code = 128;
    event.time = QDateTime(QDate(2025, 6, 15), QTime(13, 5, 30));
    if (relayEvent) {
        event.relay = 3;
        event.relayState = 1;
    } else {
        event.zone = 4;
    }
    model.pushEvent(event);
    const QVector<quint16> record = model.read(QModbusDataUnit::HoldingRegisters, 46264, 16).values;
    // The time field is found by its header and not at a fixed offset, because the fields before
    // it differ between zone and relay events.
    const int time = record.indexOf(0x0B06);
    QVERIFY(time > 0);
    // 13:05:30 on 15 June 2025 reads 0x0D05, 0x1E0F, 0x0619. The old relay layout has no hour, so
    // each byte moves one place forward and the last low byte is 0.
    QCOMPARE(record.mid(time + 1, 3), timeRegisters);
    if (relayEvent)
        QCOMPARE(record.mid(2, 4), QVector<quint16>({0x0502, 3, 0x0702, 1}));
}

void TestPanelSim::oneZoneReadingsAfterDelay_data()
{
    QTest::addColumn<int>("startAddress");
    QTest::addColumn<int>("zone");
    QTest::addColumn<int>("resultAddress");
    QTest::addColumn<QVector<quint16>>("result");

    QTest::newRow("ADC, type 6") << 46179 << 4 << 46328 << QVector<quint16>({0x1234});
    // setAdc(6, -128) reads back as 0xFF80, its 16-bit two's complement.
    QTest::newRow("ADC, type 8") << 46181 << 6 << 46328 << QVector<quint16>({0xFF80});
    // The 48-bit counter 0x123456789ABC comes back as three registers, most significant first.
    QTest::newRow("counter, type 7")
        << 46180 << 5 << 46332 << QVector<quint16>({0x1234, 0x5678, 0x9ABC});
}

void TestPanelSim::oneZoneReadingsAfterDelay()
{
    QFETCH(int, startAddress);
    QFETCH(int, zone);
    QFETCH(int, resultAddress);
    QFETCH(QVector<quint16>, result);

    PanelModel model;
    // A reading is ready only 150 ms after the write that starts it.
    model.setOneZoneDelay(150);
    model.setAdc(4, 0x1234);
    model.setAdc(6, -128);
    model.setCounter(5, 0x123456789ABCull);
    const auto holding = QModbusDataUnit::HoldingRegisters;
    QElapsedTimer started;
    started.start();
    QCOMPARE(model.write(holding, startAddress, {quint16(zone)}), quint8(0));

    // Busy until the reading is done, then the value.
    const PanelModel::Result early = model.read(holding, resultAddress, result.size());
    QVERIFY(started.elapsed() < 150);
    // Before the delay passes, the result registers answer with exception 6, busy; the next check
    // polls until that clears.
    QCOMPARE(early.exception, quint8(6));
    QTRY_COMPARE_WITH_TIMEOUT(model.read(holding, resultAddress, result.size()).exception,
                              quint8(0), waitMs);
    QVERIFY(started.elapsed() >= 150);
    const PanelModel::Result done = model.read(holding, resultAddress, result.size());
    QCOMPARE(done.exception, quint8(0));
    QCOMPARE(done.values, result);
    // Zone 0 starts nothing.
    QCOMPARE(model.write(holding, startAddress, {0}), quint8(3));
}

void TestPanelSim::clockWrites_data()
{
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QVector<quint16>>("registers");
    QTest::addColumn<int>("exception");

    // 23:05:09 on 31 December 2026.
    QTest::newRow("accepted") << true << QVector<quint16>({0x1705, 0x091F, 0x0C1A}) << 0;
    // Exception 1 comes when the model's clock is not writable, and the write is not recorded.
    QTest::newRow("not writable") << false << QVector<quint16>({0x1705, 0x091F, 0x0C1A}) << 1;
    // The high byte of the third register, 0x0D, is month 13, refused with exception 3.
    QTest::newRow("month 13") << true << QVector<quint16>({0x1705, 0x091F, 0x0D1A}) << 3;
}

void TestPanelSim::clockWrites()
{
    QFETCH(bool, writable);
    QFETCH(QVector<quint16>, registers);
    QFETCH(int, exception);

    PanelSimulator sim;
    sim.model().setClockWritable(writable);
    QVERIFY(sim.listenTcp());
    QModbusTcpClient client;
    connectTcp(client, sim.tcpPort());

    const ReadResult flag = finish(
        client.sendReadRequest(QModbusDataUnit(QModbusDataUnit::DiscreteInputs, 8, 1), sim.unit()));
    // Discrete input 8 reads 1 or 0, matching setClockWritable.
    QCOMPARE(flag.values, QVector<quint16>({quint16(writable ? 1 : 0)}));
    const ReadResult written = finish(client.sendWriteRequest(
        QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 46165, registers), sim.unit()));
    QCOMPARE(written.exceptionCode, exception);
    // Only a write that was accepted is recorded.
    QCOMPARE(sim.model().clockWrites().size(), exception == 0 ? 1 : 0);
    if (exception != 0)
        return;
    QCOMPARE(sim.model().clockWrites().first(), registers);
    // The panel's clock runs on from the time written.
    const QVector<quint16> clock = readHolding(client, 46165, 3, sim.unit()).values;
    QCOMPARE(clock.size(), 3);
    // The middle register is left out: its high byte holds the seconds, which the running clock
    // may already have moved on.
    QCOMPARE(clock[2], quint16(0x0C1A));
    QCOMPARE(clock[0], quint16(0x1705));
}

void TestPanelSim::faultsComeOutAsPlanned_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("argument");
    QTest::addColumn<int>("faultAddress");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("readAddress");
    QTest::addColumn<int>("readCount");
    // Per request, three in a row: "ok N" (N values), "ex C", "none",
    // "twice N", "late N".
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("exception once")
        << "exception" << 6 << -1 << 0 << 1 << 46152 << 2 << QStringList{"ex 6", "ok 2", "ok 2"};
    // The fault's address, 46153, lies inside the two-register read at 46152, and the fault still
    // applies. With times 0 it lasts through all three requests.
    QTest::newRow("exception always at the address")
        << "exception" << 11 << 46153 << 0 << 0 << 46152 << 2
        << QStringList{"ex 11", "ex 11", "ex 11"};
    QTest::newRow("three times no reply")
        << "noreply" << 0 << -1 << 0 << 3 << 46152 << 2 << QStringList{"none", "none", "none"};
    // With keep -1, a read of two registers comes back with one value, and the fault lasts for two
    // requests.
    QTest::newRow("twice a short reply")
        << "short" << -1 << -1 << 0 << 2 << 46152 << 2 << QStringList{"ok 1", "ok 1", "ok 2"};
    QTest::newRow("short, three values kept")
        << "short" << 3 << -1 << 0 << 1 << 46264 << 16 << QStringList{"ok 3", "ok 16", "ok 16"};
    QTest::newRow("short, no value kept")
        << "short" << 0 << -1 << 0 << 1 << 46152 << 2 << QStringList{"ok 0", "ok 2", "ok 2"};
    QTest::newRow("duplicate once")
        << "duplicate" << 0 << -1 << 0 << 1 << 46162 << 1 << QStringList{"twice 1", "ok 1", "ok 1"};
    QTest::newRow("late once") << "late" << 150 << -1 << 0 << 1 << 46162 << 1
                               << QStringList{"late 1", "ok 1", "ok 1"};
    // 40001 lies outside the read, so the fault never meets it.
    QTest::newRow("another address is untouched")
        << "exception" << 4 << 40001 << 0 << 0 << 46152 << 2 << QStringList{"ok 2", "ok 2", "ok 2"};
    // A fault on function 6 spares reads; the rows with function 0 meet the function-3 reads.
    QTest::newRow("another function is untouched")
        << "noreply" << 0 << -1 << 6 << 0 << 46152 << 2 << QStringList{"ok 2", "ok 2", "ok 2"};
    QTest::newRow("event record with code 0") << "eventcode0" << 0 << -1 << 0 << 1 << 46264 << 16
                                              << QStringList{"code0 16", "ok 16", "ok 16"};
    QTest::newRow("event record too short") << "eventshort" << 0 << -1 << 0 << 1 << 46264 << 16
                                            << QStringList{"ok 1", "ok 16", "ok 16"};
}

void TestPanelSim::faultsComeOutAsPlanned()
{
    QFETCH(QString, kind);
    QFETCH(int, argument);
    QFETCH(int, faultAddress);
    QFETCH(int, function);
    QFETCH(int, times);
    QFETCH(int, readAddress);
    QFETCH(int, readCount);
    QFETCH(QStringList, replies);

    PanelSimulator sim;
    QVERIFY(sim.listenUdp());
    PanelEvent event;
    event.code = 45;
    event.zone = 3;
    sim.model().pushEvent(event);
    FaultPlan::Fault fault;
    // The name is taken as known: every kind in the table must parse.
    fault.kind = *FaultPlan::kindFromName(kind);
    // One argument fills the exception code, the delay and the kept count alike; each kind uses
    // only its own field.
    fault.exceptionCode = quint8(argument);
    fault.delayMs = argument;
    fault.address = faultAddress;
    fault.function = quint8(function);
    fault.times = times;
    fault.keep = argument;
    sim.faults().add(fault);
    ConverterPeer peer(sim.udpPort());

    quint64 requests = 0;
    for (const QString &expected : replies) {
        QElapsedTimer sent;
        sent.start();
        const QByteArray request =
            peer.request(sim.unit(), pdu(0x03, quint16(readAddress), quint16(readCount)));
        const QString what = expected.section(' ', 0, 0);
        // "none" expects no datagram and "twice" two copies of the reply; every other row expects
        // one.
        const int replyCount = what == "none" ? 0 : what == "twice" ? 2 : 1;
        ++requests;
        const QList<QByteArray> got = peer.collect(
            replyCount, [&] { return sim.log().total() == requests && sim.log().inFlight() == 0; });
        const int n = expected.section(' ', 1).toInt();
        if (what == "none") {
            QVERIFY(got.isEmpty());
            continue;
        }
        QCOMPARE(got.size(), replyCount);
        // Every reply echoes the request's sequence number.
        QCOMPARE(got.first().mid(2, 2), request.mid(2, 2));
        const QByteArray body = replyPdu(got.first());
        if (what == "ex") {
            // 0x83 is function 3 with bit 7 set, followed by the exception code.
            QCOMPARE(body, QByteArray::fromHex("83") + char(n));
            continue;
        }
        QCOMPARE(quint8(body[0]), quint8(0x03));
        // The byte count is twice the number of registers returned.
        QCOMPARE(int(quint8(body[1])), 2 * n);
        if (what == "late")
            QVERIFY(sent.elapsed() >= 150);
        if (readAddress == 46264 && n > 1)
            QCOMPARE(quint8(body[5]), quint8(what == "code0" ? 0 : 45));
    }
    QVERIFY(!sim.log().overlapSeen());
}

void TestPanelSim::droppedConnectionReachesTcpClient()
{
    PanelSimulator sim;
    QVERIFY(sim.listenTcp());
    QModbusTcpClient client;
    connectTcp(client, sim.tcpPort());
    // The identification read passes, and the read of 46162 drops the connection.
    sim.faults().add({FaultPlan::Kind::DropConnection, 0, 0, 0, 46162, 1});

    QCOMPARE(readHolding(client, 46152, 2, sim.unit()).error, QModbusDevice::NoError);
    const ReadResult dropped = readHolding(client, 46162, 1, sim.unit());
    QVERIFY(dropped.error != QModbusDevice::NoError);
    // The client notices the dropped socket and falls back to the unconnected state.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QModbusDevice::UnconnectedState, waitMs);
    QCOMPARE(sim.log().entries().last().outcome, RequestLog::Outcome::Dropped);
    // The panel still listens: a new connection is served.
    QVERIFY(connectClient(client));
    QCOMPARE(readHolding(client, 46162, 1, sim.unit()).error, QModbusDevice::NoError);
}

void TestPanelSim::overlappingRequestsAreCaught_data()
{
    QTest::addColumn<bool>("backToBack");
    QTest::newRow("one after the other") << false;
    QTest::newRow("second before the first reply") << true;
}

void TestPanelSim::overlappingRequestsAreCaught()
{
    QFETCH(bool, backToBack);

    PanelSimulator sim;
    // Each reply is held for 60 ms, so a second request sent straight away arrives while the first
    // is still in flight.
    sim.setReplyDelay(60);
    QVERIFY(sim.listenUdp());
    ConverterPeer peer(sim.udpPort());

    peer.request(sim.unit(), pdu(0x03, 46162, 1));
    if (!backToBack)
        QVERIFY(!peer.waitOne().isEmpty());
    peer.request(sim.unit(), pdu(0x03, 46152, 2));
    const QList<QByteArray> replies = peer.collect(
        backToBack ? 2 : 1, [&] { return sim.log().total() == 2 && sim.log().inFlight() == 0; });
    QCOMPARE(replies.size(), backToBack ? 2 : 1);

    QCOMPARE(sim.log().overlapSeen(), backToBack);
    QCOMPARE(sim.log().maxInFlight(), backToBack ? 2 : 1);
    const QList<RequestLog::Entry> entries = sim.log().entries();
    QCOMPARE(entries.size(), 2);
    QVERIFY(!entries[0].overlapped);
    QCOMPARE(entries[1].overlapped, backToBack);
    for (const RequestLog::Entry &entry : entries) {
        QCOMPARE(entry.outcome, RequestLog::Outcome::Answered);
        // At least 59 ms between receipt and reply, a millisecond under the delay set.
        QVERIFY(entry.repliedNs - entry.receivedNs >= 59 * 1000000ll);
    }
    QCOMPARE(sim.log().inFlight(), 0);
}

void TestPanelSim::wireTimeDelaysReplies()
{
    // 8 + 7 bytes at 1200 baud, 10 bits each: 125 ms, plus a 29 ms gap.
    const WireTiming slow(1200, 10);
    // 29167 µs is 35 bit times at 1200 baud (35 / 1200 s ≈ 29.167 ms), and 125000 µs is 15 bytes
    // of 10 bits at 1200 baud.
    QCOMPARE(slow.gapMicroseconds(), 29167);
    QCOMPARE(slow.delayMicroseconds(8, 7), 125000 + 29167);
    // At 115200 baud the expected gap is 1750 µs, not the 304 µs that 35 bit times would give.
    QCOMPARE(WireTiming(115200, 10).gapMicroseconds(), 1750);
    // A default WireTiming adds no delay at all.
    QCOMPARE(WireTiming().delayMicroseconds(8, 7), 0);

    PanelSimulator sim;
    sim.setWireTiming(slow);
    QVERIFY(sim.listenUdp());
    ConverterPeer peer(sim.udpPort());
    QElapsedTimer timer;
    timer.start();
    peer.request(sim.unit(), pdu(0x03, 46162, 1));
    QVERIFY(!peer.waitOne().isEmpty());
    // A one-register read is an 8-byte frame (unit, five PDU bytes, CRC) and a 7-byte reply, so
    // 125 ms + 29.167 ms, in whole milliseconds 154.
    QVERIFY(timer.elapsed() >= 154);
}

void TestPanelSim::commandLineToolObeysStdin()
{
    QVERIFY2(QFile::exists(panelsimPath()), "build the zelvan-panelsim target first");
    QProcess tool;
    // --tcp 0 lets the tool choose its port, which is read back from the third word of its "tcp "
    // line.
    tool.start(panelsimPath(), {"--tcp", "0", "--unit", "2", "--firmware", "150"});
    QVERIFY(tool.waitForStarted(waitMs));
    const QString tcpLine = waitLine(tool, "tcp ");
    QVERIFY2(!tcpLine.isEmpty(), tool.readAllStandardError().constData());
    const quint16 port = quint16(tcpLine.section(' ', 2).toUInt());
    // Requests are sent only once the tool has printed ready.
    QVERIFY(!waitLine(tool, "ready").isEmpty());

    QModbusTcpClient client;
    connectTcp(client, port);
    QCOMPARE(readHolding(client, 46152, 2, 2).values, QVector<quint16>({36, 150}));

    // Four commands at once. Their answers come in order, so the three ok lines and the error line
    // match the commands one to one, the second ok answering the event command.
    tool.write("zone 7 45\nevent 44 zone=5 part=1\nfault exception 6 at=46162 once\nbogus\n");
    QCOMPARE(waitLine(tool, "ok"), QString("ok"));
    QCOMPARE(waitLine(tool, "ok"), QString("ok 1"));
    QCOMPARE(waitLine(tool, "ok"), QString("ok"));
    QVERIFY(waitLine(tool, "error").startsWith("error: unknown command bogus"));
    // "zone 7 45" lands at 40006 = 39999 + 7, with 45 = 0x2D in the high byte; the next zone's
    // register stays 0.
    QCOMPARE(readHolding(client, 40006, 2, 2).values, QVector<quint16>({0x2D00, 0}));
    QCOMPARE(readHolding(client, 46162, 1, 2).exceptionCode, 6);
    // The once-only fault is spent, and the count shows the one event pushed through stdin.
    QCOMPARE(readHolding(client, 46162, 1, 2).values, QVector<quint16>({1}));
    tool.write("fault short 1 at=46152\n");
    QCOMPARE(waitLine(tool, "ok"), QString("ok"));
    // "short 1" keeps one of the two values asked for.
    QCOMPARE(readHolding(client, 46152, 2, 2).values, QVector<quint16>({36}));

    // A fault for the request right after a given one only.
    tool.write("fault exception 5 at=46162 after=46152\n");
    QCOMPARE(waitLine(tool, "ok"), QString("ok"));
    // Reading 46165 first, and then 46162, shows the after= fault leaves 46162 alone unless 46152
    // came just before it.
    QCOMPARE(readHolding(client, 46165, 3, 2).values.size(), 3);
    QCOMPARE(readHolding(client, 46162, 1, 2).values, QVector<quint16>({1}));
    // Both values come back here, so the short fault from the earlier command no longer applies.
    QCOMPARE(readHolding(client, 46152, 2, 2).values, QVector<quint16>({36, 150}));
    // Now 46162 follows 46152 directly and meets the fault; the next read is normal again.
    QCOMPARE(readHolding(client, 46162, 1, 2).exceptionCode, 5);
    QCOMPARE(readHolding(client, 46162, 1, 2).values, QVector<quint16>({1}));

    tool.write("quit\n");
    QVERIFY(tool.waitForFinished(waitMs));
    // The tool must end by itself on quit, with a normal exit and code 0.
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestPanelSim)
#include "tst_panelsim.moc"
