#include "notify/gsm/GsmSMS.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <utility>

namespace {

const QByteArray wakeLine = QByteArrayLiteral("\x1b\r\nAT\r\n");

const QList<QByteArray> pollLines = {"AT+CSQ\r\n", "AT+CREG?\r\n", "AT+COPS?\r\n", "AT+CMGL=4\r\n"};
constexpr int pollWhenFewerThan = 4;

// Where the serial port looks for a port of that name.
QString devicePath(const QString &portName)
{
    return portName.startsWith('/') ? portName : QStringLiteral("/dev/") + portName;
}

// Drivers of serial lines in /proc/tty/drivers: real ports (USB adapters
// included) and pseudo-terminal slaves, which bridges to remote modems use.
bool isSerialDriverOf(dev_t device)
{
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = drivers.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || (fields.at(4) != "serial" && fields.at(4) != "pty:slave"))
            continue;
        const QList<QByteArray> range = fields.at(3).split('-');
        const uint first = range.first().toUInt();
        const uint last = range.last().toUInt();
        if (fields.at(2).toUInt() == major(device) && minor(device) >= first &&
            minor(device) <= last)
            return true;
    }
    return false;
}

} // namespace

// The port is a child so that it moves along with the driver.
GsmSMS::GsmSMS(Clock &clock, QObject *parent)
    : QObject(parent), port(this), clock(clock), pollTimer(clock.createTimer(this)),
      replyTimer(clock.createTimer(this)), retryTimer(clock.createTimer(this)), parts(clock)
{
    pollTimer->setTimerType(Qt::CoarseTimer);
    replyTimer->setSingleShot(true);
    // Named, so that whoever drives the clock can see an answer is awaited.
    replyTimer->setObjectName(QStringLiteral("replyTimer"));
    retryTimer->setSingleShot(true);
    connect(pollTimer, &ClockTimer::timeout, this, &GsmSMS::poll);
    connect(replyTimer, &ClockTimer::timeout, this, &GsmSMS::replyTimedOut);
    connect(retryTimer, &ClockTimer::timeout, this, &GsmSMS::sendNext);
    connect(&port, &QSerialPort::readyRead, this, &GsmSMS::readyRead);
    connect(&port, &QSerialPort::errorOccurred, this, &GsmSMS::errorOccurred);
}

GsmSMS::~GsmSMS()
{
    stop();
}

bool GsmSMS::isValidPhone(const QString &phone)
{
    static const QRegularExpression pattern(QStringLiteral("^[+]?[0-9]{11,16}$"));
    return pattern.match(phone).hasMatch();
}

bool GsmSMS::isDialable(const QByteArray &phone)
{
    const QByteArray digits = phone.startsWith('+') ? phone.mid(1) : phone;
    if (digits.isEmpty() || digits.size() > 20)
        return false;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool GsmSMS::isSerialDevice(const QString &portName)
{
    if (portName.isEmpty())
        return false;
    struct stat info {};
    if (::stat(QFile::encodeName(devicePath(portName)).constData(), &info) != 0 ||
        !S_ISCHR(info.st_mode))
        return false;
    return isSerialDriverOf(info.st_rdev);
}

void GsmSMS::changePort(const QString &name)
{
    if (!running) {
        portName = name;
        return;
    }
    if (name == portName)
        return;
    stop();
    portName = name;
    start();
}

void GsmSMS::start()
{
    if (running)
        return;
    running = true;
    openPort();
}

void GsmSMS::stop()
{
    if (!running)
        return;
    running = false;
    closePort();
}

void GsmSMS::sendMsg(const QByteArray &phone, const QString &msg)
{
    if (msg.isEmpty())
        return;
    const QByteArray pdu = encodeSubmitPdu(phone, msg);
    if (pdu.isEmpty()) {
        // A Ctrl-Z in a "number" would end the PDU and run the rest as a
        // modem command: nothing but digits goes near the modem.
        qCritical("[GsmSMS::sendMsg] SMS не отправлено: номер (байты %s) не из цифр или длиннее "
                  "20 цифр",
                  phone.toHex().constData());
        emit signalSMSsent(phone, false);
        return;
    }
    if (outbox.size() >= maxQueuedSms) {
        qCritical("[GsmSMS::sendMsg] SMS на %s не отправлено: в очереди уже %d SMS",
                  phone.constData(), maxQueuedSms);
        emit signalSMSsent(phone, false);
        return;
    }
    OutgoingSms sms;
    sms.phone = phone;
    sms.pdu = pdu;
    outbox.append(sms);
    sendNext();
}

QString GsmSMS::sendUSSD(const QByteArray &msg)
{
    if (msg.isEmpty())
        return {};
    QByteArray packed;
    QString refusal;
    if (!encodeUssd(msg, packed))
        refusal = QStringLiteral("USSD-запрос не отправлен: в нём есть знаки вне алфавита GSM");
    else if (commands.size() >= maxQueuedCommands)
        refusal = QStringLiteral("USSD-запрос не отправлен: модем не отвечает");
    if (!refusal.isEmpty()) {
        qCritical("[GsmSMS::sendUSSD] %s", qUtf8Printable(refusal));
        return refusal;
    }
    commands.append("AT+CUSD=1,\"" + packed.toHex() + "\",15\r\n");
    sendNext();
    return {};
}

void GsmSMS::readyRead()
{
    const QList<ModemLineReader::Item> items = reader.feed(port.readAll());
    for (const ModemLineReader::Item &item : items) {
        // A receiver of a signal may stop the driver halfway through.
        if (!port.isOpen())
            return;
        takeItem(item);
    }
}

void GsmSMS::errorOccurred(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    setLastError(port.errorString());
    if (port.isOpen()) {
        closePort();
        startPollTimer();
    }
}

void GsmSMS::openPort()
{
    closePort();
    if (portName.isEmpty())
        return;
    if (portNameAccepted()) {
        port.setPortName(portName);
        port.setBaudRate(QSerialPort::Baud9600);
        port.setDataBits(QSerialPort::Data8);
        port.setParity(QSerialPort::NoParity);
        port.setStopBits(QSerialPort::OneStop);
        port.setFlowControl(QSerialPort::NoFlowControl);
        if (port.open(QIODevice::ReadWrite)) {
            setLastError(QString());
            sendNext();
        }
    }
    // Also after a failure: the next tick tries again.
    startPollTimer();
}

// The name comes from the configuration or from a restored backup: nothing
// but a serial device is opened, let alone written to.
bool GsmSMS::portNameAccepted()
{
    if (isSerialDevice(portName))
        return true;
    setLastError(
        QFileInfo::exists(devicePath(portName))
            ? QStringLiteral("Порт %1 не является последовательным устройством").arg(portName)
            : QStringLiteral("Порт %1 не найден").arg(portName));
    return false;
}

void GsmSMS::closePort()
{
    stopPollTimer();
    replyTimer->stop();
    // Whether the modem sent it is unknown: the SMS goes again, so an alarm
    // is sent twice rather than lost.
    if (stage == Stage::Submit)
        refused(std::exchange(inFlight, {}), SmsRefusal::Kind::Passing,
                QStringLiteral("порт модема закрыт до исхода"));
    stage = Stage::Idle;
    ready = false;
    answer.clear();
    commands.clear();
    reader.clear();
    if (port.isOpen())
        port.close();
    resetReportedState();
}

void GsmSMS::resetReportedState()
{
    if (level != 0) {
        level = 0;
        emit signalLevel(0);
    }
    if (!manufacturer.isEmpty()) {
        manufacturer.clear();
        model.clear();
        imei.clear();
        emit signalModel({}, {}, {});
    }
    if (registration != 0 || !operatorName.isEmpty()) {
        registration = 0;
        operatorName.clear();
        emit signalOperator(0, QString());
    }
}

void GsmSMS::sendNext()
{
    if (!port.isOpen() || stage != Stage::Idle)
        return;
    if (!ready) {
        writeLine(Stage::Wake, wakeLine, timing.replyMs);
    } else if (!commands.isEmpty()) {
        writeLine(Stage::Command, commands.takeFirst(), timing.replyMs);
    } else if (!outbox.isEmpty()) {
        // The SMS behind a refused one wait for it: they keep their order.
        const OutgoingSms &head = outbox.first();
        const qint64 waitMs = head.dueMs - clock.monotonicMs();
        if (waitMs > 0) {
            retryTimer->start(int(waitMs));
            return;
        }
        const int octets = head.pdu.size() / 2 - 1;
        writeLine(Stage::Prompt, "AT+CMGS=" + QByteArray::number(octets) + '\r', timing.replyMs);
    }
}

void GsmSMS::writeLine(Stage next, const QByteArray &line, int timeoutMs)
{
    stage = next;
    currentLine = line;
    answer.clear();
    port.write(line);
    replyTimer->start(timeoutMs);
}

void GsmSMS::startPollTimer()
{
    if (!pollTimer->isActive())
        pollTimer->start(timing.pollMs);
}

void GsmSMS::stopPollTimer()
{
    pollTimer->stop();
}

void GsmSMS::poll()
{
    if (!port.isOpen()) {
        openPort();
        return;
    }
    operatorRequeried = false;
    if (ready && commands.size() < pollWhenFewerThan)
        commands.append(pollLines);
    sendNext();
}

void GsmSMS::replyTimedOut()
{
    replyTimer->stop();
    if (stage == Stage::Settle) {
        stage = Stage::Idle;
        becomeReady();
        sendNext();
        return;
    }
    const Stage was = stage;
    stage = Stage::Idle;
    answer.clear();
    if (was == Stage::Prompt && !outbox.isEmpty()) {
        // A modem that never gives the prompt is busy or not yet back: the
        // SMS waits for it, but not for ever.
        port.write(QByteArray(1, escape));
        refused(outbox.takeFirst(), SmsRefusal::Kind::Passing,
                QStringLiteral("модем не ответил на AT+CMGS"));
    } else if (was == Stage::Submit) {
        refused(std::exchange(inFlight, {}), SmsRefusal::Kind::Passing,
                QStringLiteral("исход не пришёл за %1 с").arg(timing.submitMs / 1000));
    }
    // Whatever the modem is doing now, it is woken and set up again first.
    ready = false;
    sendNext();
}

// The SMS goes back to the head of the outbox until it has been tried long
// enough: after a final refusal a few times a poll apart, after one that may
// pass for the retry window with growing pauses.
void GsmSMS::refused(OutgoingSms sms, SmsRefusal::Kind kind, const QString &why)
{
    sms.lastRefusal = why;
    const qint64 nowMs = clock.monotonicMs();
    const bool passing = kind == SmsRefusal::Kind::Passing;
    if (passing && sms.firstFailureMs < 0) {
        sms.firstFailureMs = nowMs;
        qCritical("[GsmSMS::refused] SMS на %s пока не отправлено: %s; попытки продолжатся "
                  "не меньше %d мин",
                  sms.phone.constData(), qUtf8Printable(why), timing.retryWindowMs / 60000);
    }
    const qint64 pauseMs = passing ? retryPauseMs(sms.passingRefusals) : timing.pollMs;
    ++(passing ? sms.passingRefusals : sms.finalRefusals);
    if (passing ? nowMs - sms.firstFailureMs >= timing.retryWindowMs
                : sms.finalRefusals >= maxAttempts) {
        giveUp(sms);
        return;
    }
    sms.dueMs = nowMs + pauseMs;
    outbox.prepend(sms);
}

// The first pause, doubled for each earlier refusal, up to the longest.
qint64 GsmSMS::retryPauseMs(int earlierRefusals) const
{
    qint64 pauseMs = timing.firstRetryMs;
    for (int i = 0; i < earlierRefusals && pauseMs < timing.longestRetryMs; ++i)
        pauseMs *= 2;
    return qMin<qint64>(pauseMs, timing.longestRetryMs);
}

void GsmSMS::giveUp(const OutgoingSms &sms)
{
    qCritical("[GsmSMS::giveUp] SMS на %s не отправлено (попыток: %d): %s", sms.phone.constData(),
              sms.finalRefusals + sms.passingRefusals, qUtf8Printable(sms.lastRefusal));
    emit signalSMSsent(sms.phone, false);
}

void GsmSMS::setLastError(const QString &text)
{
    if (text == lastError)
        return;
    lastError = text;
    emit signalError(text);
}
