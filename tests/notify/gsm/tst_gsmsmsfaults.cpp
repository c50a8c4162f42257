// The modem driver against a modem that misbehaves: answers in pieces,
// unsolicited lines inside answers, silence, refusals, a modem or a port
// that vanishes, and numbers or port names that must not reach the modem.
// Every case ends with a driver that still works.
#include "tests/notify/gsm/ModemRig.h"
#include "tests/notify/gsm/SmsSamples.h"

#include <QFile>

#include <algorithm>

namespace {

using namespace SmsSamples;

constexpr int waitMs = 15000;
// Answers a byte at a time take long on a busy machine.
constexpr int slowWaitMs = 60000;
const QByteArray phone = "+79161234567";
const QByteArray otherPhone = "+79031112233";

// A short reply time-out for the cases that wait for one to pass.
GsmSMS::Timing impatientTiming()
{
    GsmSMS::Timing timing = ModemRig::quickTiming();
    timing.replyMs = 700;
    timing.submitMs = 3000;
    return timing;
}

} // namespace

class TestGsmSmsFaults : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void answersInPieces_data();
    void answersInPieces();
    void unsolicitedLinesInsideAnswers();
    void silentCommandWakesTheModemAgain();
    void sendOutcomeThatNeverComesIsRetried();
    void refusedSms_data();
    void refusedSms();
    void modemErrorReportedOnceThenCleared();
    void operatorKnownOnlyByNumber();
    void modemGoneSilentComesBack();
    void portVanishesAndComesBack();
    void badNumbersNeverReachTheModem_data();
    void badNumbersNeverReachTheModem();
    void portMustBeSerialDevice_data();
    void portMustBeSerialDevice();

private:
    std::unique_ptr<ModemRig> rig;
};

void TestGsmSmsFaults::init()
{
    rig = std::make_unique<ModemRig>();
    QVERIFY(rig->startLine());
}

void TestGsmSmsFaults::cleanup()
{
    rig.reset();
}

void TestGsmSmsFaults::answersInPieces_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("gapMs");
    QTest::newRow("every byte apart") << 1 << 0;
    QTest::newRow("two bytes: CR and LF apart") << 2 << 3;
    QTest::newRow("seven bytes") << 7 << 5;
    QTest::newRow("thirteen bytes, slow") << 13 << 40;
}

void TestGsmSmsFaults::answersInPieces()
{
    QFETCH(int, bytes);
    QFETCH(int, gapMs);
    rig->modem.setChunking(bytes, gapMs);
    rig->modem.storeSms(gammuSeptetPart1, 1);
    rig->modem.storeSms(gammuSeptetPart2, 2);
    rig->modem.setUssdAnswer("+CUSD: 0,\"aa180c3602\",15", 100);
    rig->startDriver();
    rig->gsm.sendMsg(phone, QString::fromUtf8("Пожар"));
    rig->gsm.sendUSSD("*100#");
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, slowWaitMs);
    QCOMPARE(rig->outcomes().first(), qMakePair(phone, true));
    QTRY_COMPARE_WITH_TIMEOUT(rig->received.size(), 1, slowWaitMs);
    QCOMPARE(rig->received.first().at(2).toString(), QString("part one and two"));
    QTRY_COMPARE_WITH_TIMEOUT(rig->ussd.size(), 1, slowWaitMs);
    QCOMPARE(rig->ussd.first().first().toString(), QString("*100#"));
    // An identification cut after "Manufacturer:" is still read whole.
    QCOMPARE(rig->model.size(), 1);
    QCOMPARE(rig->model.first().at(2).toByteArray(), QByteArray("356938035643809"));
    QCOMPARE(ModemRig::last(rig->level, 0).toInt(), 65);
    QVERIFY(rig->error.isEmpty());
}

void TestGsmSmsFaults::unsolicitedLinesInsideAnswers()
{
    // The new-message note stands between a listed header and its PDU.
    rig->modem.insertIntoAnswer("AT+CMGL", "+CMTI: \"SM\",2");
    rig->modem.storeSms(gammuUcs2, 1);
    rig->startDriver();
    QTRY_COMPARE_WITH_TIMEOUT(rig->received.size(), 1, waitMs);
    QCOMPARE(rig->received.first().at(2).toString(), QString::fromUtf8("Пожар в зоне 5"));

    // A USSD answer inside an identification, a ring inside a signal report.
    rig->modem.insertIntoAnswer("AT+CSQ", "RING");
    rig->modem.setRssi(31);
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(rig->level, 0).toInt(), 100, waitMs);
    rig->modem.setIdentity({"OTHER", "M200", "2.0", "490154203237518"});
    rig->modem.insertIntoAnswer("ATI", "+CUSD: 0,\"aa180c3602\",15");
    rig->gsm.stop();
    rig->gsm.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig->ussd.size(), 1, waitMs);
    QCOMPARE(rig->ussd.first().first().toString(), QString("*100#"));
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(rig->model, 0).toByteArray(), QByteArray("OTHER"),
                              waitMs);
    QCOMPARE(ModemRig::last(rig->model, 2).toByteArray(), QByteArray("490154203237518"));
}

void TestGsmSmsFaults::silentCommandWakesTheModemAgain()
{
    rig->modem.faults().add({"AT+CSQ", ModemFaults::Kind::Silence, {}, 1});
    rig->startDriver(impatientTiming());
    rig->gsm.sendMsg(phone, "after the silence");
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, waitMs);
    QCOMPARE(rig->outcomes().first(), qMakePair(phone, true));
    // Woken (ESC, AT) and set up again after the silence.
    QVERIFY(rig->modem.escapes() >= 2);
    QVERIFY(rig->setUp(1));
    QVERIFY(rig->modem.commands().count("ATE0") >= 2);
    QCOMPARE(ModemRig::last(rig->level, 0).toInt(), 65);
}

void TestGsmSmsFaults::sendOutcomeThatNeverComesIsRetried()
{
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("SMS на \\+79161234567 пока не "));
    rig->modem.faults().add({ModemFaults::pduLine, ModemFaults::Kind::Silence, {}, 1});
    rig->pump.setLeaping(true);
    rig->startDriver(ModemRig::retryTiming());
    rig->gsm.sendMsg(phone, "alarm");
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, waitMs);
    QCOMPARE(rig->outcomes().first(), qMakePair(phone, true));
    // Whether the first copy went is unknown: better twice than never.
    QCOMPARE(rig->modem.submitted().size(), 2);
    QCOMPARE(rig->modem.submitted().at(0).pdu, rig->modem.submitted().at(1).pdu);
}

void TestGsmSmsFaults::refusedSms_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("firstSent");
    QTest::addColumn<int>("submissions");
    QTest::newRow("AT+CMGS refused as invalid three times: given up")
        << QByteArray("AT+CMGS") << QByteArray("\r\n+CMS ERROR: 304\r\n") << 3 << false << 1;
    QTest::newRow("AT+CMGS refused once: sent on the next try")
        << QByteArray("AT+CMGS") << QByteArray("\r\nERROR\r\n") << 1 << true << 2;
    QTest::newRow("network refuses the number")
        << QByteArray(ModemFaults::pduLine) << QByteArray("\r\n+CMS ERROR: 1\r\n") << 1 << false
        << 2;
    QTest::newRow("network out of order once: sent on the next try")
        << QByteArray(ModemFaults::pduLine) << QByteArray("\r\n+CMS ERROR: 38\r\n") << 1 << true
        << 3;
    QTest::newRow("bare ERROR for the PDU: sent on the next try")
        << QByteArray(ModemFaults::pduLine) << QByteArray("\r\nERROR\r\n") << 1 << true << 3;
    // No answer at all: neither the prompt nor a refusal.
    QTest::newRow("AT+CMGS unanswered three times: sent when it answers")
        << QByteArray("AT+CMGS") << QByteArray() << 3 << true << 2;
    QTest::newRow("AT+CMGS unanswered once: sent on the next try")
        << QByteArray("AT+CMGS") << QByteArray() << 1 << true << 2;
}

// An empty answer stands for silence, which costs a reply time-out a try.
// The SMS behind the refused one waits for its outcome.
void TestGsmSmsFaults::refusedSms()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, answer);
    QFETCH(int, times);
    QFETCH(bool, firstSent);
    QFETCH(int, submissions);
    // The first failure, or the outcome of a final refusal: one line.
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("SMS на \\+79161234567 (пока )?не отправлено"));
    const bool silent = answer.isEmpty();
    rig->pump.setLeaping(true);
    rig->modem.faults().add(
        {command, silent ? ModemFaults::Kind::Silence : ModemFaults::Kind::Answer, answer, times});
    rig->startDriver(ModemRig::retryTiming());
    rig->gsm.sendMsg(phone, "first");
    rig->gsm.sendMsg(otherPhone, "second");
    // The macro takes the time-out unbracketed: a bare conditional would
    // become its polling step.
    const int outcomeWaitMs = silent ? slowWaitMs : waitMs;
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 2, outcomeWaitMs);
    // Each outcome names its own SMS, in the order they were given.
    QCOMPARE(rig->outcomes(),
             (QList<QPair<QByteArray, bool>>{{phone, firstSent}, {otherPhone, true}}));
    QCOMPARE(rig->modem.submitted().size(), submissions);
    QCOMPARE(rig->modem.submitted().last().pdu, GsmSMS::encodeSubmitPdu(otherPhone, "second"));
    // Tried no more than it may be.
    const QList<QByteArray> commands = rig->modem.commands();
    const auto tries =
        std::count_if(commands.cbegin(), commands.cend(),
                      [](const QByteArray &line) { return line.startsWith("AT+CMGS="); });
    QCOMPARE(int(tries), submissions + (command == "AT+CMGS" ? times : 0));
}

void TestGsmSmsFaults::modemErrorReportedOnceThenCleared()
{
    // Two answers in a row with the same error, then one without.
    for (const char *command : {"AT+CSQ", "AT+CREG?"})
        rig->modem.faults().add(
            {command, ModemFaults::Kind::Answer, "\r\n+CME ERROR: SIM not inserted\r\n", 1});
    rig->startDriver();
    QTRY_COMPARE_WITH_TIMEOUT(rig->error.size(), 2, waitMs);
    QCOMPARE(rig->error.at(0).first().toString(), QString("SIM not inserted"));
    QCOMPARE(rig->error.at(1).first().toString(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(rig->modem.commands().count("AT+CSQ") >= 3, waitMs);
    QCOMPARE(rig->error.size(), 2);
}

void TestGsmSmsFaults::operatorKnownOnlyByNumber()
{
    rig->modem.faults().add(
        {"AT+COPS?", ModemFaults::Kind::Answer, "\r\n+COPS: 0,2,\"25099\",2\r\n\r\nOK\r\n", 0});
    rig->startDriver();
    rig->gsm.sendMsg(phone, "the name never comes");
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, waitMs);
    QCOMPARE(rig->outcomes().first(), qMakePair(phone, true));
    QTRY_VERIFY_WITH_TIMEOUT(rig->modem.commands().count("AT+CMGL=4") >= 3, waitMs);
    // The name is asked for once a poll, not in a loop that starves the rest.
    const QList<QByteArray> commands = rig->modem.commands();
    QVERIFY(commands.count("AT+COPS=3,1") <= commands.count("AT+CMGL=4") + 2);
    QCOMPARE(ModemRig::last(rig->operatorState, 1).toString(), QString("25099"));
}

void TestGsmSmsFaults::modemGoneSilentComesBack()
{
    rig->startDriver(impatientTiming());
    QTRY_VERIFY_WITH_TIMEOUT(rig->setUp(), waitMs);
    rig->modem.close();
    rig->gsm.sendMsg(phone, "while the modem is away");
    // The driver keeps trying to wake it; the SMS waits.
    const qint64 closedAt = rig->clock.monotonicMs();
    QTRY_VERIFY_WITH_TIMEOUT(rig->clock.monotonicMs() - closedAt >= 1500, waitMs);
    QVERIFY(rig->sent.isEmpty());
    QVERIFY(rig->modem.open(rig->pty->panelSide));
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, waitMs);
    QCOMPARE(rig->outcomes().first(), qMakePair(phone, true));
    QVERIFY(rig->modem.commands().count("ATE0") >= 2);
}

void TestGsmSmsFaults::portVanishesAndComesBack()
{
    rig->startDriver();
    QTRY_VERIFY_WITH_TIMEOUT(rig->setUp() && !rig->model.isEmpty(), waitMs);
    const int models = rig->model.size();
    rig->dropLine();
    // What was reported is reset, once, and the port's failure is reported.
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(rig->level, 0).toInt(), 0, waitMs);
    QCOMPARE(rig->model.size(), models + 1);
    QCOMPARE(rig->model.last(), (QList<QVariant>{QByteArray(), QByteArray(), QByteArray()}));
    QCOMPARE(rig->operatorState.last(), (QList<QVariant>{uchar(0), QString()}));
    QVERIFY(!ModemRig::last(rig->error, 0).toString().isEmpty());

    rig->gsm.sendMsg(phone, "while the port is away");
    QVERIFY(rig->startLine());
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, waitMs);
    QCOMPARE(rig->outcomes().first(), qMakePair(phone, true));
    QCOMPARE(ModemRig::last(rig->error, 0).toString(), QString());
    QCOMPARE(ModemRig::last(rig->level, 0).toInt(), 65);
}

void TestGsmSmsFaults::badNumbersNeverReachTheModem_data()
{
    QTest::addColumn<QByteArray>("number");
    QTest::newRow("Ctrl-Z and a dial command") << QByteArray("123\x1a"
                                                             "ATD+79001234567;");
    QTest::newRow("ESC") << QByteArray("+7916\x1b");
    QTest::newRow("21 digits") << QByteArray("123456789012345678901");
    QTest::newRow("a line end") << QByteArray("+7916\r\nATH");
}

void TestGsmSmsFaults::badNumbersNeverReachTheModem()
{
    QFETCH(QByteArray, number);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[GsmSMS::sendMsg\\] SMS не"));
    rig->startDriver();
    QTRY_VERIFY_WITH_TIMEOUT(rig->setUp(), waitMs);
    rig->gsm.sendMsg(number, "x");
    // Refused at once, in the call itself.
    QCOMPARE(rig->outcomes(), (QList<QPair<QByteArray, bool>>{{number, false}}));
    rig->gsm.sendMsg(phone, "next");
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 2, waitMs);
    QCOMPARE(rig->outcomes().last(), qMakePair(phone, true));
    QCOMPARE(rig->modem.submitted().size(), 1);
    QVERIFY(!rig->modem.transcript().contains("ATD"));
    QVERIFY(!rig->modem.transcript().contains("ATH"));
}

void TestGsmSmsFaults::portMustBeSerialDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    QTest::newRow("regular file") << "file"
                                  << "не является последовательным устройством";
    QTest::newRow("directory") << "."
                               << "не является последовательным устройством";
    QTest::newRow("character device that is no tty") << "/dev/null"
                                                     << "не является последовательным устройством";
    QTest::newRow("missing") << "missing"
                             << "не найден";
}

void TestGsmSmsFaults::portMustBeSerialDevice()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    QFile file(rig->dir.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString port = name.startsWith('/') ? name : rig->dir.filePath(name);
    rig->gsm.changePort(port);
    rig->gsm.start();
    QCOMPARE(ModemRig::last(rig->error, 0).toString(), QString("Порт %1 %2").arg(port, error));
    QCOMPARE(file.size(), 0);
    // The next name that is a serial port is taken.
    rig->gsm.changePort(rig->pty->hostSide);
    QTRY_VERIFY_WITH_TIMEOUT(rig->setUp(), waitMs);
    QCOMPARE(ModemRig::last(rig->error, 0).toString(), QString());
}

QTEST_GUILESS_MAIN(TestGsmSmsFaults)
#include "tst_gsmsmsfaults.moc"
