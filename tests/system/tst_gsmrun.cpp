// The real server beside the panel simulator, with the simulated modem on
// one end of a pseudo-terminal pair and the other end as the server's modem
// port. The modem is set up and reported, alarms go by SMS to the recipients
// whose filters let them through, incoming SMS and USSD answers reach every
// configuration client, configuration command 12 answers, stores, applies
// and pushes (the status to its subscribers alone), the journal "gsm.log"
// fills; a silent modem, refused SMS, a vanishing port and a port that names
// no serial device all end with the modem working again.
#include "core/Paths.h"
#include "settings/GsmSettings.h"
#include "tests/notify/gsm/SmsSamples.h"
#include "tests/support/PtyPair.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/ServerRig.h"
#include "tools/modemsim/ModemSimulator.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

constexpr int bound = ServerRig::bound;
// A refusal that may pass is tried again after 10 s, then 20 s.
constexpr int slowBound = 60000;
// The server's first pauses after a refusal that may pass, less what a
// coarse timer may fire early.
constexpr qint64 firstPauseMs = 9500;
constexpr qint64 secondPauseMs = 19000;
constexpr quint8 configCanal = ServerRig::configCanal;
constexpr quint8 monitoringCanal = ServerRig::monitoringCanal;
constexpr qint8 setDescriptions = 7;
constexpr qint8 newEvent = 12;
constexpr qint8 restore = 19;
constexpr qint8 backup = 20;

constexpr qint8 gsmCode = 12;
namespace Sub {
constexpr quint8 set = 1;
constexpr quint8 get = 2;
constexpr quint8 settings = 3;
constexpr quint8 getPorts = 4;
constexpr quint8 setPort = 5;
constexpr quint8 ports = 6;
constexpr quint8 sendSms = 7;
constexpr quint8 smsReceived = 9;
constexpr quint8 sendUssd = 10;
constexpr quint8 ussdReceived = 11;
constexpr quint8 subscribe = 12;
constexpr quint8 level = 13;
constexpr quint8 model = 14;
constexpr quint8 operatorName = 15;
constexpr quint8 lastError = 16;
constexpr quint8 clearLog = 17;
constexpr quint8 getLogCount = 18;
constexpr quint8 logCount = 19;
constexpr quint8 getLogLines = 20;
constexpr quint8 logLines = 21;
constexpr quint8 smsSent = 22;
} // namespace Sub

// Recipients: two for every alarm, one switched off, one that excludes zone
// 5, and a "number" that would end the PDU and dial.
const QByteArray first = "+79161234567";
const QByteArray second = "+79169876543";
const QByteArray inactive = "+79031112233";
const QByteArray choosy = "+79035556677";
const QByteArray poisoned = QByteArray("123\x1a") + "ATD+79001234567;";

// The fire alarm on zone 5 "Склад" in partition 3 "Цех" (the panel numbers
// it 10), as an SMS tells it: no icon, date, time or number.
const QString fireSms = QStringLiteral(" Внимание! Опасность пожара, Цех, Склад, Раздел 3 (10)");

template <typename... Fields> QByteArray message(quint8 sub, const Fields &...fields)
{
    return LocalCanalClient::message(gsmCode, sub, fields...);
}

template <typename... Fields> bool readFields(const QByteArray &payload, Fields &...fields)
{
    QDataStream in(payload.mid(2));
    in.setVersion(LocalCanalClient::streamVersion);
    ((in >> fields), ...);
    return in.status() == QDataStream::Ok && in.atEnd();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An SMS-SUBMIT as the server must write it, worked out here on its own:
// international number in swapped semi-octets, UCS2 text of at most 70
// units.
QByteArray submitPdu(const QByteArray &phone, const QString &text)
{
    QByteArray digits = phone.startsWith('+') ? phone.mid(1) : phone;
    const int count = digits.size();
    if (count % 2 != 0)
        digits.append('F');
    QByteArray swapped;
    for (int i = 0; i + 1 < digits.size(); i += 2)
        swapped.append(digits.at(i + 1)).append(digits.at(i));
    QByteArray ucs2;
    for (const QChar c : text.left(70))
        ucs2.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
    const auto octet = [](int n) { return QByteArray::number(n, 16).rightJustified(2, '0'); };
    return "000100" + octet(count) + "91" + swapped + "0008" + octet(ucs2.size()) + ucs2.toHex();
}

QMap<QString, QString> serialPorts()
{
    QMap<QString, QString> ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        ports.insert(info.portName(), info.description());
    return ports;
}

// The configuration messages of command 12 one client received, in order of
// arrival, gathered as the test looks for them.
class GsmInbox {
public:
    GsmInbox(ServerRig &rig, bool other) : rig(rig), other(other) {}

    QList<QByteArray> of(quint8 sub)
    {
        QByteArray payload;
        while (other ? rig.takeOther(configCanal, gsmCode, payload, 0)
                     : rig.take(configCanal, gsmCode, payload, 0))
            received.append(payload);
        QList<QByteArray> found;
        for (const QByteArray &entry : qAsConst(received)) {
            if (entry.size() >= 2 && quint8(entry.at(1)) == sub)
                found.append(entry);
        }
        return found;
    }

    // Until the last message of the sub-command is `expected`.
    bool waitForLast(quint8 sub, const QByteArray &expected, int timeoutMs = bound)
    {
        return rig.app.waitFor(
            [&] {
                const QList<QByteArray> found = of(sub);
                return !found.isEmpty() && found.last() == expected;
            },
            timeoutMs);
    }

    bool waitForCount(quint8 sub, int count, int timeoutMs = bound)
    {
        return rig.app.waitFor([&] { return of(sub).size() >= count; }, timeoutMs);
    }

    // The journal lines pushed so far, in order.
    QStringList lines()
    {
        QStringList texts;
        for (const QByteArray &push : of(Sub::smsSent)) {
            qint32 index = -1;
            QString line;
            if (readFields(push, index, line) && index == texts.size())
                texts.append(line);
        }
        return texts;
    }

private:
    ServerRig &rig;
    const bool other;
    QList<QByteArray> received;
};

} // namespace

class TestGsmRun : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void modemReportedAndAlarmsSent();
    void incomingSmsAndUssdReachEveryClient();
    void command12_data();
    void command12();
    void silentModemComesBack();
    void alarmSmsWaitsForNetworkService();
    void finalRefusalsBlockNothing();
    void smsWithoutPromptIsTriedAgain();
    void everyTextCodingAndRefusals();
    void vanishingPortComesBack();
    void restoredPortThatIsNoSerialDevice();

private:
    GsmSettings record(const QString &port) const;
    // The server with "/Base/gsm.bin" holding `gsm` (none when empty), the
    // descriptions of zone 5 and partition 3, and the main client's inbox.
    bool start(const QByteArray &gsm, bool overTcp = false);
    bool pushFire();
    // The status as a subscriber sees it once the modem is set up.
    bool modemReported(GsmInbox &inbox);
    QString host() const { return line->hostSide; }

    std::unique_ptr<QTemporaryDir> lineDir;
    std::unique_ptr<PtyPair> line;
    std::unique_ptr<ModemSimulator> modem;
    std::unique_ptr<ServerRig> rig;
    std::unique_ptr<GsmInbox> inbox;
    int eventsPushed = 0;
};

void TestGsmRun::init()
{
    lineDir = std::make_unique<QTemporaryDir>();
    QVERIFY(lineDir->isValid());
    line = std::make_unique<PtyPair>(lineDir->path());
    QVERIFY(line->start());
    modem = std::make_unique<ModemSimulator>();
    QVERIFY(modem->open(line->panelSide));
    eventsPushed = 0;
}

void TestGsmRun::cleanup()
{
    if (rig) {
        QVERIFY(rig->stop());
        QVERIFY(!rig->app.hasFaultReport());
    }
    inbox.reset();
    rig.reset();
    modem.reset();
    line.reset();
    lineDir.reset();
}

GsmSettings TestGsmRun::record(const QString &port) const
{
    GsmSettings gsm;
    gsm.enabled = true;
    gsm.port = port;
    for (const QByteArray &phone : {first, second, inactive, choosy, poisoned})
        gsm.active.insert(QString::fromLatin1(phone), phone != inactive);
    gsm.notes.insert(QString::fromLatin1(first), QStringLiteral("дежурный"));
    gsm.excludedZones.insert(QString::fromLatin1(choosy), {5});
    return gsm;
}

bool TestGsmRun::start(const QByteArray &gsm, bool overTcp)
{
    rig = std::make_unique<ServerRig>(overTcp);
    QDir().mkpath(rig->basePath("/Base"));
    if ((!gsm.isEmpty() && !writeFile(rig->basePath(Paths::gsm), gsm)) || !rig->start())
        return false;
    inbox = std::make_unique<GsmInbox>(*rig, false);
    const QStringList zones = {{}, {}, {}, {}, QStringLiteral("Склад")};
    const QStringList parts = {{}, {}, QStringLiteral("Цех")};
    rig->send(configCanal, LocalCanalClient::message(setDescriptions, zones, QStringList(), parts,
                                                     QStringList()));
    return true;
}

// Stored, pushed to the monitoring client and acknowledged, so the dispatch
// has run.
bool TestGsmRun::pushFire()
{
    PanelEvent fire;
    fire.code = 44;
    fire.zone = 5;
    fire.part = 3;
    rig->panel.model().pushEvent(fire);
    ++eventsPushed;
    QByteArray push;
    return rig->take(monitoringCanal, newEvent, push, bound) &&
           rig->app.waitFor(
               [this] { return rig->panel.model().acknowledgedCount() == eventsPushed; }, bound);
}

bool TestGsmRun::modemReported(GsmInbox &client)
{
    return client.waitForLast(Sub::level, message(Sub::level, qint8(65))) &&
           client.waitForLast(Sub::model,
                              message(Sub::model, QByteArray("ZELVAN-SIM"), QByteArray("M100"),
                                      QByteArray("356938035643809"))) &&
           client.waitForLast(Sub::operatorName,
                              message(Sub::operatorName, qint8(1), QStringLiteral("ZELVAN"))) &&
           client.waitForLast(Sub::lastError, message(Sub::lastError, QString()));
}

// The stored record runs the modem from the start: set up, identified,
// signal and operator told to a subscriber, a later change too. A fire
// alarm goes to each active recipient whose filters pass it, once; the
// poisoned number is refused at once and never reaches the modem; an arming
// event sends nothing.
void TestGsmRun::modemReportedAndAlarmsSent()
{
    QVERIFY(start(record(host()).toBytes()));
    QVERIFY(rig->connectOther());
    GsmInbox other(*rig, true);
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(modemReported(*inbox));
    const QList<QByteArray> setUp = {"AT",     "ATE0",     "ATV1",        "AT+CMEE=2", "ATI",
                                     "AT+CSQ", "AT+CREG?", "AT+COPS=3,1", "AT+COPS?",  "AT+CMGF=0"};
    QCOMPARE(modem->commands().mid(0, setUp.size()), setUp);
    modem->setRssi(31);
    QVERIFY(inbox->waitForLast(Sub::level, message(Sub::level, qint8(100))));

    PanelEvent armed;
    armed.code = 24;
    armed.zone = 5;
    armed.part = 3;
    rig->panel.model().pushEvent(armed);
    ++eventsPushed;
    QVERIFY(pushFire());
    QVERIFY(other.waitForCount(Sub::smsSent, 3));
    const QStringList lines = other.lines();
    QCOMPARE(lines.size(), 3);
    QVERIFY(
        lines.at(0).endsWith(QStringLiteral("] Не отправлено: ") + QString::fromLatin1(poisoned)));
    QVERIFY(lines.at(1).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(first)));
    QVERIFY(lines.at(2).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(second)));
    QCOMPARE(inbox->lines(), lines);
    QCOMPARE(modem->submitted().size(), 2);
    QCOMPARE(modem->submitted().at(0).pdu, submitPdu(first, fireSms));
    QCOMPARE(modem->submitted().at(1).pdu, submitPdu(second, fireSms));
    QCOMPARE(modem->submitted().at(0).declaredLength, submitPdu(first, fireSms).size() / 2 - 1);
    QVERIFY(!modem->transcript().contains("ATD"));
    // The status went to the subscriber alone, before the lines that both
    // clients have.
    for (quint8 sub : {Sub::level, Sub::model, Sub::operatorName, Sub::lastError})
        QVERIFY(other.of(sub).isEmpty());

    QCOMPARE(rig->app.logText("gsm.log"), lines.join('\n') + '\n');
    rig->send(configCanal, message(Sub::getLogCount));
    rig->send(configCanal, message(Sub::getLogLines, qint32(1), quint8(5)));
    QVERIFY(inbox->waitForCount(Sub::logLines, 1));
    QCOMPARE(inbox->of(Sub::logCount), QList<QByteArray>{message(Sub::logCount, qint32(3))});
    QCOMPARE(inbox->of(Sub::logLines).first(),
             message(Sub::logLines, qint32(1), lines.at(1), qint32(2), lines.at(2)));
    rig->send(configCanal, message(Sub::clearLog));
    QVERIFY(other.waitForCount(Sub::logCount, 1));
    QCOMPARE(other.of(Sub::logCount).first(), message(Sub::logCount, qint32(0)));
    QCOMPARE(rig->app.logText("gsm.log"), QString());
}

void TestGsmRun::incomingSmsAndUssdReachEveryClient()
{
    // "Баланс" in UCS2.
    modem->setUssdAnswer("+CUSD: 0,\"04110430043B0430043D0441\",72", 300);
    QVERIFY(start(record(host()).toBytes()));
    QVERIFY(rig->connectOther());
    GsmInbox other(*rig, true);
    // Listed by the next poll, once both clients are there to be told.
    modem->storeSms(SmsSamples::gammuUcs2);
    rig->send(configCanal, message(Sub::sendUssd, QByteArray("*100#")));
    const QByteArray sms =
        message(Sub::smsReceived, first, SmsSamples::gammuTime, QStringLiteral("Пожар в зоне 5"));
    const QByteArray ussd = message(Sub::ussdReceived, QStringLiteral("Баланс"));
    for (GsmInbox *client : {inbox.get(), &other}) {
        QVERIFY(client->waitForLast(Sub::smsReceived, sms));
        QVERIFY(client->waitForLast(Sub::ussdReceived, ussd));
    }
    QCOMPARE(modem->ussdRequests(), QList<QByteArray>{"\"aa180c3602\",15"});
    QVERIFY(rig->app.waitFor([this] { return modem->storedSms().isEmpty(); }, bound));
    QCOMPARE(inbox->of(Sub::smsReceived).size(), 1);
}

void TestGsmRun::command12_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("local") << false;
    QTest::newRow("tcp") << true;
}

// From a fresh installation: the record and the ports read, the port tried
// for the run, the record stored, a test SMS; a port that names no serial
// device refused to the requester alone; the modem stopped by an empty
// port, which the file does not keep.
void TestGsmRun::command12()
{
    QFETCH(bool, overTcp);
    QVERIFY(start(QByteArray(), overTcp));
    QVERIFY(rig->connectOther());
    GsmInbox other(*rig, true);
    rig->send(configCanal, message(Sub::get));
    rig->send(configCanal, message(Sub::getPorts));
    QVERIFY(inbox->waitForCount(Sub::ports, 1));
    QCOMPARE(inbox->of(Sub::settings),
             QList<QByteArray>{message(Sub::settings) + GsmSettings().toBytes()});
    QCOMPARE(inbox->of(Sub::ports),
             QList<QByteArray>{message(Sub::ports, serialPorts(), QString())});

    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(inbox->waitForCount(Sub::lastError, 1));
    QCOMPARE(inbox->of(Sub::level), QList<QByteArray>{message(Sub::level, qint8(0))});
    QCOMPARE(inbox->of(Sub::model),
             QList<QByteArray>{message(Sub::model, QByteArray(), QByteArray(), QByteArray())});
    QCOMPARE(inbox->of(Sub::operatorName),
             QList<QByteArray>{message(Sub::operatorName, qint8(0), QString())});
    rig->send(configCanal, message(Sub::setPort, host()));
    QVERIFY(other.waitForLast(Sub::ports, message(Sub::ports, serialPorts(), host())));
    QVERIFY(modemReported(*inbox));
    QVERIFY(!QFile::exists(rig->basePath(Paths::gsm)));

    const GsmSettings stored = record(host());
    rig->send(configCanal, message(Sub::set) + stored.toBytes());
    QVERIFY(other.waitForLast(Sub::settings, message(Sub::settings) + stored.toBytes()));
    QCOMPARE(fileBytes(rig->basePath(Paths::gsm)), stored.toBytes());
    rig->send(configCanal, message(Sub::sendSms, QByteArray("12345"), QStringLiteral("x")));
    rig->send(configCanal, message(Sub::sendSms, second, QStringLiteral("Проверка связи")));
    QVERIFY(other.waitForCount(Sub::smsSent, 1));
    QVERIFY(other.lines().first().endsWith(QStringLiteral("] Отправлено: ") +
                                           QString::fromLatin1(second)));
    QCOMPARE(modem->submitted().size(), 1);
    QCOMPARE(modem->submitted().first().pdu, submitPdu(second, QStringLiteral("Проверка связи")));

    const QString victim = rig->basePath("/victim");
    QVERIFY(writeFile(victim, "не трогать"));
    rig->send(configCanal, message(Sub::setPort, victim));
    QVERIFY(inbox->waitForCount(Sub::ports, 3));
    QCOMPARE(inbox->of(Sub::lastError).last(),
             message(Sub::lastError,
                     QStringLiteral("Порт %1 не принят: нет такого последовательного устройства")
                         .arg(victim)));
    QCOMPARE(inbox->of(Sub::ports).last(), message(Sub::ports, serialPorts(), host()));

    rig->send(configCanal, message(Sub::setPort, QString()));
    QVERIFY(other.waitForLast(Sub::ports, message(Sub::ports, serialPorts(), QString())));
    QVERIFY(inbox->waitForLast(Sub::level, message(Sub::level, qint8(0))));
    QCOMPARE(fileBytes(rig->basePath(Paths::gsm)), stored.toBytes());
    QCOMPARE(fileBytes(victim), QByteArray("не трогать"));
    // Nothing of the status, nor the refusal, went to the other client.
    QCOMPARE(other.of(Sub::ports).size(), 2);
    for (quint8 sub : {Sub::level, Sub::model, Sub::operatorName, Sub::lastError})
        QVERIFY(other.of(sub).isEmpty());
}

// A modem that stops answering holds the alarm's SMS while the server keeps
// trying to wake it; once it answers it is set up anew and sends them.
void TestGsmRun::silentModemComesBack()
{
    QVERIFY(start(record(host()).toBytes()));
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(modemReported(*inbox));
    const int setUps = modem->commands().count("AT+CMGF=0");
    // Deaf to every line, and so to the wake-up too.
    modem->faults().add({"AT", ModemFaults::Kind::Silence, {}, 0});
    QVERIFY(pushFire());
    const int wakes = modem->commands().count("AT");
    QVERIFY(
        rig->app.waitFor([&] { return modem->commands().count("AT") >= wakes + 2; }, slowBound));
    QVERIFY(inbox->waitForCount(Sub::smsSent, 1));
    QCOMPARE(inbox->lines().size(), 1);
    QVERIFY(modem->submitted().isEmpty());
    modem->faults().clear();
    QVERIFY(inbox->waitForCount(Sub::smsSent, 3, slowBound));
    const QStringList lines = inbox->lines();
    QVERIFY(lines.at(1).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(first)));
    QVERIFY(lines.at(2).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(second)));
    QVERIFY(modem->commands().count("AT+CMGF=0") > setUps);
    QCOMPARE(modem->submitted().size(), 2);
}

// No network service for 20 s: the alarm's SMS waits, tried again after
// growing pauses, and goes once when service is back; the SMS behind it
// keeps its place. The first refusal and the outcome are journalled once
// each, not at every try.
void TestGsmRun::alarmSmsWaitsForNetworkService()
{
    modem->faults().add({"AT+CMGS", ModemFaults::Kind::Answer, "\r\n+CMS ERROR: 331\r\n", 0});
    QVERIFY(start(record(host()).toBytes()));
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(modemReported(*inbox));
    QElapsedTimer clock;
    clock.start();
    QList<qint64> triesMs;
    // Disconnected when the test returns, before the rig stops.
    const QObject scope;
    connect(modem.get(), &ModemSimulator::commandReceived, &scope, [&](const QByteArray &line) {
        if (line.startsWith("AT+CMGS="))
            triesMs.append(clock.elapsed());
    });
    QVERIFY(pushFire());
    QVERIFY(rig->app.waitFor([&] { return !triesMs.isEmpty(); }, bound));
    const qint64 outageEndMs = triesMs.first() + 20000;
    QVERIFY(rig->app.waitFor([&] { return clock.elapsed() >= outageEndMs; }, 2 * bound));
    modem->faults().clear();

    QVERIFY(inbox->waitForCount(Sub::smsSent, 3, slowBound));
    const QStringList lines = inbox->lines();
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(1).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(first)));
    QVERIFY(lines.at(2).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(second)));
    QCOMPARE(modem->submitted().size(), 2);
    QCOMPARE(modem->submitted().at(0).pdu, submitPdu(first, fireSms));
    QCOMPARE(modem->submitted().at(1).pdu, submitPdu(second, fireSms));
    // Refused at once and after 10 s, sent after 20 s more; the second SMS
    // was tried only then.
    QCOMPARE(triesMs.size(), 4);
    QVERIFY(triesMs.at(1) - triesMs.at(0) >= firstPauseMs);
    QVERIFY(triesMs.at(2) - triesMs.at(1) >= secondPauseMs);
    QVERIFY(triesMs.at(2) >= outageEndMs);
    const QString critical = rig->app.logText("Critical.log");
    QCOMPARE(critical.count(QStringLiteral("SMS на ")), 1);
    QVERIFY(critical.contains(
        QStringLiteral("] [GsmSMS::refused] SMS на %1 пока не отправлено: модем ответил \"+CMS "
                       "ERROR: 331\"; попытки продолжатся не меньше 10 мин")
            .arg(QString::fromLatin1(first))));
    QVERIFY(
        rig->app.logText("Info.log")
            .contains(QStringLiteral("] [GsmSMS::finishSubmit] SMS на %1 отправлено (попыток: 3)")
                          .arg(QString::fromLatin1(first))));
}

// Refusals that name the SMS as wrong: an AT+CMGS refused as an invalid PDU
// is given up after its three tries, a number the network does not know at
// once, each with one line in the process log; neither holds back the SMS
// behind it or the next alarm's.
void TestGsmRun::finalRefusalsBlockNothing()
{
    modem->faults().add({"AT+CMGS", ModemFaults::Kind::Answer, "\r\n+CMS ERROR: 304\r\n", 3});
    modem->faults().add(
        {ModemFaults::pduLine, ModemFaults::Kind::Answer, "\r\n+CMS ERROR: 1\r\n", 1});
    QVERIFY(start(record(host()).toBytes()));
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(modemReported(*inbox));
    QVERIFY(pushFire());
    QVERIFY(inbox->waitForCount(Sub::smsSent, 3, slowBound));
    QVERIFY(pushFire());
    QVERIFY(inbox->waitForCount(Sub::smsSent, 6, slowBound));
    QStringList verdicts;
    for (const QString &line : inbox->lines())
        verdicts.append(line.mid(line.indexOf("] ") + 2));
    const auto verdict = [](const char *text, const QByteArray &phone) {
        return QString::fromUtf8(text) + QString::fromLatin1(phone);
    };
    QCOMPARE(verdicts,
             (QStringList{verdict("Не отправлено: ", poisoned), verdict("Не отправлено: ", first),
                          verdict("Не отправлено: ", second), verdict("Не отправлено: ", poisoned),
                          verdict("Отправлено: ", first), verdict("Отправлено: ", second)}));
    // The first SMS never got past its AT+CMGS; the second was refused once.
    QCOMPARE(modem->submitted().size(), 3);
    QCOMPARE(modem->submitted().at(0).pdu, submitPdu(second, fireSms));
    QCOMPARE(rig->app.logText("gsm.log").count('\n'), 6);
    const QStringList critical = rig->app.logText("Critical.log").split('\n').filter("SMS на ");
    QCOMPARE(critical.size(), 2);
    QVERIFY(critical.at(0).endsWith(
        QStringLiteral("] [GsmSMS::giveUp] SMS на %1 не отправлено (попыток: 3): модем ответил "
                       "\"+CMS ERROR: 304\"")
            .arg(QString::fromLatin1(first))));
    QVERIFY(critical.at(1).endsWith(
        QStringLiteral("] [GsmSMS::giveUp] SMS на %1 не отправлено (попыток: 1): модем ответил "
                       "\"+CMS ERROR: 1\"")
            .arg(QString::fromLatin1(second))));
}

// A modem that gives no prompt for an SMS: it is woken, and the SMS goes on
// a later try, before the one behind it.
void TestGsmRun::smsWithoutPromptIsTriedAgain()
{
    modem->faults().add({"AT+CMGS", ModemFaults::Kind::Silence, {}, 1});
    QVERIFY(start(record(host()).toBytes()));
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(modemReported(*inbox));
    const int wakes = modem->commands().count("AT");
    QVERIFY(pushFire());
    QVERIFY(inbox->waitForCount(Sub::smsSent, 3, slowBound));
    const QStringList lines = inbox->lines();
    QVERIFY(lines.at(1).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(first)));
    QVERIFY(lines.at(2).endsWith(QStringLiteral("] Отправлено: ") + QString::fromLatin1(second)));
    QCOMPARE(modem->submitted().size(), 2);
    QCOMPARE(modem->submitted().first().pdu, submitPdu(first, fireSms));
    QVERIFY(modem->commands().count("AT") > wakes);
    QVERIFY(rig->app.logText("Critical.log")
                .contains(QStringLiteral("] [GsmSMS::refused] SMS на %1 пока не отправлено: модем "
                                         "не ответил на AT+CMGS")
                              .arg(QString::fromLatin1(first))));
}

// Every coding that carries 7-bit or UCS2 text reaches every client,
// whatever its class; data is deleted, and text that cannot be read stays in
// the modem, each with a line in the process log that is kept. A USSD
// request that cannot be sent is answered to its requester alone with why.
void TestGsmRun::everyTextCodingAndRefusals()
{
    struct Stored {
        QByteArray pdu;
        QByteArray sender;
        QDateTime time;
        QString text;
    };
    const QList<Stored> texts = {
        {"00000b919700214365f700116250412103002102c834", "+79001234567",
         QDateTime(QDate(2026, 5, 14), QTime(12, 30), Qt::OffsetFromUTC, 10800), "Hi"},
        {"07919761989901f0000b919761214365f700f142507131547000096376783e07bddd65", first,
         SmsSamples::gammuTime, "class one"},
        {QByteArray(SmsSamples::gammuUcs2).replace("f70008", "f70019"), first,
         SmsSamples::gammuTime, QStringLiteral("Пожар в зоне 5")},
        {QByteArray(SmsSamples::gammuNational).replace("f70000", "f700d0"), "89161234567",
         SmsSamples::gammuTime, "national"},
    };
    QVERIFY(start(record(host()).toBytes()));
    QVERIFY(rig->connectOther());
    GsmInbox other(*rig, true);
    // Listed by the next poll, once both clients are there to be told.
    for (int i = 0; i < texts.size(); ++i)
        modem->storeSms(texts.at(i).pdu, i + 1);
    modem->storeSms(QByteArray(SmsSamples::gammuNational).replace("f70000", "f70020"), 10);
    modem->storeSms("07919761989901f0000b919761214365f7000442507131547000020102", 11);
    rig->send(configCanal, message(Sub::sendUssd, QByteArray("*100# Баланс")));

    const QString refusal =
        QStringLiteral("USSD-запрос не отправлен: в нём есть знаки вне алфавита GSM");
    QVERIFY(inbox->waitForLast(Sub::ussdReceived, message(Sub::ussdReceived, refusal)));
    QList<QByteArray> pushes;
    for (const Stored &sms : texts)
        pushes.append(message(Sub::smsReceived, sms.sender, sms.time, sms.text));
    for (GsmInbox *client : {inbox.get(), &other}) {
        QVERIFY(client->waitForCount(Sub::smsReceived, pushes.size()));
        QCOMPARE(client->of(Sub::smsReceived), pushes);
    }
    QVERIFY(
        rig->app.waitFor([this] { return modem->storedSms().keys() == QList<int>{10}; }, bound));
    QVERIFY(other.of(Sub::ussdReceived).isEmpty());
    QVERIFY(modem->ussdRequests().isEmpty());
    const QString critical = rig->app.logText("Critical.log");
    QVERIFY(critical.contains("] [GsmSMS::sendUSSD] " + refusal));
    QVERIFY(critical.contains(
        QStringLiteral("] [GsmSMS::takeListing] Входящее SMS (номер 10 в памяти модема) не "
                       "прочитано и оставлено в памяти модема: от 89161234567, текст сжат")));
    QVERIFY(critical.contains(
        QStringLiteral("] [GsmSMS::takeDeliverPdu] Входящее SMS (номер 11 в памяти модема) "
                       "удалено: данные, не текст (кодировка 0x04)")));
}

// The line goes away under the server: the subscriber sees the port's error
// and the status reset; the alarm meanwhile waits, and goes once the line is
// back and the modem set up again.
void TestGsmRun::vanishingPortComesBack()
{
    QVERIFY(start(record(host()).toBytes()));
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(modemReported(*inbox));
    line.reset();
    QVERIFY(inbox->waitForLast(Sub::level, message(Sub::level, qint8(0))));
    QVERIFY(inbox->waitForLast(Sub::model,
                               message(Sub::model, QByteArray(), QByteArray(), QByteArray())));
    QVERIFY(inbox->waitForLast(Sub::operatorName, message(Sub::operatorName, qint8(0), QString())));
    QString error;
    QVERIFY(readFields(inbox->of(Sub::lastError).last(), error));
    QVERIFY(!error.isEmpty());

    QVERIFY(pushFire());
    line = std::make_unique<PtyPair>(lineDir->path());
    QVERIFY(line->start());
    QVERIFY(modem->open(line->panelSide));
    QVERIFY(modemReported(*inbox));
    QVERIFY(inbox->waitForCount(Sub::smsSent, 3, slowBound));
    QCOMPARE(modem->submitted().size(), 2);
    QCOMPARE(modem->submitted().at(1).pdu, submitPdu(second, fireSms));
}

// A backup restored with a modem port that names a regular file: the load
// never opens it and tells why; a serial port given afterwards brings the
// modem back.
void TestGsmRun::restoredPortThatIsNoSerialDevice()
{
    const GsmSettings good = record(host());
    QVERIFY(start(good.toBytes()));
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(modemReported(*inbox));
    rig->send(configCanal, LocalCanalClient::message(backup));
    QByteArray reply;
    QVERIFY(rig->take(configCanal, backup, reply));
    qint8 code = 0;
    QByteArray blob;
    QVERIFY(LocalCanalClient::readMessage(reply, code, blob));

    const QString victim = rig->basePath("/victim");
    QVERIFY(writeFile(victim, "не трогать"));
    const auto asField = [](const QByteArray &bytes) {
        QByteArray field;
        QDataStream out(&field, QIODevice::WriteOnly);
        out << bytes;
        return field;
    };
    QCOMPARE(blob.count(asField(good.toBytes())), 1);
    blob.replace(asField(good.toBytes()), asField(record(victim).toBytes()));
    rig->send(configCanal, LocalCanalClient::message(restore, blob));
    QVERIFY(rig->local.waitForDisconnected(bound));
    QVERIFY(rig->connectLocal(rig->local));
    inbox = std::make_unique<GsmInbox>(*rig, false);
    rig->send(configCanal, message(Sub::subscribe, true));
    QVERIFY(inbox->waitForLast(
        Sub::lastError,
        message(Sub::lastError,
                QStringLiteral("Порт %1 не является последовательным устройством").arg(victim))));
    QCOMPARE(inbox->of(Sub::level).last(), message(Sub::level, qint8(0)));
    QCOMPARE(fileBytes(victim), QByteArray("не трогать"));

    rig->send(configCanal, message(Sub::setPort, host()));
    QVERIFY(modemReported(*inbox));
}

QTEST_GUILESS_MAIN(TestGsmRun)
#include "tst_gsmrun.moc"
