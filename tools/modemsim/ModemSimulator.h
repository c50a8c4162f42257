#pragma once

#include "tools/modemsim/ModemFaults.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class ChunkedWriter;
class QSerialPort;

// A GSM modem on one end of a serial line (in tests, a pseudo-terminal pair),
// answering the AT dialogue of 3GPP TS 27.005 / 27.007 in PDU mode with
// verbose results: AT, ATE0/1, ATV1, AT+CMEE, ATI, AT+CSQ, AT+CREG?,
// AT+COPS=3,<format>, AT+COPS?, AT+CMGF, AT+CMGL=4, AT+CMGD, AT+CMGS with its
// "> " prompt and AT+CUSD; anything else is answered ERROR. Echo is on until
// ATE0, as after a modem's power-up. ESC cancels a half-typed line or PDU.
//
// What it reports is set by the test; it keeps a transcript of everything
// the driver wrote. Faults: answers cut into pieces (setChunking), silence
// or a chosen answer in place of the right one (faults()), unsolicited
// lines inside the next answer of a command or at any time, and vanishing
// (close(); or the test ends the pseudo-terminal pair).
//
// Typical use:
//
//     PtyPair pty(dir.path());
//     QVERIFY(pty.start());
//     ModemSimulator modem;
//     QVERIFY(modem.open(pty.panelSide));
//     modem.setRssi(15);
//     modem.faults().add({"AT+CMGS", ModemFaults::Kind::Answer, "\r\n+CMS ERROR: 38\r\n"});
//     ... point the driver at pty.hostSide ...
//     QTRY_COMPARE(modem.submitted().size(), 1);
//
// Lives in the thread that made it and is driven by its event loop.
class ModemSimulator : public QObject {
    Q_OBJECT
public:
    struct Identity {
        QByteArray manufacturer = "ZELVAN-SIM";
        QByteArray model = "M100";
        QByteArray revision = "1.0";
        QByteArray imei = "356938035643809";
    };

    // One SMS as the driver handed it over.
    struct Submitted {
        // n of "AT+CMGS=n".
        int declaredLength = 0;
        // The PDU's hexadecimal text, up to the Ctrl-Z.
        QByteArray pdu;
    };

    explicit ModemSimulator(QObject *parent = nullptr);
    ~ModemSimulator() override;

    bool open(const QString &device);
    // The modem is gone: its end of the line closes, the line stays (as a
    // modem unplugged from a fixed serial port), and the driver meets
    // silence. To take the line away too, end the pseudo-terminal pair.
    void close();
    bool isOpen() const;
    QString errorString() const;

    void setIdentity(const Identity &value) { identity = value; }
    void setRssi(int value) { rssi = value; }
    void setRegistration(int value) { registration = value; }
    void setOperator(const QByteArray &name, const QByteArray &number);
    // Stores an SMS-DELIVER (hexadecimal text, with its service-centre
    // field) under the index given, or the next free one; returns the index.
    int storeSms(const QByteArray &pdu, int index = 0);
    QMap<int, QByteArray> storedSms() const { return storage; }
    // The network's verdict on an SMS comes this long after its Ctrl-Z.
    void setSubmitDelay(int ms) { submitDelayMs = ms; }
    // The "+CUSD:" line sent this long after a USSD request was taken.
    void setUssdAnswer(const QByteArray &line, int delayMs);

    ModemFaults &faults() { return plan; }
    // Every answer cut into pieces of `bytes` with `gapMs` between them.
    void setChunking(int bytes, int gapMs);
    // `line` goes out inside the next answer to a command that starts with
    // `command`, after the answer's first line.
    void insertIntoAnswer(const QByteArray &command, const QByteArray &line);
    // Bytes that go out now, as they stand.
    void sendRaw(const QByteArray &bytes);

    QByteArray transcript() const { return received; }
    QList<QByteArray> commands() const { return commandLog; }
    QList<Submitted> submitted() const { return submissions; }
    QList<QByteArray> ussdRequests() const { return ussdLog; }
    // ESC bytes taken, outside and inside a PDU.
    int escapes() const { return escapeCount; }
    // Something the driver wrote is still to be read, or an answer is still
    // to be written: what the line does next does not hang on time alone.
    bool busy() const;

signals:
    void commandReceived(const QByteArray &line);

private:
    void readPending();
    void takeByte(char c);
    void takePduByte(char c);
    void handle(const QByteArray &command);
    void answerCommand(const QByteArray &command);
    void answerOperator(const QByteArray &command);
    void answerListing(const QByteArray &command);
    void takeUssd(const QByteArray &command);
    void submit();
    void reply(const QByteArray &command, QByteArray answer);
    void ok(const QByteArray &command);
    void info(const QByteArray &command, const QList<QByteArray> &lines);

    QSerialPort *port;
    ChunkedWriter *writer;
    ModemFaults plan;
    Identity identity;
    int rssi = 20;
    int registration = 1;
    QByteArray operatorName = "ZELVAN";
    QByteArray operatorNumber = "25099";
    int operatorFormat = 0;
    QMap<int, QByteArray> storage;
    int submitDelayMs = 0;
    QByteArray ussdAnswer;
    int ussdDelayMs = 0;
    QByteArray insertCommand;
    QByteArray insertLine;
    bool echo = true;
    bool inPdu = false;
    QByteArray line;
    QByteArray pduText;
    int declaredLength = 0;
    int messageReference = 0;
    QByteArray received;
    QList<QByteArray> commandLog;
    QList<Submitted> submissions;
    QList<QByteArray> ussdLog;
    int escapeCount = 0;
    // Delayed answers not yet handed to the writer.
    int delayedAnswers = 0;
};
