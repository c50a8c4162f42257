/*
 * Drives one SMTP conversation as a state machine over a TLS socket. send checks and encodes the
 * message and starts connecting. Each whole reply from SmtpReplyReader is checked against the code
 * the current step waits for, and an accepted reply moves step on and writes the next command. Two
 * single-shot timers bound the connection and the conversation after it. Every end, whether a
 * refused reply, a time-out, a connection failure or an unsafe message, passes through finish,
 * which emits status and then finished.
 */
#include "notify/mail/SimpleSmtp.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "notify/mail/MailMessage.h"

namespace {

// The code each step waits for, in step order.
constexpr int expectedCodes[] = {220, 250, 235, 250, 250, 354, 250};

// One line of plain text: a server's control characters never reach a
// journal or a client.
QString printable(QString text)
{
    // Control characters become spaces before simplified collapses runs and trims the ends, so
    // "550 no\r\n" comes out as "550 no".
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char(' ');
    }
    return text.simplified();
}

// Only a permanent refusal is final; a reply that cannot be read is taken as
// a connection gone wrong.
SimpleSmtp::Outcome outcomeOf(int code)
{
    // A 4xx, and the 0 of an unreadable or cut reply, both fall to Transient.
    return code >= 500 && code <= 599 ? SimpleSmtp::Outcome::Final : SimpleSmtp::Outcome::Transient;
}

} // namespace

SimpleSmtp::SimpleSmtp(Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), replyTimer(clock.createTimer(this)),
      connectTimer(clock.createTimer(this))
{
    for (ClockTimer *timer : {replyTimer, connectTimer}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::CoarseTimer);
    }
    connect(replyTimer, &ClockTimer::timeout, this, &SimpleSmtp::replyTimedOut);
    connect(connectTimer, &ClockTimer::timeout, this, &SimpleSmtp::connectTimedOut);
    connect(&socket, &QSslSocket::readyRead, this, &SimpleSmtp::readyRead);
    connect(&socket, &QSslSocket::connected, this, &SimpleSmtp::connected);
    // errorOccurred leads to connectFailed only until connected swaps it for socketError.
    connect(&socket, &QSslSocket::errorOccurred, this, &SimpleSmtp::connectFailed);
}

void SimpleSmtp::setSslConfiguration(const QSslConfiguration &configuration)
{
    QSslConfiguration verified = configuration;
    verified.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(verified);
}

void SimpleSmtp::setTimeouts(int connectMs, int replyMs)
{
    connectTimeoutMs = connectMs;
    replyTimeoutMs = replyMs;
}

void SimpleSmtp::send(const QString &to, const QString &from, const QString &pass,
                      const QString &subject, const QString &body, const QString &host,
                      quint16 port)
{
    // The fields are stored before the check because command and redacted read them throughout the
    // conversation.
    const MailMessage mail{to, from, subject, body, clock.now()};
    recipient = to;
    recipientBytes = to.toUtf8();
    senderBytes = from.toUtf8();
    passwordBytes = pass.toUtf8();
    this->host = host;
    this->port = port;
    // An unsafe message ends as Final before any connection is made, since trying again cannot
    // change it.
    if (!mail.isSafe()) {
        finish(QStringLiteral("Не отправлено: недопустимые символы в адресе или теме письма. ") +
                   printable(to),
               Outcome::Final, false);
        return;
    }
    message = mail.encode();
    // The connect timer runs only until connected; the reply timer starts from there.
    connectTimer->start(connectTimeoutMs);
    socket.connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void SimpleSmtp::connected()
{
    connectTimer->stop();
    // From here on a socket error is only reported and no longer ends the conversation.
    disconnect(&socket, &QSslSocket::errorOccurred, this, &SimpleSmtp::connectFailed);
    connect(&socket, &QSslSocket::errorOccurred, this, &SimpleSmtp::socketError,
            Qt::UniqueConnection);
    replyTimer->start(replyTimeoutMs);
}

void SimpleSmtp::connectFailed()
{
    finish(socket.errorString() + QStringLiteral(" (%1:%2)").arg(host).arg(port),
           Outcome::Transient, false);
}

void SimpleSmtp::socketError(QAbstractSocket::SocketError error)
{
    emit status(QStringLiteral("Ошибка (%1): %2.").arg(int(error)).arg(socket.errorString()));
}

void SimpleSmtp::readyRead()
{
    if (step == Done)
        return;
    // One read may hold several replies or part of one; the loop acts on each whole reply and
    // leaves the rest in the reader for the next readyRead.
    replies.append(socket.readAll());
    // Checked again for each reply, because act may have finished the conversation.
    while (step != Done) {
        const std::optional<SmtpReplyReader::Reply> reply = replies.next();
        if (!reply)
            return;
        act(*reply);
    }
}

void SimpleSmtp::act(const SmtpReplyReader::Reply &reply)
{
    // The refusing reply becomes the closing status, with the password hidden and its control
    // characters flattened.
    if (!accepts(reply.code)) {
        finish(printable(redacted(QString::fromUtf8(reply.text))), outcomeOf(reply.code), true);
        return;
    }
    // The 250 after the closing dot is the last reply expected.
    if (step == Message) {
        finish(QStringLiteral("Отправлено: ") + recipient, Outcome::Sent, true);
        return;
    }
    // Trace: 220 at Greeting moves to Ehlo and writes EHLO; its 250 moves to Auth and writes AUTH
    // PLAIN, which then waits for 235.
    step += 1;
    socket.write(command(Step(step)));
}

// A recipient is accepted by any positive completion reply: 250, 251 (not
// local, will be forwarded) or another 2xx.
bool SimpleSmtp::accepts(int code) const
{
    if (step == Rcpt)
        return code / 100 == 2;
    // expectedCodes is indexed by step, Greeting 0 through Message 6; act is never reached at
    // Done.
    return code == expectedCodes[step];
}

QByteArray SimpleSmtp::command(Step next) const
{
    switch (next) {
    case Ehlo:
        return "EHLO localhost\r\n";
    case Auth:
        return "AUTH PLAIN " + authToken() + "\r\n";
    case Mail:
        return "MAIL FROM:<" + senderBytes + ">\r\n";
    case Rcpt:
        return "RCPT TO:<" + recipientBytes + ">\r\n";
    case Data:
        return "DATA\r\n";
    case Message:
        // Adds the line end and the lone dot that close DATA.
        return message + "\r\n.\r\n";
    case Greeting:
    case Done:
        break;
    }
    return {};
}

QByteArray SimpleSmtp::authToken() const
{
    // AUTH PLAIN's form: an empty authorization identity, NUL, user, NUL, password, all in Base64.
    return ('\0' + senderBytes + '\0' + passwordBytes).toBase64();
}

// A server may quote the command it refuses; the password must not travel
// on in a status text.
QString SimpleSmtp::redacted(QString text) const
{
    if (!passwordBytes.isEmpty()) {
        const QString redaction = QStringLiteral("***");
        // The Base64 token is replaced as well, since a server may echo that token rather than the
        // password itself.
        text.replace(QString::fromLatin1(authToken()), redaction);
        text.replace(QString::fromUtf8(passwordBytes), redaction);
    }
    return text;
}

void SimpleSmtp::replyTimedOut()
{
    finish(QStringLiteral("Истекло время ожидания. ") + recipient, Outcome::Transient, false);
}

void SimpleSmtp::connectTimedOut()
{
    finish(QAbstractSocket::tr("Socket operation timed out") +
               QStringLiteral(" (%1:%2)").arg(host).arg(port),
           Outcome::Transient, false);
}

// Whatever the socket still delivers after this is not looked at, so a late
// reply cannot end the conversation a second time.
void SimpleSmtp::finish(const QString &text, Outcome outcome, bool graceful)
{
    step = Done;
    result = outcome;
    replyTimer->stop();
    connectTimer->stop();
    // With every socket signal to this object cut, neither readyRead nor errorOccurred can call
    // back after the end.
    disconnect(&socket, nullptr, this, nullptr);
    // After a server reply, close lets written bytes leave first; after a time-out or socket
    // failure, abort drops the connection at once.
    if (graceful)
        socket.close();
    else
        socket.abort();
    // status comes before finished, so a listener has the closing text before it deals with the
    // end.
    emit status(text);
    emit finished();
}
