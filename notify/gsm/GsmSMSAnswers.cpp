// What the modem says: answers framed by their final result codes, the SMS
// prompt, status reports and unsolicited result codes.
#include "core/ClockTimer.h"
#include "notify/gsm/AtReply.h"
#include "notify/gsm/GsmSMS.h"

#include <utility>

namespace {

QString answeredWith(const QByteArray &finalLine)
{
    return QStringLiteral("модем ответил \"%1\"").arg(QString::fromLatin1(finalLine));
}

// Echo off, verbose results and errors, identity, signal, registration,
// operator by short name, PDU mode.
const QList<QByteArray> setupLines = {
    "ATE0\r\n",     "ATV1\r\n",        "AT+CMEE=2\r\n", "ATI\r\n",       "AT+CSQ\r\n",
    "AT+CREG?\r\n", "AT+COPS=3,1\r\n", "AT+COPS?\r\n",  "AT+CMGF=0\r\n",
};
const QByteArray listLine = QByteArrayLiteral("AT+CMGL=4\r\n");

} // namespace

void GsmSMS::takeItem(const ModemLineReader::Item &item)
{
    switch (item.kind) {
    case ModemLineReader::Item::Kind::Prompt:
        takePrompt();
        break;
    case ModemLineReader::Item::Kind::Dropped:
        qWarning("[GsmSMS::takeItem] Строка модема длиннее %d байт отброшена: %s...",
                 ModemLineReader::maxLine, item.text.toHex().constData());
        break;
    case ModemLineReader::Item::Kind::Line:
        takeLine(item.text);
        break;
    }
}

void GsmSMS::takeLine(const QByteArray &line)
{
    if (stage == Stage::Settle) {
        // Leftovers: only status reports are worth reading.
        settle();
        if (AtReply::isSelfContained(line))
            takeStatusLine(line);
        return;
    }
    if (AtReply::finalOf(line) != AtReply::Final::None) {
        finishAnswer(line);
    } else if (AtReply::isSelfContained(line)) {
        takeStatusLine(line);
    } else if (stage != Stage::Idle) {
        // Lines outside any answer are echoes or answers to lines given up.
        if (answer.size() < maxAnswerLines) {
            answer.append(line);
        } else if (answer.size() == maxAnswerLines) {
            qWarning("[GsmSMS::takeLine] Ответ модема длиннее %d строк, остаток отброшен",
                     maxAnswerLines);
            // An empty line (no real one is empty) marks the cut, once.
            answer.append(QByteArray());
        }
        // A long listing at 9600 baud takes seconds: silence, not length,
        // ends the wait.
        if (stage != Stage::Submit)
            replyTimer->start(timing.replyMs);
    }
}

void GsmSMS::takePrompt()
{
    if (stage != Stage::Prompt || outbox.isEmpty()) {
        port.write(QByteArray(1, escape));
        return;
    }
    inFlight = outbox.takeFirst();
    stage = Stage::Submit;
    answer.clear();
    port.write(inFlight.pdu + endOfPdu);
    replyTimer->start(timing.submitMs);
}

void GsmSMS::finishAnswer(const QByteArray &finalLine)
{
    // A late answer to a line given up belongs to nothing.
    if (stage == Stage::Idle)
        return;
    replyTimer->stop();
    const AtReply::Final final = AtReply::finalOf(finalLine);
    const QByteArray error = AtReply::findError({finalLine}, "ERROR:");
    if (!error.isEmpty())
        setLastError(QString::fromLatin1(error));
    else if (final == AtReply::Final::Ok)
        setLastError(QString());
    const Stage was = stage;
    stage = Stage::Idle;
    switch (was) {
    case Stage::Wake:
        settle();
        break;
    case Stage::Command:
        if (final == AtReply::Final::Ok && currentLine == "ATI\r\n")
            takeIdentification();
        else if (final == AtReply::Final::Ok && currentLine == listLine)
            takeListing();
        break;
    case Stage::Prompt:
        // Any answer but the prompt refuses the SMS; it keeps its place.
        if (!outbox.isEmpty())
            refused(outbox.takeFirst(), SmsRefusal::of(finalLine), answeredWith(finalLine));
        break;
    case Stage::Submit:
        finishSubmit(finalLine);
        break;
    case Stage::Idle:
    case Stage::Settle:
        break;
    }
    answer.clear();
    // The poll waits for a quiet modem, so queued SMS get their turn.
    stopPollTimer();
    startPollTimer();
    sendNext();
}

void GsmSMS::takeStatusLine(const QByteArray &line)
{
    QByteArray name;
    QList<QByteArray> fields;
    if (!AtReply::splitReply(line, name, fields))
        return;
    if (name == "+CSQ:") {
        const auto value = quint8(AtReply::levelOf(fields));
        if (value != level) {
            level = value;
            emit signalLevel(level);
        }
    } else if (name == "+CREG:") {
        const int state = AtReply::registrationOf(fields);
        if (state >= 0 && quint8(state) != registration) {
            registration = quint8(state);
            emit signalOperator(registration, operatorName);
        }
    } else if (name == "+COPS:") {
        takeOperator(fields);
    } else if (name == "+CUSD:") {
        QString text;
        if (decodeUssd(fields, text))
            emit signalUSSDreceived(text);
    } else if (name == "+CMTI:" && !commands.contains(listLine)) {
        commands.append(listLine);
    }
}

void GsmSMS::takeOperator(const QList<QByteArray> &fields)
{
    if (fields.isEmpty())
        return;
    if (AtReply::isNumericOperator(fields) && !operatorRequeried) {
        operatorRequeried = true;
        commands.append({"AT+COPS=3,1\r\n", "AT+COPS?\r\n"});
    }
    const QString name = AtReply::operatorOf(fields);
    if (name != operatorName) {
        operatorName = name;
        emit signalOperator(registration, operatorName);
    }
}

void GsmSMS::takeIdentification()
{
    const QByteArray newManufacturer = AtReply::findError(answer, "Manufacturer:");
    const QByteArray newModel = AtReply::findError(answer, "Model:");
    const QByteArray newImei = AtReply::findError(answer, "IMEI:");
    if (newManufacturer.isEmpty() || newModel.isEmpty() || newImei.isEmpty())
        return;
    if (newManufacturer == manufacturer && newModel == model && newImei == imei)
        return;
    manufacturer = newManufacturer;
    model = newModel;
    imei = newImei;
    emit signalModel(manufacturer, model, imei);
}

void GsmSMS::takeListing()
{
    // Whatever was read, or holds no text at all, is deleted ahead of
    // anything else, so that the storage never fills. Text that cannot be
    // read here stays where a person can still read it, and is told once.
    QList<QByteArray> deletions;
    QSet<QByteArray> unreadable;
    const QList<QByteArray> lines = answer;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray name;
        QList<QByteArray> fields;
        if (!AtReply::splitReply(lines.at(i), name, fields) || name != "+CMGL:")
            continue;
        const QByteArray entry = lines.at(i);
        const qint64 index = AtReply::storageIndexOf(fields);
        const bool withPdu = i + 1 < lines.size() && AtReply::isHexLine(lines.at(i + 1));
        const QByteArray hex = withPdu ? lines.at(++i) : QByteArray();
        QString unread;
        if (takeDeliverPdu(index, hex, unread)) {
            if (index >= 0)
                deletions.append("AT+CMGD=" + QByteArray::number(index) + ",0\r\n");
            continue;
        }
        const QByteArray key = entry + '\n' + hex;
        if (!keptUnread.contains(key))
            qCritical(
                "[GsmSMS::takeListing] Входящее SMS (номер %lld в памяти модема) не прочитано "
                "и оставлено в памяти модема: %s",
                index, qUtf8Printable(unread));
        unreadable.insert(key);
    }
    keptUnread = unreadable;
    commands = deletions + commands;
}

// True when the message is done with: read, or no text at all. Otherwise
// `why` says why it could not be read.
bool GsmSMS::takeDeliverPdu(qint64 index, const QByteArray &hex, QString &why)
{
    if (hex.isEmpty()) {
        why = QStringLiteral("модем не дал его PDU");
        return false;
    }
    QByteArray sender;
    QDateTime time;
    QString text;
    switch (decodeDeliverPdu(QByteArray::fromHex(hex), sender, time, text)) {
    case Delivery::Complete:
        emit signalSMSreceived(sender, time, text);
        return true;
    case Delivery::Part:
        return true;
    case Delivery::NotText:
        qCritical("[GsmSMS::takeDeliverPdu] Входящее SMS (номер %lld в памяти модема) удалено: %s",
                  index, qUtf8Printable(text));
        return true;
    case Delivery::Unreadable:
        why = QStringLiteral("от %1, %2").arg(QString::fromLatin1(sender), text);
        break;
    }
    return false;
}

// The network's final refusal is final at once: the SMS reached it and was
// judged.
void GsmSMS::finishSubmit(const QByteArray &finalLine)
{
    OutgoingSms sms = std::exchange(inFlight, {});
    if (AtReply::finalOf(finalLine) == AtReply::Final::Ok) {
        const int tries = sms.finalRefusals + sms.passingRefusals + 1;
        if (tries > 1)
            qInfo("[GsmSMS::finishSubmit] SMS на %s отправлено (попыток: %d)",
                  sms.phone.constData(), tries);
        emit signalSMSsent(sms.phone, true);
        return;
    }
    const SmsRefusal::Kind kind = SmsRefusal::of(finalLine);
    if (kind == SmsRefusal::Kind::Passing) {
        refused(sms, kind, answeredWith(finalLine));
        return;
    }
    ++sms.finalRefusals;
    sms.lastRefusal = answeredWith(finalLine);
    giveUp(sms);
}

void GsmSMS::settle()
{
    stage = Stage::Settle;
    replyTimer->start(timing.settleMs);
}

void GsmSMS::becomeReady()
{
    ready = true;
    for (const QByteArray &line : setupLines)
        commands.removeAll(line);
    commands = setupLines + commands;
}
