/*
 * Plays a modem on a serial port. Bytes read from the port are echoed and gathered into command
 * lines, or into PDU text after an AT+CMGS prompt. Each finished line is checked against the fault
 * plan before answerCommand builds the reply. Every reply goes through reply(), which may splice
 * in one queued line after the answer's first line, and then through the ChunkedWriter, so output
 * keeps its order. Answers to SMS submissions and USSD requests go out later from single-shot
 * timers and are counted in delayedAnswers, so busy() can tell a test that output is still due.
 */
#include "tools/modemsim/ModemSimulator.h"

#include "tools/modemsim/ChunkedWriter.h"

#include <QPointer>
#include <QSerialPort>
#include <QTimer>

#include <sys/ioctl.h>

namespace {

constexpr char ctrlZ = 0x1A;
constexpr char escape = 0x1B;
const QByteArray lineEnd = QByteArrayLiteral("\r\n");

// Wraps a line the way verbose results go out: framed("OK") gives "\r\nOK\r\n".
QByteArray framed(const QByteArray &text)
{
    return lineEnd + text + lineEnd;
}

} // namespace

// The port and the writer are children of this object, and the writer is built on the port, so
// every byte the simulator sends passes through it.
ModemSimulator::ModemSimulator(QObject *parent)
    : QObject(parent), port(new QSerialPort(this)), writer(new ChunkedWriter(*port, this))
{
    connect(port, &QSerialPort::readyRead, this, &ModemSimulator::readPending);
    // The line itself went away (the test ended the pseudo-terminal pair).
    connect(port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        // TimeoutError does not count as a lost line; any other real error closes the simulated
        // end, just as close() would.
        if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError)
            close();
    });
}

ModemSimulator::~ModemSimulator()
{
    close();
}

bool ModemSimulator::open(const QString &device)
{
    // Reopening starts clean: queued output is dropped, and echo, PDU mode and the half-typed line
    // are reset as after power-up. Stored SMS, faults, settings and logs are kept.
    close();
    port->setPortName(device);
    port->setBaudRate(QSerialPort::Baud9600);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    echo = true;
    inPdu = false;
    line.clear();
    // On false, errorString() gives the port's reason.
    return port->open(QIODevice::ReadWrite);
}

void ModemSimulator::close()
{
    // Queued answers are forgotten, so none of them reaches the line after a later open().
    writer->clear();
    if (port->isOpen())
        port->close();
}

bool ModemSimulator::isOpen() const
{
    return port->isOpen();
}

QString ModemSimulator::errorString() const
{
    return port->errorString();
}

void ModemSimulator::setOperator(const QByteArray &name, const QByteArray &number)
{
    operatorName = name;
    operatorNumber = number;
}

int ModemSimulator::storeSms(const QByteArray &pdu, int index)
{
    // An index of 0 or less picks the lowest free index from 1 up: with 1 and 2 taken it returns
    // 3. A given index overwrites whatever it held.
    if (index <= 0) {
        index = 1;
        while (storage.contains(index))
            ++index;
    }
    storage.insert(index, pdu);
    return index;
}

void ModemSimulator::setUssdAnswer(const QByteArray &line, int delayMs)
{
    ussdAnswer = line;
    ussdDelayMs = delayMs;
}

void ModemSimulator::setChunking(int bytes, int gapMs)
{
    writer->setChunking(bytes, gapMs);
}

void ModemSimulator::insertIntoAnswer(const QByteArray &command, const QByteArray &line)
{
    insertCommand = command;
    insertLine = line;
}

void ModemSimulator::sendRaw(const QByteArray &bytes)
{
    writer->write(bytes);
}

void ModemSimulator::readPending()
{
    // The transcript keeps every byte, ESC included, before any parsing.
    const QByteArray bytes = port->readAll();
    received.append(bytes);
    for (const char c : bytes) {
        // ESC is never echoed. It drops both a half-typed command and any PDU text and returns to
        // command mode.
        if (c == escape) {
            ++escapeCount;
            inPdu = false;
            pduText.clear();
            line.clear();
        } else if (inPdu) {
            takePduByte(c);
        } else {
            takeByte(c);
        }
    }
}

void ModemSimulator::takeByte(char c)
{
    // Echo happens per byte before parsing, so the CR that ends a command is echoed ahead of its
    // answer.
    if (echo)
        writer->write(QByteArray(1, c));
    // CR ends a command and LF is ignored, so both CR LF and a bare CR work. A line that is empty
    // after trimming gets its echo but no answer.
    if (c == '\r') {
        const QByteArray command = line.trimmed();
        line.clear();
        if (!command.isEmpty())
            handle(command);
    } else if (c != '\n') {
        line.append(c);
    }
}

void ModemSimulator::takePduByte(char c)
{
    // Ctrl-Z ends the PDU. Line breaks inside it are dropped, and everything else is kept as
    // typed, without echo.
    if (c == ctrlZ) {
        inPdu = false;
        submit();
    } else if (c != '\r' && c != '\n') {
        pduText.append(c);
    }
}

void ModemSimulator::handle(const QByteArray &command)
{
    // Every command is logged and signalled before faults are checked, so silenced commands still
    // appear in commands().
    commandLog.append(command);
    emit commandReceived(command);
    // A Silence fault writes nothing. An Answer fault writes its text as it stands, bypassing
    // reply(), so no inserted line is added. A fault on AT+CMGS also keeps PDU mode from starting.
    const std::optional<ModemFaults::Fault> fault = plan.take(command);
    if (!fault) {
        answerCommand(command);
    } else if (fault->kind == ModemFaults::Kind::Answer) {
        writer->write(fault->answer);
    }
}

void ModemSimulator::answerCommand(const QByteArray &command)
{
    // Matching ignores case, but reply() gets the command as typed for its insertion check.
    const QByteArray upper = command.toUpper();
    if (upper == "AT" || upper == "ATV1" || upper.startsWith("AT+CMEE=") || upper == "AT+CMGF=0") {
        ok(command);
    } else if (upper == "ATE0" || upper == "ATE1") {
        echo = upper == "ATE1";
        ok(command);
    } else if (upper == "ATI") {
        info(command, {"Manufacturer: " + identity.manufacturer, "Model: " + identity.model,
                       "Revision: " + identity.revision, "IMEI: " + identity.imei});
    } else if (upper == "AT+CSQ") {
        info(command, {"+CSQ: " + QByteArray::number(rssi) + ",99"});
    } else if (upper == "AT+CREG?") {
        info(command, {"+CREG: 0," + QByteArray::number(registration)});
    } else if (upper.startsWith("AT+COPS=3,")) {
        // The format is whatever follows "AT+COPS=3,": "AT+COPS=3,2" gives 2, and toInt() yields 0
        // for text that is not a number.
        operatorFormat = upper.mid(10).toInt();
        ok(command);
    } else if (upper == "AT+COPS?") {
        answerOperator(command);
    } else if (upper == "AT+CMGL=4") {
        answerListing(command);
    } else if (upper.startsWith("AT+CMGD=")) {
        // Only the first number after "=" counts, so "AT+CMGD=3,0" removes index 3. A missing
        // index still gets OK.
        storage.remove(upper.mid(8).split(',').first().toInt());
        ok(command);
    } else if (upper.startsWith("AT+CMGS=")) {
        declaredLength = upper.mid(8).toInt();
        // The prompt goes straight to the writer with no OK; the verdict comes from submit() after
        // Ctrl-Z.
        inPdu = true;
        pduText.clear();
        writer->write("\r\n> ");
    } else if (upper.startsWith("AT+CUSD=1,")) {
        takeUssd(command);
    } else {
        reply(command, framed("ERROR"));
    }
}

void ModemSimulator::answerOperator(const QByteArray &command)
{
    // Format 2 reports the numeric code; any other format reports the name.
    const bool numeric = operatorFormat == 2;
    const QByteArray name = numeric ? operatorNumber : operatorName;
    info(command, {"+COPS: 0," + QByteArray::number(operatorFormat) + ",\"" + name + "\",2"});
}

void ModemSimulator::answerListing(const QByteArray &command)
{
    QList<QByteArray> lines;
    for (auto it = storage.cbegin(); it != storage.cend(); ++it) {
        // The first hex octet gives the length of the service-centre field, and the listed length
        // counts only the rest after it. Example: a 40-character PDU starting "07" is 20 octets,
        // so 20 - 1 - 7 = 12.
        const int smscOctets = it.value().left(2).toInt(nullptr, 16);
        const int length = it.value().size() / 2 - 1 - smscOctets;
        lines << "+CMGL: " + QByteArray::number(it.key()) + ",0,," + QByteArray::number(length)
              << it.value();
    }
    info(command, lines);
}

void ModemSimulator::takeUssd(const QByteArray &command)
{
    // Logs the text after the first comma, so "AT+CUSD=1,\"*100#\",15" logs "\"*100#\",15". OK
    // goes out at once; a +CUSD line follows only if one was set.
    ussdLog.append(command.mid(command.indexOf(',') + 1));
    ok(command);
    if (ussdAnswer.isEmpty())
        return;
    // The guard lets a late timer find the simulator gone. The counter keeps busy() true until the
    // answer is handed to the writer.
    const QPointer<ModemSimulator> guard(this);
    const QByteArray answer = framed(ussdAnswer);
    ++delayedAnswers;
    QTimer::singleShot(ussdDelayMs, this, [guard, answer] {
        if (!guard)
            return;
        --guard->delayedAnswers;
        guard->writer->write(answer);
    });
}

void ModemSimulator::submit()
{
    // The submission is recorded before faults are checked, so silenced ones still appear in
    // submitted().
    submissions.append({declaredLength, pduText});
    const std::optional<ModemFaults::Fault> fault = plan.take(ModemFaults::pduLine);
    if (fault && fault->kind == ModemFaults::Kind::Silence)
        return;
    // Silence leaves the reference unused. Otherwise it advances even for a fault answer, running
    // 1, 2, ... 255, 0.
    messageReference = (messageReference + 1) % 256;
    const QByteArray outcome =
        fault ? fault->answer
              : framed("+CMGS: " + QByteArray::number(messageReference)) + framed("OK");
    const QPointer<ModemSimulator> guard(this);
    ++delayedAnswers;
    QTimer::singleShot(submitDelayMs, this, [guard, outcome] {
        if (!guard)
            return;
        --guard->delayedAnswers;
        guard->writer->write(outcome);
    });
}

void ModemSimulator::reply(const QByteArray &command, QByteArray answer)
{
    // Insertion is one-shot and matched on the command as typed. For "\r\nOK\r\n" the search from
    // index 2 finds the CR LF at 4, so the line goes in at 6, after OK. An answer with no closing
    // CR LF gets the line at its end.
    if (!insertCommand.isEmpty() && command.startsWith(insertCommand)) {
        // After the first line: the CR LF that opens it, the line, its CR LF.
        const int firstLineEnd = answer.indexOf(lineEnd, lineEnd.size());
        answer.insert(firstLineEnd < 0 ? answer.size() : firstLineEnd + lineEnd.size(),
                      framed(insertLine));
        insertCommand.clear();
    }
    writer->write(answer);
}

void ModemSimulator::ok(const QByteArray &command)
{
    reply(command, framed("OK"));
}

void ModemSimulator::info(const QByteArray &command, const QList<QByteArray> &lines)
{
    QByteArray answer;
    for (const QByteArray &text : lines)
        answer += framed(text);
    reply(command, answer + framed("OK"));
}

bool ModemSimulator::busy() const
{
    // A closed port never reports busy, whatever is still scheduled.
    if (!port->isOpen())
        return false;
    int unread = 0;
    // FIONREAD asks the kernel how many bytes the driver wrote that QSerialPort has not yet read;
    // a failing call counts as none.
    if (::ioctl(int(port->handle()), FIONREAD, &unread) != 0)
        unread = 0;
    return unread > 0 || port->bytesAvailable() > 0 || port->bytesToWrite() > 0 ||
           delayedAnswers > 0 || !writer->idle();
}
