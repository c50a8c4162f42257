/*
 * Exercises ModbusRtuC2000EthernetMaster, a Qt Modbus client that wraps each RTU frame in a UDP
 * datagram with a five-byte header: a 0x10 mark, the frame length, a big-endian sequence number
 * and a fourth byte. Each test opens the master and binds a peer socket in the converter's place.
 * It then records what the peer receives and answers with datagrams built by rtu() and datagram().
 * A FakeClock drives the master's time-outs, so retries and expiries happen only when a test calls
 * advance. settle waits until every sent datagram has been handled, and an Outcome per reply keeps
 * its finished state, error and values for the checks.
 */
#include "panel/link/ModbusRtuC2000EthernetMaster.h"
#include "panel/link/ModbusRtuFrame.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FreePort.h"

#include <QModbusReply>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <sys/socket.h>

// Needed so QModbusDataUnit can be a QTest data column and a QFETCH target.
Q_DECLARE_METATYPE(QModbusDataUnit)

namespace {

// The master sends its requests to this address, and bindPeer binds the peer to it at the master's
// own port number.
const QHostAddress converterAddress(QStringLiteral("127.0.0.2"));

// An RTU frame from its hex form, with the CRC appended.
QByteArray rtu(const char *hex)
{
    const QByteArray body = QByteArray::fromHex(hex);
    const quint16 crc = ModbusRtuFrame::crc16(body);
    // The CRC goes low byte first. For identityAnswer the seven body bytes become a nine-byte
    // frame.
    return body + char(crc & 0xFF) + char(crc >> 8);
}

// Example: the identity read's eight-byte frame with the default sequence 1 gets the header 10 08
// 00 01 10. Tests pass other sequence or byte4 values to show which header fields the master
// ignores in answers.
QByteArray datagram(const QByteArray &frame, quint16 sequence = 1, char byte4 = 0x10)
{
    QByteArray bytes;
    bytes.append(char(0x10))
        .append(char(frame.size()))
        .append(char(sequence >> 8))
        .append(char(sequence & 0xFF))
        .append(byte4)
        .append(frame);
    return bytes;
}

quint16 sequenceOf(const QByteArray &datagram)
{
    // Bytes 2 and 3 hold the sequence, high byte first: 00 05 gives 5.
    return quint16(quint8(datagram.at(2)) << 8 | quint8(datagram.at(3)));
}

// Two holding registers from 46152 (0xb448); firstRequestBytes checks the request this read
// produces.
const QModbusDataUnit identityRead(QModbusDataUnit::HoldingRegisters, 46152, 2);
// The panel's answer to identityRead at unit 3: type 36, firmware 200.
const char identityAnswer[] = "0303040024 00c8";
// Seven registers from 46144, so its answer carries byte count 0x0e, that is 14 data bytes.
const QModbusDataUnit countsRead(QModbusDataUnit::HoldingRegisters, 46144, 7);
const char countsAnswer[] = "03030e 0001 0200 0040 0000 0000 0000 0020";
// countsAnswer decoded word by word: 0001 is 1, 0200 is 512, 0040 is 64 and 0020 is 32.
const QVector<quint16> countsValues{1, 512, 64, 0, 0, 0, 32};

// The final outcome of a reply, kept after the reply itself is gone.
struct Outcome {
    // Set only by the handler that watch connects; the other fields mean something only once this
    // is true.
    bool finished = false;
    QModbusDevice::Error error = QModbusDevice::NoError;
    QString text;
    QVector<quint16> values;
};

} // namespace

// The converter is played by a socket on 127.0.0.2 at the master's own port
// number. The master binds that port on every address without address
// reuse, so the test allows reuse on the master's socket once it is bound.
class tst_ModbusRtuUdp : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstRequestBytes();
    void requestFraming_data();
    void requestFraming();
    void responseDelivered_data();
    void responseDelivered();
    void exceptionResponse();
    void undecodableResponse();
    void droppedDatagrams_data();
    void droppedDatagrams();
    void twoDatagramsTogether();
    void responseOutsideReceiveDropped();
    void answerToAnotherRequestDropped_data();
    void answerToAnotherRequestDropped();
    void retriesThenResponseTimeout();
    void sequenceContinuesAfterReopen();
    void closeAbortsEveryReply();
    void refusedRequests_data();
    void refusedRequests();
    void bindFailure();
    void unreachableConverterTimesOut();

private:
    void openMaster(int timeout);
    void bindPeer();
    QModbusReply *read(const QModbusDataUnit &unit, int server = 3);
    void watch(QModbusReply *reply, Outcome *outcome);
    void answer(const QByteArray &bytes);
    void settle();

    // Set anew by init for each test; the master sends to converterAddress on this port.
    quint16 port = 0;
    std::unique_ptr<ModbusRtuC2000EthernetMaster> master;
    std::unique_ptr<QUdpSocket> peer;
    // Each datagram the peer got, in arrival order. receivedAt holds the fake-clock time at the
    // same index, so gaps between entries measure steps of clock, not wall time.
    QList<QByteArray> received;
    QList<qint64> receivedAt;
    // The master's time: its time-outs pass only when the test steps it.
    FakeClock clock;
};

void tst_ModbusRtuUdp::init()
{
    // Each test gets a new master and empty lists. The clock member lives on across tests, and the
    // tests compare only differences of its readings.
    port = FreePort::udp();
    master = std::make_unique<ModbusRtuC2000EthernetMaster>(clock);
    master->setConnectionParameter(QModbusDevice::NetworkAddressParameter,
                                   converterAddress.toString());
    master->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    received.clear();
    receivedAt.clear();
}

void tst_ModbusRtuUdp::cleanup()
{
    // Both are built again by init and bindPeer, so only the clock carries into the next test.
    peer.reset();
    master.reset();
}

void tst_ModbusRtuUdp::openMaster(int timeout)
{
    // Set before connecting, because each test picks its own time-out.
    master->setTimeout(timeout);
    QVERIFY(master->connectDevice());
    QCOMPARE(master->state(), QModbusDevice::ConnectedState);
    auto *socket = master->findChild<QUdpSocket *>();
    QVERIFY(socket);
    const int one = 1;
    QCOMPARE(
        setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
}

void tst_ModbusRtuUdp::bindPeer()
{
    peer = std::make_unique<QUdpSocket>();
    // ShareAddress with ReuseAddressHint lets this bind share the port number with the master's
    // socket.
    QVERIFY2(
        peer->bind(converterAddress, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint),
        qPrintable(peer->errorString()));
    // Each readyRead drains every pending datagram, so two that arrive together are recorded as
    // two entries, each stamped with the fake clock's time.
    connect(peer.get(), &QUdpSocket::readyRead, this, [this] {
        while (peer->hasPendingDatagrams()) {
            received << peer->receiveDatagram().data();
            receivedAt << clock.monotonicMs();
        }
    });
}

QModbusReply *tst_ModbusRtuUdp::read(const QModbusDataUnit &unit, int server)
{
    // Server 3 by default, matching the unit byte 03 that the canned answers start with.
    return master->sendReadRequest(unit, server);
}

void tst_ModbusRtuUdp::watch(QModbusReply *reply, Outcome *outcome)
{
    QVERIFY(reply);
    // Copies the reply's state at finish time into outcome. The caller owns outcome and keeps it
    // on its stack for the whole test.
    connect(reply, &QModbusReply::finished, this, [reply, outcome] {
        outcome->finished = true;
        outcome->error = reply->error();
        outcome->text = reply->errorString();
        outcome->values = reply->result().values();
    });
}

void tst_ModbusRtuUdp::answer(const QByteArray &bytes)
{
    QCOMPARE(peer->writeDatagram(bytes, QHostAddress(QHostAddress::LocalHost), port),
             qint64(bytes.size()));
}

// Datagrams on this machine are queued at the receiver when sent: once
// neither end has one pending and the events are handled, every datagram
// sent so far has been dealt with.
void tst_ModbusRtuUdp::settle()
{
    auto *socket = master->findChild<QUdpSocket *>();
    QVERIFY(socket);
    // The peer may be absent, as in unreachableConverterTimesOut. The test fails if datagrams are
    // still queued after five seconds.
    QTRY_VERIFY_WITH_TIMEOUT(
        !socket->hasPendingDatagrams() && !(peer && peer->hasPendingDatagrams()), 5000);
    // Runs the handlers posted for the datagrams just read before the caller checks outcomes.
    QCoreApplication::processEvents();
}

void tst_ModbusRtuUdp::firstRequestBytes()
{
    openMaster(1000);
    bindPeer();
    QVERIFY(read(identityRead));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    // Header 10 08 00 01 10, then unit 03, function 03, address b4 48 (46152), count 00 02 and the
    // CRC 62 0f.
    QCOMPARE(received.first().toHex(' '), QByteArray("10 08 00 01 10 03 03 b4 48 00 02 62 0f"));
}

void tst_ModbusRtuUdp::requestFraming_data()
{
    // write chooses sendWriteRequest or a read. frame is the RTU frame with its CRC, which must
    // arrive wrapped by datagram() with sequence 1 and byte4 0x10.
    QTest::addColumn<bool>("write");
    QTest::addColumn<QModbusDataUnit>("unit");
    QTest::addColumn<int>("server");
    QTest::addColumn<QByteArray>("frame");

    using Unit = QModbusDataUnit;
    // 10000 is 0x2710; three coils are asked.
    QTest::newRow("read coils") << false << Unit(Unit::Coils, 10000, 3) << 1
                                << QByteArray("010127100003777a");
    QTest::newRow("read discrete")
        << false << Unit(Unit::DiscreteInputs, 8, 1) << 1 << QByteArray("0102000800013808");
    QTest::newRow("read input page")
        << false << Unit(Unit::InputRegisters, 2560, 64) << 7 << QByteArray("07040a000040f244");
    // A write of one coil uses function 05 and sends ff00 for 0xFFFF and 0000 for 0.
    QTest::newRow("coil on") << true << Unit(Unit::Coils, 10004, QVector<quint16>{0xFFFF}) << 1
                             << QByteArray("01052714ff00c68a");
    QTest::newRow("coil off") << true << Unit(Unit::Coils, 10004, QVector<quint16>{0}) << 1
                              << QByteArray("010527140000877a");
    // A write of one register uses function 06: 40000 is 0x9c40 and the value is 0x0018.
    QTest::newRow("one register") << true
                                  << Unit(Unit::HoldingRegisters, 40000, QVector<quint16>{24}) << 2
                                  << QByteArray("02069c400018a677");
    // Three registers use function 10 with byte count 06 before the values.
    QTest::newRow("clock registers")
        << true << Unit(Unit::HoldingRegisters, 46165, {0x1705, 0x091F, 0x0C1A}) << 1
        << QByteArray("0110b4550003061705091f0c1acf95");
    // Nine coils are packed low bit first: 1,0,1,1,0,0,0,0 gives 0x0d and the ninth 1 gives 0x01,
    // under byte count 02.
    QTest::newRow("several coils") << true << Unit(Unit::Coils, 10, {1, 0, 1, 1, 0, 0, 0, 0, 1})
                                   << 1 << QByteArray("010f000a0009020d012086");
}

void tst_ModbusRtuUdp::requestFraming()
{
    QFETCH(bool, write);
    QFETCH(QModbusDataUnit, unit);
    QFETCH(int, server);
    QFETCH(QByteArray, frame);

    openMaster(1000);
    bindPeer();
    // Each test has a new master, so its first datagram carries sequence 1, as datagram() assumes
    // by default.
    QVERIFY(write ? master->sendWriteRequest(unit, server) : read(unit, server));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    QCOMPARE(received.first().toHex(), datagram(QByteArray::fromHex(frame)).toHex());
}

void tst_ModbusRtuUdp::responseDelivered_data()
{
    QTest::addColumn<bool>("write");
    QTest::addColumn<QModbusDataUnit>("unit");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QVector<quint16>>("values");

    using Unit = QModbusDataUnit;
    // Header fields as datagram() defaults them; the next row shows that neither the sequence nor
    // byte4 needs to match the request.
    QTest::newRow("registers") << false << identityRead << datagram(rtu(identityAnswer))
                               << QVector<quint16>{36, 200};
    QTest::newRow("any sequence, byte 4 = 0x20")
        << false << identityRead << datagram(rtu(identityAnswer), 0xBEEF, 0x20)
        << QVector<quint16>{36, 200};
    // Coil byte 05 read low bit first gives 1,0,1 for the three coils asked.
    QTest::newRow("coils") << false << Unit(Unit::Coils, 10000, 3) << datagram(rtu("03010105"))
                           << QVector<quint16>{1, 0, 1};
    // A write's echo finishes the reply with the values that were written.
    QTest::newRow("one register written")
        << true << Unit(Unit::HoldingRegisters, 40000, QVector<quint16>{24})
        << datagram(rtu("03069c400018")) << QVector<quint16>{24};
    QTest::newRow("clock written") << true << Unit(Unit::HoldingRegisters, 46165, {1, 2, 3})
                                   << datagram(rtu("0310b4550003")) << QVector<quint16>{1, 2, 3};
}

void tst_ModbusRtuUdp::responseDelivered()
{
    QFETCH(bool, write);
    QFETCH(QModbusDataUnit, unit);
    QFETCH(QByteArray, response);
    QFETCH(QVector<quint16>, values);

    openMaster(1000);
    bindPeer();
    Outcome outcome;
    watch(write ? master->sendWriteRequest(unit, 3) : read(unit), &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    // Sent only after the request has been seen, since an answer with no request waiting is
    // dropped (see responseOutsideReceiveDropped).
    answer(response);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 2000);
    QCOMPARE(outcome.error, QModbusDevice::NoError);
    QCOMPARE(outcome.values, values);
}

void tst_ModbusRtuUdp::exceptionResponse()
{
    openMaster(1000);
    bindPeer();
    QModbusReply *reply = read(identityRead);
    Outcome outcome;
    watch(reply, &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    // Function 0x83 is 03 with the exception bit set; code 02 is IllegalDataAddress.
    answer(datagram(rtu("038302")));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 2000);
    QCOMPARE(outcome.error, QModbusDevice::ProtocolError);
    QCOMPARE(outcome.text, QStringLiteral("Modbus Exception Response."));
    QVERIFY(reply->rawResult().isException());
    QCOMPARE(reply->rawResult().exceptionCode(), QModbusPdu::IllegalDataAddress);
}

// An odd byte count cannot hold whole registers.
void tst_ModbusRtuUdp::undecodableResponse()
{
    openMaster(1000);
    bindPeer();
    Outcome outcome;
    watch(read(identityRead), &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    // Its CRC is right, so the frame tests pass, yet the reply is not finished at once.
    answer(datagram(rtu("030303002400")));
    // Kept as a short answer while the time-out runs.
    settle();
    // Only at the time-out does the held answer finish the reply, and as UnknownError, not
    // TimeoutError.
    clock.advance(1000);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 2000);
    QCOMPARE(outcome.error, QModbusDevice::UnknownError);
    QCOMPARE(outcome.text, QStringLiteral("An invalid response has been received."));
}

void tst_ModbusRtuUdp::droppedDatagrams_data()
{
    QTest::addColumn<QByteArray>("bad");

    // good is 14 bytes: the five-byte header plus the nine-byte frame. Each variant below changes
    // one thing in it.
    const QByteArray good = datagram(rtu(identityAnswer));
    QByteArray mark = good;
    mark[0] = 0x11;
    QByteArray longer = good;
    // Length 10, one more than the nine-byte frame.
    longer[1] = char(good.size() - 4);
    QByteArray shorter = good;
    // Length 8, one less than the frame.
    shorter[1] = char(good.size() - 6);
    QByteArray byte4 = good;
    byte4[4] = 0x11;
    QByteArray crc = good;
    // Flips the lowest bit of the CRC's high byte.
    crc[crc.size() - 1] = char(crc.at(crc.size() - 1) ^ 0x01);

    // Five header bytes with length 0 and no frame.
    QTest::newRow("header only") << QByteArray::fromHex("1000000110");
    QTest::newRow("first byte 0x11") << mark;
    QTest::newRow("length byte too big") << longer;
    QTest::newRow("length byte too small") << shorter;
    QTest::newRow("byte 4 = 0x11") << byte4;
    QTest::newRow("wrong CRC") << crc;
    // Unit 04 where 03 was asked.
    QTest::newRow("other unit") << datagram(rtu("0403040024 00c8"));
    // Function 04 where 03 was asked.
    QTest::newRow("other function") << datagram(rtu("0304040024 00c8"));
    // An exception for function 04 (0x84) does not match the pending read of function 03.
    QTest::newRow("exception of another function") << datagram(rtu("038402"));
    // Byte count 4 but only two data bytes, with a CRC that fits the bytes that are there.
    QTest::newRow("frame shorter than its byte count") << datagram(rtu("0303040024"));
    // A one-byte frame with a matching length byte but no room for a CRC.
    QTest::newRow("one byte frame") << datagram(QByteArray(1, 3));
}

// A datagram that fails a test changes nothing: the request waits and then
// takes its proper answer.
void tst_ModbusRtuUdp::droppedDatagrams()
{
    QFETCH(QByteArray, bad);

    openMaster(1000);
    bindPeer();
    Outcome outcome;
    watch(read(identityRead), &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    answer(bad);
    // Makes sure the bad datagram was read and handled before the check that it finished nothing.
    settle();
    QVERIFY(!outcome.finished);
    answer(datagram(rtu(identityAnswer)));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 2000);
    QCOMPARE(outcome.error, QModbusDevice::NoError);
    QCOMPARE(outcome.values, (QVector<quint16>{36, 200}));
    // Handling the bad datagram caused no resend.
    QCOMPARE(received.size(), 1);
}

// Both datagrams are pending when the master reads; read as one they would
// fail the length test together.
void tst_ModbusRtuUdp::twoDatagramsTogether()
{
    openMaster(1000);
    bindPeer();
    Outcome outcome;
    watch(read(identityRead), &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    // The unit 04 answer lands first and must be dropped on its own, leaving the next datagram to
    // answer the request.
    answer(datagram(rtu("0403040001 0002")));
    answer(datagram(rtu(identityAnswer)));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 2000);
    QCOMPARE(outcome.error, QModbusDevice::NoError);
    QCOMPARE(outcome.values, (QVector<quint16>{36, 200}));
    QCOMPARE(received.size(), 1);
}

void tst_ModbusRtuUdp::responseOutsideReceiveDropped()
{
    openMaster(1000);
    bindPeer();
    // Sent while nothing is pending, and handled before the request leaves.
    answer(datagram(rtu(identityAnswer)));
    settle();
    Outcome outcome;
    watch(read(identityRead), &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    // Had the earlier datagram been kept, it would finish the read by now.
    settle();
    QVERIFY(!outcome.finished);
    // 00d2 is 210, unlike the 200 sent earlier, so the values show which answer was taken.
    answer(datagram(rtu("0303040024 00d2")));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 2000);
    QCOMPARE(outcome.values, (QVector<quint16>{36, 210}));
}

void tst_ModbusRtuUdp::answerToAnotherRequestDropped_data()
{
    QTest::addColumn<bool>("writes");
    QTest::addColumn<QModbusDataUnit>("first");
    // Empty: the first request gets no answer and times out.
    QTest::addColumn<QByteArray>("firstAnswer");
    QTest::addColumn<QModbusDataUnit>("second");
    // An answer to the first request that comes after it was served or
    // given up: with the first answer, or once the second request is out.
    QTest::addColumn<QByteArray>("stale");
    QTest::addColumn<QByteArray>("secondAnswer");
    QTest::addColumn<QVector<quint16>>("values");

    using Unit = QModbusDataUnit;
    const QByteArray identity = datagram(rtu(identityAnswer));
    const QByteArray counts = datagram(rtu(countsAnswer));
    // One register at 46162, so a seven-register answer does not fit it.
    const Unit unreadRead(Unit::HoldingRegisters, 46162, 1);
    // The duplicate identity answer is sent right after the first one and is still queued when the
    // counts read goes out.
    QTest::newRow("duplicate waiting when the next read leaves")
        << false << identityRead << identity << countsRead << identity << counts << countsValues;
    // The identity read times out. Its late two-register answer then arrives while the counts read
    // waits for seven.
    QTest::newRow("late answer to a smaller read")
        << false << identityRead << QByteArray() << countsRead << identity << counts
        << countsValues;
    // The reverse case: seven registers arrive late while a one-register read waits.
    QTest::newRow("late answer to a larger read")
        << false << countsRead << QByteArray() << unreadRead << counts
        << datagram(rtu("0303020004")) << QVector<quint16>{4};
    // Both writes use function 06, so only the address and value tell the echo for 40000 from the
    // one for 46163.
    QTest::newRow("late echo of another write")
        << true << Unit(Unit::HoldingRegisters, 40000, QVector<quint16>{24}) << QByteArray()
        << Unit(Unit::HoldingRegisters, 46163, QVector<quint16>{5}) << datagram(rtu("03069c400018"))
        << datagram(rtu("0306b4530005")) << QVector<quint16>{5};
    // No stale datagram. The two-register answer to the seven-register counts read finishes it
    // only at the time-out, with the two values given.
    QTest::newRow("short answer alone taken at the time-out")
        << false << identityRead << identity << countsRead << QByteArray()
        << datagram(rtu("0303040001 0200")) << QVector<quint16>{1, 512};
}

// With no transaction id in an RTU frame, an answer that reaches the master
// after its request was served or given up would pass for the answer to the
// next request of the same function: a duplicated identification for the
// counts, an event record for the next one. Such answers are dropped, and
// the request takes its own.
void tst_ModbusRtuUdp::answerToAnotherRequestDropped()
{
    QFETCH(bool, writes);
    QFETCH(QModbusDataUnit, first);
    QFETCH(QByteArray, firstAnswer);
    QFETCH(QModbusDataUnit, second);
    QFETCH(QByteArray, stale);
    QFETCH(QByteArray, secondAnswer);
    QFETCH(QVector<quint16>, values);

    openMaster(300);
    // With no retries each request is sent once, so the peer should end with exactly two
    // datagrams.
    master->setNumberOfRetries(0);
    bindPeer();
    const auto send = [this, writes](const QModbusDataUnit &unit) {
        return writes ? master->sendWriteRequest(unit, 3) : read(unit);
    };
    Outcome firstOutcome;
    Outcome secondOutcome;
    watch(send(first), &firstOutcome);
    // Both are queued at once, but only the first leaves until it has finished.
    watch(send(second), &secondOutcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
    if (!firstAnswer.isEmpty()) {
        answer(firstAnswer);
        if (!stale.isEmpty())
            answer(stale);
    } else {
        // Expires the first request with no answer.
        clock.advance(300);
    }
    QTRY_VERIFY_WITH_TIMEOUT(firstOutcome.finished, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 5000);
    if (firstAnswer.isEmpty())
        answer(stale);
    answer(secondAnswer);
    settle();
    // A short answer alone is taken only at the time-out.
    if (!secondOutcome.finished)
        clock.advance(300);
    QTRY_VERIFY_WITH_TIMEOUT(secondOutcome.finished, 5000);
    QCOMPARE(secondOutcome.error, QModbusDevice::NoError);
    QCOMPARE(secondOutcome.values, values);
    // Neither the dropped answers nor the time-out caused a resend.
    QCOMPARE(received.size(), 2);
}

// Four sends one time-out apart, each with a new sequence number; the next
// request leaves as soon as the first has failed.
void tst_ModbusRtuUdp::retriesThenResponseTimeout()
{
    const int timeout = 200;
    openMaster(timeout);
    bindPeer();
    // The default of three retries, which gives four sends of the first request.
    QCOMPARE(master->numberOfRetries(), 3);
    Outcome first;
    Outcome second;
    qint64 firstFailedAt = -1;
    QModbusReply *reply = read(identityRead);
    watch(reply, &first);
    // Records, in fake-clock time, when the first request fails.
    connect(reply, &QModbusReply::finished, this, [&] { firstFailedAt = clock.monotonicMs(); });
    watch(read(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 46162, 1)), &second);

    // Waits for each send, then steps one time-out to bring the next one.
    for (int send = 1; send <= 4; ++send) {
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), send, 2000);
        clock.advance(timeout);
    }
    QTRY_VERIFY_WITH_TIMEOUT(first.finished, 2000);
    QCOMPARE(first.error, QModbusDevice::TimeoutError);
    QCOMPARE(first.text, QStringLiteral("Response timeout."));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 5, 2000);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(sequenceOf(received[i]), quint16(i + 1));
        // Retries resend the same frame; only the header's sequence changes.
        QCOMPARE(received[i].mid(5), received[0].mid(5));
        if (i > 0)
            QVERIFY2(receivedAt[i] - receivedAt[i - 1] >= timeout * 9 / 10,
                     qPrintable(QString::number(receivedAt[i] - receivedAt[i - 1])));
    }
    QCOMPARE(sequenceOf(received[4]), quint16(5));
    // 46162 is 0xb452, and one register is asked.
    QCOMPARE(received[4].mid(5), rtu("0303b4520001"));
    // With timeout 200, the second request must leave less than 100 ms after the first failed.
    QVERIFY2(receivedAt[4] - firstFailedAt < timeout / 2,
             qPrintable(QString::number(receivedAt[4] - firstFailedAt)));

    // Answered with sequence 5, the number the second request went out with.
    answer(datagram(rtu("0303020007"), 5));
    QTRY_VERIFY_WITH_TIMEOUT(second.finished, 2000);
    QCOMPARE(second.error, QModbusDevice::NoError);
    QCOMPARE(second.values, QVector<quint16>{7});
}

void tst_ModbusRtuUdp::sequenceContinuesAfterReopen()
{
    openMaster(1000);
    bindPeer();
    Outcome outcome;
    watch(read(identityRead), &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    answer(datagram(rtu(identityAnswer)));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished, 2000);

    // The same master object is disconnected and then opened again.
    master->disconnectDevice();
    QCOMPARE(master->state(), QModbusDevice::UnconnectedState);
    peer.reset();
    openMaster(1000);
    bindPeer();
    QVERIFY(read(identityRead));
    // received still holds the first datagram, so the new one is at index 1.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 2000);
    // The sequence keeps counting across the reconnect, giving 2, not 1.
    QCOMPARE(sequenceOf(received[1]), quint16(2));
}

void tst_ModbusRtuUdp::closeAbortsEveryReply()
{
    openMaster(1000);
    bindPeer();
    Outcome outcomes[4];
    for (Outcome &outcome : outcomes)
        watch(read(identityRead), &outcome);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 2000);
    master->disconnectDevice();
    QCOMPARE(master->state(), QModbusDevice::UnconnectedState);
    // Checked straight after disconnectDevice with no waiting, so each reply finished during that
    // call.
    for (const Outcome &outcome : outcomes) {
        QVERIFY(outcome.finished);
        QCOMPARE(outcome.error, QModbusDevice::ReplyAbortedError);
        QCOMPARE(outcome.text, QStringLiteral("Reply aborted due to connection closure."));
    }
    // Past the time-out nothing is sent again.
    clock.advance(1000);
    QCoreApplication::processEvents();
    QVERIFY(!peer->hasPendingDatagrams());
    QCOMPARE(received.size(), 1);
}

void tst_ModbusRtuUdp::refusedRequests_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QModbusDataUnit>("unit");
    QTest::addColumn<QModbusDevice::Error>("error");
    QTest::addColumn<QString>("text");

    using Unit = QModbusDataUnit;
    QTest::newRow("not connected")
        << false << Unit(Unit::HoldingRegisters, 40000, QVector<quint16>{24})
        << QModbusDevice::ConnectionError << QStringLiteral("Device not connected.");
    QTest::newRow("input registers are read only")
        << true << Unit(Unit::InputRegisters, 0, QVector<quint16>{1})
        << QModbusDevice::ProtocolError << QStringLiteral("Invalid Modbus request.");
    // 124 registers of two bytes each.
    QTest::newRow("more than 252 data bytes")
        << true << Unit(Unit::HoldingRegisters, 0, QVector<quint16>(124, 1))
        << QModbusDevice::ProtocolError << QStringLiteral("Invalid Modbus request.");
}

void tst_ModbusRtuUdp::refusedRequests()
{
    QFETCH(bool, connected);
    QFETCH(QModbusDataUnit, unit);
    QFETCH(QModbusDevice::Error, error);
    QFETCH(QString, text);

    if (connected) {
        openMaster(1000);
        bindPeer();
    }
    QSignalSpy errors(master.get(), &QModbusDevice::errorOccurred);
    // A refused request returns null and reports through errorOccurred exactly once.
    QCOMPARE(master->sendWriteRequest(unit, 3), nullptr);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(master->error(), error);
    QCOMPARE(master->errorString(), text);
    // After a time-out's worth of fake time, nothing has gone out.
    clock.advance(1000);
    QCoreApplication::processEvents();
    // peer is null in the not-connected row.
    QVERIFY(!peer || !peer->hasPendingDatagrams());
    QVERIFY(received.isEmpty());
}

void tst_ModbusRtuUdp::bindFailure()
{
    QUdpSocket holder;
    // holder takes the port on every address without asking for reuse.
    QVERIFY(holder.bind(QHostAddress(QHostAddress::Any), port));
    QUdpSocket second;
    // A plain bind to the same port fails, and its error string is the one the master must report
    // too.
    QVERIFY(!second.bind(port));
    QSignalSpy states(master.get(), &QModbusDevice::stateChanged);
    QVERIFY(!master->connectDevice());
    QCOMPARE(master->state(), QModbusDevice::UnconnectedState);
    // Two state changes, the last one back to unconnected.
    QCOMPARE(states.size(), 2);
    QCOMPARE(states.last().first().value<QModbusDevice::State>(), QModbusDevice::UnconnectedState);
    QCOMPARE(master->error(), QModbusDevice::ConnectionError);
    QCOMPARE(master->errorString(), second.errorString());
}

// Nothing listens at the converter's address: the kernel's refusals must
// neither break the master nor hide the time-out.
void tst_ModbusRtuUdp::unreachableConverterTimesOut()
{
    // No bindPeer, so nothing listens at 127.0.0.2.
    openMaster(100);
    Outcome first;
    Outcome second;
    watch(read(identityRead), &first);
    watch(read(identityRead), &second);
    // Each send is refused by the kernel before its time-out passes.
    for (int send = 0; send < 8 && !second.finished; ++send) {
        settle();
        clock.advance(100);
    }
    QTRY_VERIFY_WITH_TIMEOUT(second.finished, 3000);
    QCOMPARE(first.error, QModbusDevice::TimeoutError);
    QCOMPARE(second.error, QModbusDevice::TimeoutError);
    // The refusals did not drop the master out of the connected state.
    QCOMPARE(master->state(), QModbusDevice::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_ModbusRtuUdp)
#include "tst_modbusrtuudp.moc"
