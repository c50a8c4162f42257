// The modem driver in dialogue with the simulated modem on a pseudo-terminal
// pair: start-up, status, SMS out and in, USSD.
#include "tests/notify/gsm/JournalLines.h"
#include "tests/notify/gsm/ModemRig.h"
#include "tests/notify/gsm/SmsSamples.h"

namespace {

using namespace SmsSamples;

// Bounds real waiting in each QTRY; the pump moves the driver's clock, so driver time-outs pass
// much faster.
constexpr int waitMs = 15000;

// The set-up in the order the modem must receive it; AT+CMGF=0 ends it and is what ModemRig::setUp
// counts.
const QList<QByteArray> setUpCommands = {"AT",       "ATE0",     "ATV1",     "AT+CMEE=2",
                                         "ATI",      "AT+CSQ",   "AT+CREG?", "AT+COPS=3,1",
                                         "AT+COPS?", "AT+CMGF=0"};

} // namespace

class TestGsmSms : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startUpReportsTheModemOnce();
    void statusAnswers_data();
    void statusAnswers();
    void numericOperatorIsAskedByName();
    void smsToSeveralRecipients();
    void incomingSmsAreReportedAndDeleted();
    void unreadTextStaysInTheModem();
    void ussdAnswers_data();
    void ussdAnswers();
    void ussdRefusedWithAReason_data();
    void ussdRefusedWithAReason();
    void stopAndStartKeepQueuedSms();
    void promptNobodyAskedForIsCancelled();

private:
    // Made anew in init, so line, clock, spies and simulator start empty for each test.
    std::unique_ptr<ModemRig> rig;
};

void TestGsmSms::init()
{
    // A fresh pseudo-terminal pair per test; QVERIFY fails the test before its body if it cannot
    // start.
    rig = std::make_unique<ModemRig>();
    QVERIFY(rig->startLine());
}

void TestGsmSms::cleanup()
{
    // Ends driver, pump and line before the next test builds its own.
    rig.reset();
}

void TestGsmSms::startUpReportsTheModemOnce()
{
    rig->startDriver();
    QTRY_VERIFY_WITH_TIMEOUT(rig->setUp(), waitMs);
    // ESC ends whatever the modem was halfway through; AT wakes it.
    QVERIFY(rig->modem.transcript().startsWith("\x1b\r\nAT\r\n"));
    // The first ten commands must match the set-up list exactly.
    QCOMPARE(rig->modem.commands().mid(0, setUpCommands.size()), setUpCommands);

    // Two rounds of polls that find nothing new report nothing new.
    QTRY_VERIFY_WITH_TIMEOUT(rig->modem.commands().count("AT+CMGL=4") >= 2, waitMs);
    // Model and level are each reported once, however many polls ran.
    QCOMPARE(rig->model.size(), 1);
    QCOMPARE(rig->model.first(), (QList<QVariant>{QByteArray("ZELVAN-SIM"), QByteArray("M100"),
                                                  QByteArray("356938035643809")}));
    QCOMPARE(rig->level.size(), 1);
    QCOMPARE(rig->level.first().first().toInt(), 65);
    // The registration comes first, then the operator's name.
    QCOMPARE(rig->operatorState.size(), 2);
    QCOMPARE(rig->operatorState.last(), (QList<QVariant>{uchar(1), QString("ZELVAN")}));
    QVERIFY(rig->error.isEmpty());
    // Only the start-up ESC reaches the modem; polls send none.
    QCOMPARE(rig->modem.escapes(), 1);
}

// Rows map a raw rssi to the reported level (15 to 50, 31 and 50 to 100, 99 to 0) and a raw
// registration to the reported state, 7 becoming 0.
void TestGsmSms::statusAnswers_data()
{
    QTest::addColumn<int>("rssi");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("registration");
    QTest::addColumn<int>("state");
    QTest::newRow("rssi 0, registered roaming") << 0 << 3 << 5 << 5;
    QTest::newRow("rssi 15, state 7 unknown") << 15 << 50 << 7 << 0;
    QTest::newRow("rssi 31, searching") << 31 << 100 << 2 << 2;
    QTest::newRow("rssi 50, denied") << 50 << 100 << 3 << 3;
    QTest::newRow("rssi 99 (no signal), not registered") << 99 << 0 << 0 << 0;
}

void TestGsmSms::statusAnswers()
{
    QFETCH(int, rssi);
    QFETCH(int, level);
    QFETCH(int, registration);
    QFETCH(int, state);
    rig->startDriver();
    // Waits for the start-up level before changing the simulator, so the next wait sees the new
    // answer rather than the first.
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(rig->level, 0).toInt(), 65, waitMs);
    rig->modem.setRssi(rssi);
    rig->modem.setRegistration(registration);
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(rig->level, 0).toInt(), level, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(rig->operatorState, 0).toInt(), state, waitMs);
    // The operator's name survives the change of registration.
    QCOMPARE(ModemRig::last(rig->operatorState, 1).toString(), QString("ZELVAN"));
}

void TestGsmSms::numericOperatorIsAskedByName()
{
    // Makes the simulator answer AT+COPS? with the operator's number instead of its name.
    rig->modem.faults().add(
        {"AT+COPS?", ModemFaults::Kind::Answer, "\r\n+COPS: 0,2,\"25099\",2\r\n\r\nOK\r\n", 1});
    rig->startDriver();
    QTRY_COMPARE_WITH_TIMEOUT(ModemRig::last(rig->operatorState, 1).toString(), QString("ZELVAN"),
                              waitMs);
    QStringList names;
    for (const QList<QVariant> &signal : qAsConst(rig->operatorState))
        names.append(signal.at(1).toString());
    // The number stands in (without quotes) until the name is known.
    QCOMPARE(names, (QStringList{"", "25099", "ZELVAN"}));
    const QList<QByteArray> commands = rig->modem.commands();
    const int numeric = commands.indexOf("AT+COPS?");
    // After the numeric answer the driver sends AT+COPS=3,1 again to get the name.
    QVERIFY(commands.mid(numeric + 1).indexOf("AT+COPS=3,1") >= 0);
}

void TestGsmSms::smsToSeveralRecipients()
{
    const QList<QPair<QByteArray, QString>> messages = {
        {"+79161234567", QString::fromUtf8("Пожар в зоне 5")},
        {"79031112233", QString::fromUtf8(" Тревога, Раздел 2")},
        {"+12345678901", "A"},
    };
    // Slows each submission so that the later messages wait behind earlier ones.
    rig->modem.setSubmitDelay(300);
    rig->startDriver();
    // Queued while the modem is still being set up.
    for (const auto &message : messages)
        rig->gsm.sendMsg(message.first, message.second);
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), messages.size(), waitMs);

    const QList<ModemSimulator::Submitted> submitted = rig->modem.submitted();
    QCOMPARE(submitted.size(), messages.size());
    for (int i = 0; i < messages.size(); ++i) {
        // Outcomes come back in the order the messages were queued, each sent.
        QCOMPARE(rig->outcomes().at(i), qMakePair(messages.at(i).first, true));
        QCOMPARE(submitted.at(i).pdu,
                 GsmSMS::encodeSubmitPdu(messages.at(i).first, messages.at(i).second));
        // The declared length leaves out the one leading octet before the submit proper, hence the
        // +1; the hex holds two characters per octet.
        QCOMPARE(submitted.at(i).pdu.size(), (submitted.at(i).declaredLength + 1) * 2);
    }
    // The set-up goes before any SMS.
    const QList<QByteArray> commands = rig->modem.commands();
    const auto firstSubmit =
        std::find_if(commands.cbegin(), commands.cend(),
                     [](const QByteArray &line) { return line.startsWith("AT+CMGS="); });
    // indexOf gives -1 if the set-up is missing, so the check also needs the set-up to be present.
    QVERIFY(commands.indexOf("AT+CMGF=0") < int(firstSubmit - commands.cbegin()));
}

void TestGsmSms::incomingSmsAreReportedAndDeleted()
{
    // The one message altered below is reported with this critical line; ignoreMessage makes any
    // other critical line fail the test.
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression("^\\[GsmSMS::takeDeliverPdu\\] Входящее SMS \\(номер 7 в "
                                          "памяти модема\\) удалено: не SMS-DELIVER"));
    rig->modem.storeSms(gammuUcs2, 1);
    // The second part lies before the first one.
    rig->modem.storeSms(gammuSeptetPart2, 3);
    // The replaced octet makes this stored message no SMS-DELIVER, as the expected log line
    // states.
    rig->modem.storeSms(QByteArray(gammuNational).replace("f0000b", "f0020b"), 7);
    // The first part sits at index 300, after its second part at 3, so parts are joined by their
    // header, not by storage order.
    rig->modem.storeSms(gammuSeptetPart1, 300);
    rig->startDriver();
    // Four stored, two reported: the UCS2 text and the two 7-bit parts joined into one text.
    QTRY_COMPARE_WITH_TIMEOUT(rig->received.size(), 2, waitMs);
    QCOMPARE(rig->received.at(0), (QList<QVariant>{QByteArray("+79161234567"), gammuTime,
                                                   QString::fromUtf8("Пожар в зоне 5")}));
    QCOMPARE(rig->received.at(1),
             (QList<QVariant>{QByteArray("+79161234567"), gammuTime, QString("part one and two")}));
    // Every listed message, the unreadable one too, is deleted first thing.
    QTRY_VERIFY_WITH_TIMEOUT(rig->modem.storedSms().isEmpty(), waitMs);
    const QList<QByteArray> commands = rig->modem.commands();
    const int listing = commands.indexOf("AT+CMGL=4");
    // The deletions follow the listing at once in index order, the unreadable message at 7
    // included.
    QCOMPARE(commands.mid(listing + 1, 4),
             (QList<QByteArray>{"AT+CMGD=1,0", "AT+CMGD=3,0", "AT+CMGD=7,0", "AT+CMGD=300,0"}));
}

// Text of a coding that is not read here stays in the modem, told once
// however often it is listed again; data is deleted with a line; a message
// with a class is read and deleted like any other.
void TestGsmSms::unreadTextStaysInTheModem()
{
    const QByteArray classOne = "00000b919700214365f700116250412103002102c834";
    const QByteArray compressed = QByteArray(gammuNational).replace("f70000", "f70020");
    const QByteArray data = "07919761989901f0000b919761214365f7000442507131547000020102";
    rig->modem.storeSms(classOne, 2);
    rig->modem.storeSms(compressed, 4);
    rig->modem.storeSms(data, 5);
    // Collects critical lines while the driver runs, to show each message is told about once.
    const JournalLines critical;
    rig->startDriver();
    QTRY_COMPARE_WITH_TIMEOUT(rig->received.size(), 1, waitMs);
    QCOMPARE(rig->received.first(), (QList<QVariant>{QByteArray("+79001234567"),
                                                     QDateTime(QDate(2026, 5, 14), QTime(12, 30),
                                                               Qt::OffsetFromUTC, 10800),
                                                     QString("Hi")}));
    const int listings = rig->modem.commands().count("AT+CMGL=4");
    // Two more listings pass, so a repeated report about index 4 would show.
    QTRY_VERIFY_WITH_TIMEOUT(rig->modem.commands().count("AT+CMGL=4") >= listings + 2, waitMs);
    // Only the compressed text stays; the class-one message at 2 and the data at 5 are gone.
    QCOMPARE(rig->modem.storedSms().keys(), QList<int>{4});
    QCOMPARE(JournalLines::lines(),
             (QStringList{QString::fromUtf8("[GsmSMS::takeListing] Входящее SMS (номер 4 в памяти "
                                            "модема) не прочитано и оставлено в памяти модема: от "
                                            "89161234567, текст сжат или в неизвестной кодировке "
                                            "(кодировка 0x20)"),
                          QString::fromUtf8("[GsmSMS::takeDeliverPdu] Входящее SMS (номер 5 в "
                                            "памяти модема) удалено: данные, не текст (кодировка "
                                            "0x04)")}));
    // The extra listings reported nothing more.
    QCOMPARE(rig->received.size(), 1);
}

void TestGsmSms::ussdAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("text");
    // "+CUSD: <status>,<data>,<coding>": 15 is packed 7-bit, 72 UCS2.
    QTest::newRow("7-bit, 19 characters and a CR fill")
        << QByteArray("+CUSD: 0,\"c2303bec1e9775a0180ce6aac140d2aa10\",15")
        << "Balance: 100.50 RUB";
    QTest::newRow("7-bit, at sign inside")
        << QByteArray("+CUSD: 0,\"c2303bec9e83623098ab060349ab4216a81d4eb341618018\",15")
        << "Balans 100.50 RUB, mail a@b";
    QTest::newRow("UCS2")
        << QByteArray("+CUSD: 0,\"04110430043b0430043d0441003a0020003100300030002c0035003000200"
                      "44004430431002e\",72")
        << QString::fromUtf8("Баланс: 100,50 руб.");
}

void TestGsmSms::ussdAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);
    // The simulator answers any USSD request with this row's +CUSD line.
    rig->modem.setUssdAnswer(answer, 500);
    rig->startDriver();
    rig->gsm.sendUSSD("*100#");
    QTRY_COMPARE_WITH_TIMEOUT(rig->ussd.size(), 1, waitMs);
    QCOMPARE(rig->ussd.first().first().toString(), text);
    // The request goes out once, 7-bit packed with coding 15.
    QCOMPARE(rig->modem.ussdRequests(), (QList<QByteArray>{"\"aa180c3602\",15"}));
}

void TestGsmSms::ussdRefusedWithAReason_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("queuedBefore");
    QTest::addColumn<QString>("reason");
    // Cyrillic letters lie outside the GSM alphabet, so the request is refused before queuing.
    QTest::newRow("letters outside the GSM alphabet")
        << QByteArray("*100# Баланс") << 0
        << QString::fromUtf8("USSD-запрос не отправлен: в нём есть знаки вне алфавита GSM");
    // With the driver never started, filling the queue to maxQueuedCommands makes the next request
    // be refused.
    QTest::newRow("a modem that takes no lines")
        << QByteArray("*100#") << GsmSMS::maxQueuedCommands
        << QString::fromUtf8("USSD-запрос не отправлен: модем не отвечает");
}

// The requester is told why, and the process log keeps it.
void TestGsmSms::ussdRefusedWithAReason()
{
    QFETCH(QByteArray, request);
    QFETCH(int, queuedBefore);
    QFETCH(QString, reason);
    for (int i = 0; i < queuedBefore; ++i)
        QVERIFY(rig->gsm.sendUSSD("*100#").isEmpty());
    // The same reason reaches the process log as a critical line prefixed with the method.
    QTest::ignoreMessage(QtCriticalMsg, qUtf8Printable("[GsmSMS::sendUSSD] " + reason));
    QCOMPARE(rig->gsm.sendUSSD(request), reason);
}

void TestGsmSms::stopAndStartKeepQueuedSms()
{
    rig->startDriver();
    QTRY_VERIFY_WITH_TIMEOUT(rig->setUp() && !rig->model.isEmpty(), waitMs);
    // Stopping reports level 0 and empty model and operator, each once.
    rig->gsm.stop();
    // Closing resets what was reported, once.
    QCOMPARE(ModemRig::last(rig->level, 0).toInt(), 0);
    QCOMPARE(rig->model.last(), (QList<QVariant>{QByteArray(), QByteArray(), QByteArray()}));
    QCOMPARE(rig->operatorState.last(), (QList<QVariant>{uchar(0), QString()}));

    // Queued while stopped and sent once the driver starts again.
    rig->gsm.sendMsg("+79161234567", "queued while stopped");
    rig->gsm.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, waitMs);
    QCOMPARE(rig->outcomes().first(), qMakePair(QByteArray("+79161234567"), true));
    // The restart ran the whole set-up a second time.
    QVERIFY(rig->setUp(2));
}

void TestGsmSms::promptNobodyAskedForIsCancelled()
{
    rig->startDriver();
    QTRY_VERIFY_WITH_TIMEOUT(rig->setUp(), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(rig->modem.commands().count("AT+CMGL=4") >= 1, waitMs);
    // Counted before the stray prompt, so the single ESC that cancels it can be seen.
    const int escapes = rig->modem.escapes();
    // An SMS prompt with no submission pending.
    rig->modem.sendRaw("\r\n> ");
    QTRY_COMPARE_WITH_TIMEOUT(rig->modem.escapes(), escapes + 1, waitMs);
    // An SMS after the cancelled prompt still goes through, so the driver's dialogue stayed in
    // step.
    rig->gsm.sendMsg("+79161234567", "after the stray prompt");
    QTRY_COMPARE_WITH_TIMEOUT(rig->sent.size(), 1, waitMs);
    QCOMPARE(rig->outcomes().first().second, true);
}

QTEST_GUILESS_MAIN(TestGsmSms)
#include "tst_gsmsms.moc"
