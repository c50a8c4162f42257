// Configuration command 12 through the configuration canal of both channel
// servers, with the modem driver behind it talking to the simulated modem on
// a pseudo-terminal pair: the record read, stored and applied, the port set
// for the run alone, ports that name no serial device refused, the modem's
// status to its subscribers alone, test SMS and USSD requests, incoming SMS
// and USSD answers to every client, the journal "gsm.log", and requests of a
// wrong shape that change nothing.
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "tests/config/GsmCommandsRig.h"
#include "tests/notify/gsm/ModemRig.h"
#include "tests/notify/gsm/SmsSamples.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Each test function gets a fresh application directory, a simulated modem on a pseudo-terminal
// and a command rig built over that modem's driver, all made in init and dropped in reverse order
// in cleanup. A test feeds a request through the rig as if it came from a local or a TCP client.
// It then compares what the rig recorded as sent, either whole (sent, all()) or filtered to one
// sub-command (of()), against lists built by the helpers below. The stored record is read straight
// from the file under the base directory. Checks that depend on the modem's polling or reports
// wait up to waitMs.
constexpr int waitMs = 15000;
// Client descriptors the rig uses; localB appears only in statusToSubscribersAlone, where a second
// local client subscribes late.
constexpr qintptr localA = ConfigCanalRig::localA;
constexpr qintptr localB = ConfigCanalRig::localB;
constexpr qintptr tcpA = ConfigCanalRig::tcpA;
// Twelve digits after the plus, the shape the SMS test accepts; the refused numbers in that test
// are built around it.
const QByteArray phone = "+79161234567";
// The stamp every journal line begins with.
const QRegularExpression
    stamped(QStringLiteral("^\\[\\d\\d\\.\\d\\d\\.\\d\\d, \\d\\d:\\d\\d:\\d\\d\\] "));

using Sub = GsmCommands::GsmCommand;
using Sent = ConfigCanalRig::Sent;
using SentList = ConfigCanalRig::SentList;

// Passes the sub-command and fields to GsmCommandsRig, which frames them as a request or an
// expected reply.
template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return GsmCommandsRig::message(sub, fields...);
}

SentList toAll(const QByteArray &data)
{
    return ConfigCanalRig::toAll(data);
}

// The status subscribers of a test: the first local client and the TCP one.
SentList toSubscribers(const QByteArray &data)
{
    // SentList comparisons are order-sensitive, so pushes are expected to reach the local
    // subscriber before the TCP one.
    return {{true, localA, data}, {false, tcpA, data}};
}

// An empty array stands for a file that is missing or cannot be opened, so tests can compare
// directly against toBytes().
QByteArray storedRecord()
{
    QFile file(baseDir() + QLatin1String(Paths::gsm));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fills every map for the one phone number, so a round trip through the stream covers each field;
// only enabled and port vary between tests.
GsmSettings record(bool enabled, const QString &port)
{
    GsmSettings settings;
    settings.notes = {{QString::fromLatin1(phone), QStringLiteral("дежурный")}};
    settings.active = {{QString::fromLatin1(phone), true}};
    settings.excludedCodes = {{QString::fromLatin1(phone), {24}}};
    settings.excludedZones = {{QString::fromLatin1(phone), {7}}};
    settings.enabled = enabled;
    settings.port = port;
    return settings;
}

// The port list reply carries the serial port list and the port in force, which is empty when
// there is none.
QByteArray portsMessage(const QString &port)
{
    return message(Sub::Ports, ConfigProtocol::serialPortList(), port);
}

} // namespace

class TestGsmCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void replies_data();
    void replies();
    void setRunsOrStopsTheModem_data();
    void setRunsOrStopsTheModem();
    void setPortHoldsUntilTheNextRecord();
    void portThatIsNoSerialDeviceRefused_data();
    void portThatIsNoSerialDeviceRefused();
    void statusToSubscribersAlone();
    void testSmsJournalledAndPushed_data();
    void testSmsJournalledAndPushed();
    void journalCountLinesAndClear();
    void incomingSmsAndUssdToEveryClient();
    void malformedChangesNothing_data();
    void malformedChangesNothing();

private:
    // SMS on, with the modem on the line; true once it is set up and has
    // told its level.
    bool runModem();
    // A rising count of AT+CMGL=4 seen by the simulated modem shows that the driver is running and
    // polling.
    int polls() const { return modem->modem.commands().count("AT+CMGL=4"); }
    // The pseudo-terminal end the driver opens, used as the port in records.
    QString host() const { return modem->pty->hostSide; }

    // Built in this order in init; cleanup resets the rig first, then the modem whose driver the
    // rig was built from, and the directory last.
    std::unique_ptr<QTemporaryDir> appDir;
    std::unique_ptr<ModemRig> modem;
    std::unique_ptr<GsmCommandsRig> rig;
};

void TestGsmCommands::initTestCase()
{
    // Qt needs qintptr registered before it can be used as a queued signal argument.
    qRegisterMetaType<qintptr>("qintptr");
}

void TestGsmCommands::init()
{
    // The base directory is set before any component is built, so the record file and the journal
    // land in this test's own temporary directory.
    appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(appDir->isValid());
    AppGlobals::setBaseDir(appDir->path());
    QVERIFY(QDir(appDir->path()).mkpath("Base"));
    modem = std::make_unique<ModemRig>();
    // A QVERIFY failure in init fails the test before its body runs.
    QVERIFY(modem->startLine());
    // Short timings keep the polling and status waits well inside waitMs.
    modem->gsm.setTiming(ModemRig::quickTiming());
    rig = std::make_unique<GsmCommandsRig>(modem->gsm);
}

void TestGsmCommands::cleanup()
{
    rig.reset();
    modem.reset();
    appDir.reset();
}

bool TestGsmCommands::runModem()
{
    // The local client sends a record with SMS on and the host side as port. The function then
    // waits until the modem is set up and has reported level 65, the level every test expects
    // before setRssi changes it.
    rig->send(true, message(Sub::Set) + record(true, host()).toBytes());
    return QTest::qWaitFor(
        [this] { return modem->setUp() && ModemRig::last(modem->level, 0).toInt() == 65; }, waitMs);
}

void TestGsmCommands::replies_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<SentList>("expected");

    // The Get reply on a fresh record uses the same six fields that a record streams, all empty,
    // with SMS off and no port, in the Qt 5.13 stream format.
    QByteArray defaults;
    QDataStream out(&defaults, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << QMap<QString, QString>() << QMap<QString, bool>() << QMap<QString, QSet<quint8>>()
        << QMap<QString, QSet<quint16>>() << false << QString();
    // Get answers only the requester, whether it is a local or a TCP client.
    for (bool local : {true, false})
        QTest::addRow("get, %s", local ? "local" : "tcp")
            << local << message(Sub::Get)
            << ConfigCanalRig::toRequester(local, message(Sub::Settings) + defaults);
    QTest::newRow("ports") << false << message(Sub::GetPorts)
                           << ConfigCanalRig::toRequester(false, portsMessage(QString()));
    QTest::newRow("log count") << true << message(Sub::GetLogCount)
                               << ConfigCanalRig::toRequester(true,
                                                              message(Sub::LogCount, qint32(0)));
    // With nothing in the journal, a lines request yields the bare LogLines header with no entries
    // after it.
    QTest::newRow("lines of an empty journal")
        << false << message(Sub::GetLogLines, qint32(0), quint8(10))
        << ConfigCanalRig::toRequester(false, message(Sub::LogLines));
    // Unsubscribing without a subscription sends nothing, not even a status.
    QTest::newRow("unsubscribe without a subscription")
        << true << message(Sub::Subscribe, false) << SentList{};
    QTest::newRow("empty USSD request")
        << true << message(Sub::SendUssd, QByteArray()) << SentList{};
    // Sub-command numbers outside the handled set are dropped silently.
    for (quint8 sub : {0, 3, 6, 8, 9, 11, 13, 14, 15, 16, 19, 21, 22, 23, 200})
        QTest::addRow("sub-command %u ignored", sub)
            << true << ConfigCanalRig::message(GsmCommandsRig::code, sub) << SentList{};
}

void TestGsmCommands::replies()
{
    QFETCH(bool, local);
    QFETCH(QByteArray, request);
    QFETCH(SentList, expected);
    // The whole sent list is compared, so any push besides the expected reply fails the row.
    rig->send(local, request);
    QCOMPARE(rig->sent, expected);
}

void TestGsmCommands::setRunsOrStopsTheModem_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("withPort");
    QTest::addColumn<bool>("runs");
    QTest::newRow("on with a port") << true << true << true;
    QTest::newRow("off") << false << true << false;
    QTest::newRow("on without a port") << true << false << false;
}

// Every client is shown the record, which the file then holds; the modem
// runs only while SMS are on and it has a port.
void TestGsmCommands::setRunsOrStopsTheModem()
{
    QFETCH(bool, enabled);
    QFETCH(bool, withPort);
    QFETCH(bool, runs);
    // Each row starts with the modem already running, so it shows whether a new record keeps it
    // running or stops it. Clearing the sent list leaves only this Set's effects.
    QVERIFY(runModem());
    rig->sent.clear();
    const GsmSettings next = record(enabled, withPort ? host() : QString());
    rig->send(false, message(Sub::Set) + next.toBytes());

    // Every client gets the new record, not only the TCP requester.
    QCOMPARE(rig->all(), toAll(message(Sub::Settings) + next.toBytes()));
    QVERIFY(rig->settings == next);
    QCOMPARE(storedRecord(), next.toBytes());
    if (runs) {
        // A new AT+CMGL=4 after this point shows the driver kept polling after it took the record.
        const int before = polls();
        QTRY_VERIFY_WITH_TIMEOUT(polls() > before, waitMs);
        QCOMPARE(ModemRig::last(modem->level, 0).toInt(), 65);
    } else {
        // Stopping forgets what the modem told.
        QCOMPARE(ModemRig::last(modem->level, 0).toInt(), 0);
    }
}

// A port of its own runs the modem though SMS are off, and goes with the
// next record or start: the file keeps the stored one.
void TestGsmCommands::setPortHoldsUntilTheNextRecord()
{
    // SMS are off but the record names a port, so only SetPort can start the modem here.
    const GsmSettings stored = record(false, host());
    rig->send(true, message(Sub::Set) + stored.toBytes());
    rig->sent.clear();
    rig->send(false, message(Sub::SetPort, host()));
    // An accepted SetPort sends the port list with the new port to every client.
    QCOMPARE(rig->all(), toAll(portsMessage(host())));
    QTRY_VERIFY_WITH_TIMEOUT(ModemRig::last(modem->level, 0).toInt() == 65, waitMs);

    rig->sent.clear();
    rig->send(true, message(Sub::SetPort, QString()));
    QCOMPARE(rig->all(), toAll(portsMessage(QString())));
    // An empty port stops the modem at once, and the level is back to 0 without any wait.
    QCOMPARE(ModemRig::last(modem->level, 0).toInt(), 0);
    QCOMPARE(storedRecord(), stored.toBytes());
    rig->sent.clear();
    rig->send(true, message(Sub::Get));
    // Get reports the record in force, whose port SetPort has emptied, while the file still holds
    // the stored port.
    GsmSettings inForce = stored;
    inForce.port.clear();
    QCOMPARE(rig->all(),
             ConfigCanalRig::toRequester(true, message(Sub::Settings) + inForce.toBytes()));
}

void TestGsmCommands::portThatIsNoSerialDeviceRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("viaSetPort");
    // Each name is tried through Set and through SetPort: a regular file, a directory, a character
    // device and a path that does not exist.
    for (bool viaSetPort : {false, true}) {
        for (const char *name : {"file", ".", "/dev/null", "missing"})
            QTest::addRow("%s, %s", viaSetPort ? "set port" : "set", name)
                << QString::fromLatin1(name) << viaSetPort;
    }
}

// Neither written to nor stored: the requester alone is told why, as a
// status error; the rest of a new record is taken, and the modem runs on.
void TestGsmCommands::portThatIsNoSerialDeviceRefused()
{
    QFETCH(QString, name);
    QFETCH(bool, viaSetPort);
    // The empty regular file gives the "file" row a real file that is not a device; its size is
    // checked at the end to show nothing was written to it.
    QFile file(modem->dir.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Absolute names stand as they are, and the other names are placed in the modem rig's
    // directory.
    const QString port = name.startsWith('/') ? name : modem->dir.filePath(name);
    QVERIFY(runModem());
    const QByteArray before = storedRecord();
    rig->sent.clear();
    const Sent error{
        false, tcpA,
        message(Sub::LastError,
                QStringLiteral("Порт %1 не принят: нет такого последовательного устройства")
                    .arg(port))};
    // Qt Test fails the row unless exactly this portAccepted warning is logged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^\\[GsmCommands::portAccepted\\] "));
    if (viaSetPort) {
        rig->send(false, message(Sub::SetPort, port));
        // A refused SetPort answers only the TCP requester: first the error, then the port list
        // with the old port still in force.
        QCOMPARE(rig->all(), (SentList{error, {false, tcpA, portsMessage(host())}}));
        QCOMPARE(storedRecord(), before);
    } else {
        // The extra active number shows that the rest of the record is taken. The expected
        // broadcast and file then carry the old port in place of the refused one.
        GsmSettings next = record(true, port);
        next.active.insert(QStringLiteral("+79169876543"), true);
        rig->send(false, message(Sub::Set) + next.toBytes());
        next.port = host();
        QCOMPARE(rig->all(), SentList{error} + toAll(message(Sub::Settings) + next.toBytes()));
        QCOMPARE(storedRecord(), next.toBytes());
    }
    QCOMPARE(rig->settings.port, host());
    QCOMPARE(file.size(), 0);
    const int polled = polls();
    QTRY_VERIFY_WITH_TIMEOUT(polls() > polled, waitMs);
}

// A subscriber is told the whole status at once, alone, and every change
// after it; a client that unsubscribed or left is told nothing more.
void TestGsmCommands::statusToSubscribersAlone()
{
    // The whole status in the order a new subscriber gets it: level, manufacturer, model and IMEI,
    // operator state and name, and an empty last error.
    const auto wholeStatus = [](qint8 level, const QByteArray &manufacturer,
                                const QByteArray &model, const QByteArray &imei, qint8 state,
                                const QString &name) {
        return QList<QByteArray>{
            message(Sub::Level, level), message(Sub::Model, manufacturer, model, imei),
            message(Sub::Operator, state, name), message(Sub::LastError, QString())};
    };
    // The modem is not running yet, so the first subscriber gets the whole status with every value
    // zero or empty, sent to it alone.
    rig->send(true, message(Sub::Subscribe, true));
    SentList initial;
    for (const QByteArray &status : wholeStatus(0, {}, {}, {}, 0, QString()))
        initial.append({true, localA, status});
    QCOMPARE(rig->all(), initial);
    // The TCP client's own initial status is cleared away, so only later changes are compared.
    rig->send(false, message(Sub::Subscribe, true));
    rig->sent.clear();

    rig->send(true, message(Sub::SetPort, host()));
    const QByteArray named = message(Sub::Operator, qint8(1), QStringLiteral("ZELVAN"));
    QTRY_VERIFY_WITH_TIMEOUT(rig->of(Sub::Operator).contains({false, tcpA, named}), waitMs);
    QCOMPARE(rig->of(Sub::Level), toSubscribers(message(Sub::Level, qint8(65))));
    QCOMPARE(rig->of(Sub::Model),
             toSubscribers(message(Sub::Model, QByteArray("ZELVAN-SIM"), QByteArray("M100"),
                                   QByteArray("356938035643809"))));
    // The operator is pushed twice, first state 1 with no name and then with the name.
    QCOMPARE(rig->of(Sub::Operator),
             toSubscribers(message(Sub::Operator, qint8(1), QString())) + toSubscribers(named));
    QCOMPARE(rig->of(Sub::LastError), SentList{});

    // The local client unsubscribes, and the TCP client leaves and comes back under the same
    // descriptor.
    rig->send(true, message(Sub::Subscribe, false));
    emit rig->protocol.tcp.link.delConnection(tcpA);
    // The next connection with the same descriptor has not subscribed.
    emit rig->protocol.tcp.link.newConnection(tcpA);
    rig->sent.clear();
    // The level rises to 100 after the new signal strength, yet no client is told.
    modem->modem.setRssi(31);
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(modem->level, 0).toInt(), 100, waitMs);
    QCOMPARE(rig->sent, SentList{});

    // localB's request is fed straight to the local link. It is told the current values, not the
    // empty ones of the first subscription.
    emit rig->protocol.local.link.readyRead(localB, message(Sub::Subscribe, true));
    SentList now;
    for (const QByteArray &status :
         wholeStatus(100, "ZELVAN-SIM", "M100", "356938035643809", 1, QStringLiteral("ZELVAN")))
        now.append({true, localB, status});
    QCOMPARE(rig->all(), now);
}

void TestGsmCommands::testSmsJournalledAndPushed_data()
{
    QTest::addColumn<QByteArray>("networkAnswer");
    QTest::addColumn<QString>("verdict");
    // An empty network answer injects no fault, so the SMS goes out; the other row makes the modem
    // answer the PDU with a network error.
    QTest::newRow("sent") << QByteArray() << QStringLiteral("Отправлено: ");
    QTest::newRow("number refused by the network")
        << QByteArray("\r\n+CMS ERROR: 1\r\n") << QStringLiteral("Не отправлено: ");
}

// Only a number in full international form is sent to; the outcome is the
// journal's first line, pushed to every client.
void TestGsmCommands::testSmsJournalledAndPushed()
{
    QFETCH(QByteArray, networkAnswer);
    QFETCH(QString, verdict);
    if (!networkAnswer.isEmpty()) {
        modem->modem.faults().add(
            {ModemFaults::pduLine, ModemFaults::Kind::Answer, networkAnswer, 1});
        // Qt Test fails the row unless the critical message about this number is logged.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("SMS на \\+79161234567 не "));
    }
    rig->send(true, message(Sub::SetPort, host()));
    // Each refused number is sent from the local client: empty, without a plus, with a letter, too
    // long, and one carrying a Ctrl-Z and a dial command. The single submission and the missing
    // ATD checked below show that none of them reached the modem.
    for (const QByteArray &refused : {QByteArray(), QByteArray("12345"), QByteArray("+7916123456a"),
                                      QByteArray("+79161234567890123"),
                                      QByteArray("123\x1a"
                                                 "ATD+79001234567;")})
        rig->send(true, message(Sub::SendSms, refused, QStringLiteral("Проверка")));
    rig->send(false, message(Sub::SendSms, phone, QStringLiteral("Проверка")));
    QTRY_VERIFY_WITH_TIMEOUT(!rig->of(Sub::SmsSent).isEmpty(), waitMs);

    const QStringList lines = rig->journal.lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().contains(stamped));
    QVERIFY(lines.first().endsWith(verdict + QString::fromLatin1(phone)));
    // The journal index 0 and the line itself are pushed to every client.
    QCOMPARE(rig->of(Sub::SmsSent), toAll(message(Sub::SmsSent, qint32(0), lines.first())));
    QCOMPARE(modem->modem.submitted().size(), 1);
    QCOMPARE(modem->modem.submitted().first().pdu,
             GsmSMS::encodeSubmitPdu(phone, QStringLiteral("Проверка")));
    QVERIFY(!modem->modem.transcript().contains("ATD"));
}

// The number in a line ends at its first zero byte.
void TestGsmCommands::journalCountLinesAndClear()
{
    // Calls the outcome slot directly, without the modem. The second number is passed with its
    // length so the zero byte and its tail stay in the array.
    rig->commands.slotSMSsent(phone, true);
    rig->commands.slotSMSsent(QByteArray("+7916\0tail", 10), false);
    const QStringList lines = rig->journal.lines();
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(0).endsWith(QStringLiteral("] Отправлено: +79161234567")));
    QVERIFY(lines.at(1).endsWith(QStringLiteral("] Не отправлено: +7916")));
    QCOMPARE(rig->of(Sub::SmsSent), toAll(message(Sub::SmsSent, qint32(0), lines.at(0))) +
                                        toAll(message(Sub::SmsSent, qint32(1), lines.at(1))));

    rig->sent.clear();
    rig->send(false, message(Sub::GetLogCount));
    // A start of -1 asking for 3 lines gives index -1 with an empty line, then 0 and 1; the reply
    // stops at the journal's end.
    rig->send(false, message(Sub::GetLogLines, qint32(-1), quint8(3)));
    QCOMPARE(rig->all(), (SentList{{false, tcpA, message(Sub::LogCount, qint32(2))},
                                   {false, tcpA,
                                    message(Sub::LogLines, qint32(-1), QString(), qint32(0),
                                            lines.at(0), qint32(1), lines.at(1))}}));
    rig->sent.clear();
    // Clearing pushes a count of 0 to every client and empties the file.
    rig->send(true, message(Sub::ClearLog));
    QCOMPARE(rig->all(), toAll(message(Sub::LogCount, qint32(0))));
    QCOMPARE(QFileInfo(rig->journal.fileName()).size(), 0);
}

void TestGsmCommands::incomingSmsAndUssdToEveryClient()
{
    // A stored sample message for the driver's poll to find and report.
    modem->modem.storeSms(SmsSamples::gammuUcs2, 1);
    // "Баланс" in UCS2.
    modem->modem.setUssdAnswer("+CUSD: 0,\"04110430043B0430043D0441\",72", 100);
    rig->send(true, message(Sub::SetPort, host()));
    // The USSD request comes from the TCP client, yet the answer is expected at every client.
    rig->send(false, message(Sub::SendUssd, QByteArray("*100#")));
    QTRY_VERIFY_WITH_TIMEOUT(
        !rig->of(Sub::SmsReceived).isEmpty() && !rig->of(Sub::UssdReceived).isEmpty(), waitMs);

    QCOMPARE(rig->of(Sub::SmsReceived),
             toAll(message(Sub::SmsReceived, phone, SmsSamples::gammuTime,
                           QStringLiteral("Пожар в зоне 5"))));
    QCOMPARE(rig->of(Sub::UssdReceived),
             toAll(message(Sub::UssdReceived, QStringLiteral("Баланс"))));
    // The exact request bytes the modem received, in the form the driver encodes.
    QCOMPARE(modem->modem.ussdRequests(), QList<QByteArray>{"\"aa180c3602\",15"});
    // The driver deletes the received SMS from the modem's storage once it has handled it.
    QTRY_VERIFY_WITH_TIMEOUT(modem->modem.storedSms().isEmpty(), waitMs);
}

void TestGsmCommands::malformedChangesNothing_data()
{
    QTest::addColumn<QByteArray>("request");
    // Each row is a whole Set record with one byte less or more, or a sub-command with a field
    // missing or extra.
    const QByteArray whole = message(Sub::Set) + record(true, QString()).toBytes();
    QTest::newRow("record cut short") << whole.left(whole.size() - 1);
    QTest::newRow("record with a byte more") << whole + '\0';
    QTest::newRow("get with a field") << message(Sub::Get, qint8(1));
    QTest::newRow("port list with a field") << message(Sub::GetPorts, qint8(1));
    // Two bytes are shorter than the 32-bit length that a streamed QString begins with.
    QTest::newRow("port cut short") << message(Sub::SetPort) + QByteArray("\0\0", 2);
    QTest::newRow("SMS without its text") << message(Sub::SendSms, phone);
    QTest::newRow("USSD with a field more") << message(Sub::SendUssd, QByteArray("*100#"), true);
    QTest::newRow("subscribe without its flag") << message(Sub::Subscribe);
    QTest::newRow("log lines cut short") << message(Sub::GetLogLines, qint32(0));
    QTest::newRow("clear with a field") << message(Sub::ClearLog, qint8(1));
}

void TestGsmCommands::malformedChangesNothing()
{
    QFETCH(QByteArray, request);
    // Qt Test fails the row unless the critical "wrong format" message is logged.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("отброшен: неверный формат"));
    rig->send(true, request);
    QCOMPARE(rig->sent, SentList{});
    // No reply, no record change, no file and no journal line: the request left no trace.
    QVERIFY(rig->settings == GsmSettings());
    QVERIFY(!QFile::exists(baseDir() + QLatin1String(Paths::gsm)));
    QVERIFY(rig->journal.lines().isEmpty());
}

QTEST_GUILESS_MAIN(TestGsmCommands)
#include "tst_gsmcommands.moc"
