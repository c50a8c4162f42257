// SMS the modem or the network will not take, on the driver's own timing:
// a refusal that may pass is tried again with growing pauses for the whole
// retry window, one that names the SMS as wrong is given up after its tries;
// either way the journal has the first failure and the outcome, not a line
// per try, and the SMS behind it wait their turn.
#include "tests/notify/gsm/JournalLines.h"
#include "tests/notify/gsm/ModemRig.h"

namespace {

constexpr int waitMs = 30000;
const QByteArray phone = "+79161234567";
const QByteArray otherPhone = "+79031112233";
const QString firstText = QStringLiteral("first");
const QString secondText = QStringLiteral("second");

QByteArray promptLineOf(const QByteArray &to, const QString &text)
{
    return "AT+CMGS=" + QByteArray::number(GsmSMS::encodeSubmitPdu(to, text).size() / 2 - 1);
}

} // namespace

class TestSmsRefusals : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void refusalClasses_data();
    void refusalClasses();
    void passingRefusalThatEnds();

private:
    // The first SMS is refused as the row says, the second queued behind
    // it; the second is let through once the first has its outcome.
    void sendTwo(const QByteArray &command, const QByteArray &answer, int times);
    QStringList journalOf(const QByteArray &to) const;

    std::unique_ptr<ModemRig> rig;
    // Clock readings of the first SMS's AT+CMGS lines, and of its outcome.
    QList<qint64> triesMs;
    qint64 outcomeMs = -1;
};

void TestSmsRefusals::init()
{
    rig = std::make_unique<ModemRig>();
    QVERIFY(rig->startLine());
    rig->pump.setLeaping(true);
    triesMs.clear();
    outcomeMs = -1;
    const QByteArray firstPrompt = promptLineOf(phone, firstText);
    connect(&rig->modem, &ModemSimulator::commandReceived, this,
            [this, firstPrompt](const QByteArray &line) {
                if (line == firstPrompt)
                    triesMs.append(rig->clock.monotonicMs());
            });
    // In the outcome's own call, before the driver writes the next line.
    connect(&rig->gsm, &GsmSMS::signalSMSsent, this, [this](const QByteArray &to) {
        if (to == phone) {
            outcomeMs = rig->clock.monotonicMs();
            rig->modem.faults().clear();
        }
    });
}

void TestSmsRefusals::cleanup()
{
    rig.reset();
}

void TestSmsRefusals::sendTwo(const QByteArray &command, const QByteArray &answer, int times)
{
    const ModemFaults::Kind kind =
        answer.isEmpty() ? ModemFaults::Kind::Silence : ModemFaults::Kind::Answer;
    rig->modem.faults().add({command, kind, "\r\n" + answer + "\r\n", times});
    rig->startDriver(ModemRig::retryTiming());
    rig->gsm.sendMsg(phone, firstText);
    rig->gsm.sendMsg(otherPhone, secondText);
}

QStringList TestSmsRefusals::journalOf(const QByteArray &to) const
{
    return JournalLines::lines().filter(QStringLiteral("SMS на %1 ").arg(QString::fromLatin1(to)));
}

void TestSmsRefusals::refusalClasses_data()
{
    const QByteArray prompt = "AT+CMGS";
    const QByteArray pdu = ModemFaults::pduLine;
    QTest::addColumn<QByteArray>("command");
    // Empty: no answer at all.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("passing");
    // Of a final refusal: the tries before it is given up.
    QTest::addColumn<int>("finalTries");

    QTest::newRow("331 no network service") << prompt << QByteArray("+CMS ERROR: 331") << true << 0;
    QTest::newRow("332 network time-out") << prompt << QByteArray("+CMS ERROR: 332") << true << 0;
    QTest::newRow("38 network out of order") << pdu << QByteArray("+CMS ERROR: 38") << true << 0;
    QTest::newRow("41 temporary failure") << pdu << QByteArray("+CMS ERROR: 41") << true << 0;
    QTest::newRow("42 congestion") << pdu << QByteArray("+CMS ERROR: 42") << true << 0;
    QTest::newRow("47 resources unavailable") << pdu << QByteArray("+CMS ERROR: 47") << true << 0;
    QTest::newRow("63, no cause of the table: as 41")
        << pdu << QByteArray("+CMS ERROR: 63") << true << 0;
    QTest::newRow("500 unknown error") << prompt << QByteArray("+CMS ERROR: 500") << true << 0;
    QTest::newRow("SIM busy (14)") << prompt << QByteArray("+CME ERROR: 14") << true << 0;
    QTest::newRow("SIM busy, spelled out")
        << prompt << QByteArray("+CME ERROR: SIM busy") << true << 0;
    QTest::newRow("no network service, spelled out")
        << prompt << QByteArray("+CMS ERROR: no network service") << true << 0;
    QTest::newRow("bare ERROR") << prompt << QByteArray("ERROR") << true << 0;
    QTest::newRow("silent to AT+CMGS") << prompt << QByteArray() << true << 0;
    QTest::newRow("no outcome for the PDU") << pdu << QByteArray() << true << 0;

    QTest::newRow("1 unassigned number") << pdu << QByteArray("+CMS ERROR: 1") << false << 1;
    QTest::newRow("unassigned number, spelled out")
        << pdu << QByteArray("+CMS ERROR: Unassigned (unallocated) number") << false << 1;
    QTest::newRow("unknown subscriber, spelled out")
        << pdu << QByteArray("+CMS ERROR: Unknown subscriber") << false << 1;
    QTest::newRow("195 invalid SME address") << pdu << QByteArray("+CMS ERROR: 195") << false << 1;
    QTest::newRow("144 coding not supported") << pdu << QByteArray("+CMS ERROR: 144") << false << 1;
    QTest::newRow("304 invalid PDU mode parameter")
        << prompt << QByteArray("+CMS ERROR: 304") << false << GsmSMS::maxAttempts;
    QTest::newRow("305 invalid text mode parameter")
        << prompt << QByteArray("+CMS ERROR: 305") << false << GsmSMS::maxAttempts;
    QTest::newRow("invalid characters in dial string")
        << prompt << QByteArray("+CME ERROR: invalid characters in dial string") << false
        << GsmSMS::maxAttempts;
}

// The first SMS is refused for as long as it is tried; the second, behind
// it, goes only after the first's outcome.
void TestSmsRefusals::refusalClasses()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, answer);
    QFETCH(bool, passing);
    QFETCH(int, finalTries);
    const JournalLines journal;
    sendTwo(command, answer, 0);
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 2, waitMs);
    QCOMPARE(rig->outcomes(), (QList<QPair<QByteArray, bool>>{{phone, false}, {otherPhone, true}}));
    QCOMPARE(journalOf(otherPhone), QStringList());
    const QStringList lines = journalOf(phone);
    QCOMPARE(lines.size(), passing ? 2 : 1);
    QVERIFY2(lines.last().startsWith(QStringLiteral("[GsmSMS::giveUp] SMS на %1 не отправлено "
                                                    "(попыток: %2)")
                                         .arg(QString::fromLatin1(phone))
                                         .arg(triesMs.size())),
             qPrintable(lines.last()));
    // The second was tried once, after the first's last try.
    const QList<QByteArray> commands = rig->modem.commands();
    const int second = commands.indexOf(promptLineOf(otherPhone, secondText));
    QCOMPARE(commands.lastIndexOf(promptLineOf(otherPhone, secondText)), second);
    QVERIFY(second > commands.lastIndexOf(promptLineOf(phone, firstText)));
    QCOMPARE(rig->modem.submitted().last().pdu, GsmSMS::encodeSubmitPdu(otherPhone, secondText));
    if (!passing) {
        QCOMPARE(triesMs.size(), finalTries);
        return;
    }
    QVERIFY2(lines.first().startsWith(QStringLiteral("[GsmSMS::refused] SMS на %1 пока не "
                                                     "отправлено")
                                          .arg(QString::fromLatin1(phone))),
             qPrintable(lines.first()));
    // Growing pauses, from the first up to the longest, for the whole
    // window; a silent answer adds its time-out to a pause.
    const GsmSMS::Timing timing = ModemRig::retryTiming();
    const qint64 slackMs = timing.replyMs + timing.submitMs + timing.settleMs;
    qint64 pauseMs = timing.firstRetryMs;
    for (int i = 1; i < triesMs.size(); ++i) {
        const qint64 gapMs = triesMs.at(i) - triesMs.at(i - 1);
        QVERIFY2(gapMs >= pauseMs && gapMs <= pauseMs + slackMs,
                 qPrintable(QStringLiteral("try %1 after %2 ms").arg(i).arg(gapMs)));
        pauseMs = qMin<qint64>(pauseMs * 2, timing.longestRetryMs);
    }
    QVERIFY(triesMs.size() >= 6);
    QVERIFY(outcomeMs - triesMs.first() >= timing.retryWindowMs);
    QVERIFY(outcomeMs - triesMs.first() <= timing.retryWindowMs + timing.longestRetryMs + slackMs);
}

// No service for three tries, then service: sent once, with the first
// failure and the success journalled.
void TestSmsRefusals::passingRefusalThatEnds()
{
    const JournalLines journal(true);
    sendTwo("AT+CMGS", "+CMS ERROR: 331", 3);
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 2, waitMs);
    QCOMPARE(rig->outcomes(), (QList<QPair<QByteArray, bool>>{{phone, true}, {otherPhone, true}}));
    QCOMPARE(rig->modem.submitted().size(), 2);
    QCOMPARE(rig->modem.submitted().first().pdu, GsmSMS::encodeSubmitPdu(phone, firstText));
    QCOMPARE(triesMs.size(), 4);
    const GsmSMS::Timing timing = ModemRig::retryTiming();
    QCOMPARE(triesMs.at(1) - triesMs.at(0), qint64(timing.firstRetryMs));
    QCOMPARE(triesMs.at(3) - triesMs.at(2), qint64(timing.firstRetryMs) * 4);
    const QString number = QString::fromLatin1(phone);
    QCOMPARE(journalOf(phone),
             (QStringList{QStringLiteral("[GsmSMS::refused] SMS на %1 пока не отправлено: модем "
                                         "ответил \"+CMS ERROR: 331\"; попытки продолжатся не "
                                         "меньше 10 мин")
                              .arg(number),
                          QStringLiteral("[GsmSMS::finishSubmit] SMS на %1 отправлено (попыток: "
                                         "4)")
                              .arg(number)}));
}

QTEST_GUILESS_MAIN(TestSmsRefusals)
#include "tst_smsrefusals.moc"
