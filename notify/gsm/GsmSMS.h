#pragma once

#include "notify/gsm/ModemLineReader.h"
#include "notify/gsm/SmsConcatenation.h"
#include "notify/gsm/SmsRefusal.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QSet>
#include <QString>

class Clock;
class ClockTimer;

// A GSM modem on a serial port, driven with the AT commands of 3GPP TS 27.005
// and TS 27.007 in SMS PDU mode: it sends SMS and USSD requests, reads and
// deletes incoming SMS, and reports the modem's signal level, registration,
// operator, identity and last error. Lives in the worker thread and never
// waits there: every command has a time-out of its own on the event loop.
//
// One line is outstanding at a time, and an answer is whatever comes up to
// its final result code (OK, ERROR, +CME ERROR, +CMS ERROR) or the SMS
// prompt, so the outcome of each command, the SMS included, is that of the
// command itself. Status reports and unsolicited result codes are taken
// wherever they appear. A command left unanswered marks the modem as asleep:
// it is woken (ESC, then AT) and set up again before anything else goes out.
//
// SMS leave in the order they were given. One that is refused for a reason
// that may pass (SmsRefusal) is tried again after growing pauses for
// at least the retry window, and the SMS behind it wait for it; the first
// such refusal and the outcome are journalled, not every try.
//
// The PDU codec (3GPP TS 23.040 and TS 23.038) is part of the class.
class GsmSMS : public QObject {
    Q_OBJECT
public:
    struct Timing {
        // Poll period; a closed port is reopened on the same beat.
        int pollMs = 2000;
        // Silence after which a command is given up.
        int replyMs = 2000;
        // Quiet after the wake-up's answer before the modem counts as ready.
        int settleMs = 200;
        // Wait for the network's verdict on one SMS.
        int submitMs = 60000;
        // After a refusal that may pass (no service, a time-out, a silent
        // modem): the pause before the next try, doubled after each further
        // one up to the longest; a refusal this long after the first ends
        // the tries.
        int firstRetryMs = 10 * 1000;
        int longestRetryMs = 5 * 60 * 1000;
        int retryWindowMs = 10 * 60 * 1000;
    };

    // Tries of one SMS whose AT+CMGS line the modem refuses for a reason
    // that names the SMS itself as wrong, before it is reported as not sent.
    // The network's final refusal of its PDU is reported at once.
    static constexpr int maxAttempts = 3;
    static constexpr int maxQueuedSms = 200;
    static constexpr int maxQueuedCommands = 64;
    static constexpr int maxAnswerLines = 1024;
    // One SMS carries 140 octets of UCS2.
    static constexpr int maxUcs2Units = 70;

    explicit GsmSMS(Clock &clock, QObject *parent = nullptr);
    ~GsmSMS() override;

    void setTiming(const Timing &value) { timing = value; }

    // A number in full international form, as the configuration accepts it.
    static bool isValidPhone(const QString &phone);
    // An optional '+' and 1 to 20 digits: what can go into a PDU at all.
    static bool isDialable(const QByteArray &phone);
    // Names a serial device: a character device of a tty driver. A bare
    // name is looked for in /dev, as the serial port does.
    static bool isSerialDevice(const QString &portName);

    // SMS-SUBMIT in hexadecimal text, UCS2, the text cut to 70 UTF-16 units;
    // empty for a number that isDialable refuses.
    static QByteArray encodeSubmitPdu(const QByteArray &phone, const QString &text);
    // What an SMS-DELIVER read from the modem's storage turned out to be.
    enum class Delivery {
        // A whole message (or the last part of a concatenated one): sender,
        // time stamp and text are set.
        Complete,
        // A part of a concatenated message, held until the others come.
        Part,
        // Nothing a person could read: another kind of PDU, 8-bit data, or
        // octets too few for the header. `text` says which.
        NotText,
        // Text in a form that is not read here (compressed, or a coding
        // reserved so far): sender and time stamp are set, `text` says which.
        Unreadable,
    };
    // Any class, automatic deletion mark or message waiting indication: the
    // 7-bit and UCS2 texts of every coding group are read.
    Delivery decodeDeliverPdu(const QByteArray &pdu, QByteArray &sender, QDateTime &time,
                              QString &text);
    static QByteArray encodeSemiOctets(const QByteArray &digits);
    static QByteArray decodeSemiOctets(const QByteArray &swapped);
    static QByteArray encodeUcs2(const QString &text);
    static QString decodeUcs2(const QByteArray &octets);
    static QByteArray pack7bit(const QByteArray &septets);
    // Every whole septet of the octets; fill bits that make no septet drop.
    static QByteArray unpack7bit(const QByteArray &octets);
    static QDateTime decodeTimestamp(const QByteArray &digits);
    static bool parseConcatHeader(const QByteArray &header, quint16 &reference, quint8 &total,
                                  quint8 &sequence);
    // The 7-bit form of a USSD request, padded as TS 23.038 asks; false when
    // a character has no 7-bit form.
    static bool encodeUssd(const QByteArray &request, QByteArray &packed);
    // The text of a "+CUSD:" answer, from its fields; false when it holds
    // none (no text, a coding other than 15 or 72, or no hexadecimal).
    static bool decodeUssd(const QList<QByteArray> &fields, QString &text);

signals:
    void signalSMSsent(const QByteArray &phone, bool ok);
    void signalSMSreceived(const QByteArray &phone, const QDateTime &dateTime, const QString &msg);
    void signalUSSDreceived(const QString &msg);
    void signalLevel(uchar level);
    void signalError(const QString &err);
    void signalOperator(uchar state, const QString &name);
    void signalModel(const QByteArray &manufacturer, const QByteArray &model,
                     const QByteArray &imei);

public slots:
    void changePort(const QString &name);
    void start();
    void stop();
    // Queued until the modem takes it; the outcome comes as signalSMSsent,
    // at once (false) for a number that isDialable refuses.
    void sendMsg(const QByteArray &phone, const QString &msg);
    // Refused, with a journal line, when a character has no 7-bit form or
    // the modem has not taken the lines before it: the refusal as the
    // requester is told it, empty when the request is queued (or empty).
    QString sendUSSD(const QByteArray &msg);

private slots:
    void readyRead();
    void errorOccurred(QSerialPort::SerialPortError error);

private:
    static constexpr char endOfPdu = 0x1A;
    static constexpr char escape = 0x1B;

    // What the outstanding line waits for.
    // Settle: the wake-up was answered; answers to lines written before it
    // (a given-up command, a reopened port's leftovers, the ESC) drain
    // until the modem falls quiet, so that no answer is taken for the next
    // line's.
    enum class Stage { Idle, Wake, Settle, Command, Prompt, Submit };
    struct OutgoingSms {
        QByteArray phone;
        QByteArray pdu;
        // Refusals so far, of each kind.
        int finalRefusals = 0;
        int passingRefusals = 0;
        // On the clock; -1 before the first refusal that may pass.
        qint64 firstFailureMs = -1;
        // Not tried again before this moment of the clock.
        qint64 dueMs = 0;
        // Why the last try failed, for the journal.
        QString lastRefusal;
    };

    // GsmSMS.cpp: the port and the queues.
    void openPort();
    bool portNameAccepted();
    void closePort();
    void sendNext();
    void startPollTimer();
    void stopPollTimer();
    void poll();
    void writeLine(Stage next, const QByteArray &line, int timeoutMs);
    void replyTimedOut();
    void refused(OutgoingSms sms, SmsRefusal::Kind kind, const QString &why);
    qint64 retryPauseMs(int earlierRefusals) const;
    void giveUp(const OutgoingSms &sms);
    void setLastError(const QString &text);
    void resetReportedState();

    // GsmSMSAnswers.cpp: what the modem says.
    void takeItem(const ModemLineReader::Item &item);
    void takeLine(const QByteArray &line);
    void takePrompt();
    void finishAnswer(const QByteArray &finalLine);
    void takeStatusLine(const QByteArray &line);
    void takeIdentification();
    void takeListing();
    void takeOperator(const QList<QByteArray> &fields);
    bool takeDeliverPdu(qint64 index, const QByteArray &hex, QString &why);
    void finishSubmit(const QByteArray &finalLine);
    void settle();
    void becomeReady();

    quint8 level = 0;
    quint8 registration = 0;
    QString operatorName;
    QString lastError;
    QByteArray manufacturer;
    QByteArray model;
    QByteArray imei;
    QSerialPort port;
    // As given: the serial port shortens "/dev/" names.
    QString portName;
    bool running = false;
    bool ready = false;
    Stage stage = Stage::Idle;
    QByteArray currentLine;
    QList<QByteArray> answer;
    QList<QByteArray> commands;
    QList<OutgoingSms> outbox;
    OutgoingSms inFlight;
    // A modem that knows its operator only by number is asked for the name
    // once per poll, not in an endless loop.
    bool operatorRequeried = false;
    // The listing entries left unread in the modem at the last listing, so
    // that each is journalled once, not at every poll.
    QSet<QByteArray> keptUnread;
    ModemLineReader reader;
    Clock &clock;
    ClockTimer *pollTimer;
    ClockTimer *replyTimer;
    // Wakes the outbox when its first SMS is due again.
    ClockTimer *retryTimer;
    Timing timing;
    SmsConcatenation parts;
};
