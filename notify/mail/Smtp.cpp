/*
 * Feeds a MailQueue into a few SimpleSmtp conversations. enqueue adds mail, and startWaiting
 * starts due mail while fewer than maxConversations run, then arms retryTimer for the next due
 * moment. Each conversation's end is handled on a later event-loop pass, where a transient failure
 * of alarm mail goes back to the queue with a new due time. running counts a conversation from
 * start until conversationEnded, and conversations maps each live SimpleSmtp to its mail and last
 * status text. Texts can also be gathered per recipient for delay seconds and sent as one message.
 */
#include "notify/mail/Smtp.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "notify/mail/SimpleSmtp.h"

#include <utility>

Smtp::Smtp(Clock &clock, QObject *parent)
    : QObject(parent), tls(QSslConfiguration::defaultConfiguration()),
      connectTimeoutMs(SimpleSmtp::defaultTimeoutMs), replyTimeoutMs(SimpleSmtp::defaultTimeoutMs),
      clock(clock), queue(clock), retryTimer(clock.createTimer(this))
{
    retryTimer->setSingleShot(true);
    // Fires when the earliest waiting mail falls due.
    connect(retryTimer, &ClockTimer::timeout, this, &Smtp::startWaiting);
}

// A conversation still running goes with its parent and must not report to
// a front that is half gone.
Smtp::~Smtp()
{
    // Only the links to this object are cut; the conversations are its children and go with it.
    for (auto conversation = conversations.keyBegin(); conversation != conversations.keyEnd();
         ++conversation)
        disconnect(*conversation, nullptr, this, nullptr);
}

void Smtp::setSslConfiguration(const QSslConfiguration &configuration)
{
    tls = configuration;
}

void Smtp::setTimeouts(int connectMs, int replyMs)
{
    connectTimeoutMs = connectMs;
    replyTimeoutMs = replyMs;
}

void Smtp::setMaxConversations(int count)
{
    maxConversations = qMax(1, count);
    // A raised limit starts waiting mail now rather than at the next add or end.
    startWaiting();
}

void Smtp::send(const QString &to, const QString &from, const QString &pass, const QString &subject,
                const QString &body, const QString &host, ushort port)
{
    // Not alarm mail: tried once, with exactly these values.
    enqueue({to, from, pass, subject, body, host, port});
}

void Smtp::enqueue(const OutgoingMail &mail)
{
    // The mail pushed out, possibly this one, is reported once.
    if (const std::optional<OutgoingMail> dropped = queue.add(mail))
        drop(*dropped);
    startWaiting();
}

// The last try's closing text tells why.
void Smtp::giveUp(const Conversation &ended)
{
    emit status(QStringLiteral("Не отправлено (попыток: %1): %2. %3")
                    .arg(ended.mail.tries)
                    .arg(ended.mail.to, ended.lastText));
}

void Smtp::drop(const OutgoingMail &mail)
{
    emit status(QStringLiteral("Не отправлено: очередь писем переполнена. ") + mail.to);
}

void Smtp::startWaiting()
{
    // Takes due mail best first; takeDue returns nothing once every remaining mail still has to
    // wait.
    while (running < maxConversations) {
        std::optional<OutgoingMail> due = queue.takeDue();
        if (!due)
            break;
        start(*due);
    }
    const std::optional<qint64> next = queue.nextDueMs();
    // With every slot busy no timer is needed, since conversationEnded calls this again; otherwise
    // the loop left only mail whose moment lies ahead.
    if (running < maxConversations && next)
        retryTimer->start(int(qMax<qint64>(0, *next - clock.monotonicMs())));
    else
        retryTimer->stop();
}

void Smtp::start(OutgoingMail mail)
{
    ++running;
    // Counted before the conversation starts, so relay can tell the first try from later ones.
    mail.tries += 1;
    // Read at each start, so settings corrected through setAddress reach the next try.
    if (mail.alarm)
        takeStoredAccount(mail);
    auto *conversation = new SimpleSmtp(clock, this);
    conversations.insert(conversation, {mail, QString()});
    conversation->setSslConfiguration(tls);
    conversation->setTimeouts(connectTimeoutMs, replyTimeoutMs);
    connect(conversation, &SimpleSmtp::status, this,
            [this, conversation](const QString &text) { relay(conversation, text); });
    // deleteLater only posts the deletion, so the conversation is still alive when the lambda
    // below reads its outcome.
    connect(conversation, &SimpleSmtp::finished, conversation, &QObject::deleteLater,
            Qt::DirectConnection);
    // The end is dealt with on a later pass: a conversation may end inside
    // its own send, and the next one must not start from within it.
    connect(
        conversation, &SimpleSmtp::finished, this,
        [this, conversation] {
            // Copied out so the queued call carries the mail and last text after the conversation
            // is deleted.
            const Conversation ended = conversations.take(conversation);
            const SimpleSmtp::Outcome outcome = conversation->outcome();
            QMetaObject::invokeMethod(
                this, [this, ended, outcome] { conversationEnded(ended, outcome); },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    conversation->send(mail.to, mail.from, mail.pass, mail.subject, mail.body, mail.host,
                       mail.port);
}

void Smtp::relay(SimpleSmtp *conversation, const QString &text)
{
    const auto found = conversations.find(conversation);
    if (found == conversations.end())
        return;
    found->lastText = text;
    // Only the first try reports as it goes; later tries keep just their last text for giveUp.
    if (found->mail.tries == 1)
        emit status(text);
}

void Smtp::conversationEnded(const Conversation &ended, SimpleSmtp::Outcome outcome)
{
    --running;
    const OutgoingMail &mail = ended.mail;
    // Only alarm mail is retried. A first try's outcome was already told through relay, so only
    // tries above one report here; a Final refusal on a retry ends in giveUp.
    if (outcome == SimpleSmtp::Outcome::Transient && mail.alarm)
        retryOrGiveUp(ended);
    else if (mail.tries > 1 && outcome == SimpleSmtp::Outcome::Sent)
        emit status(QStringLiteral("Отправлено: %1 (попыток: %2)")
                        .arg(mail.to, QString::number(mail.tries)));
    else if (mail.tries > 1)
        giveUp(ended);
    // The freed slot may start the next mail.
    startWaiting();
}

void Smtp::retryOrGiveUp(Conversation ended)
{
    OutgoingMail &mail = ended.mail;
    // scheduleRetry records the first failure on its first call and refuses once giveUpAfterMs has
    // passed since then.
    if (!queue.scheduleRetry(mail)) {
        giveUp(ended);
        return;
    }
    // The mail keeps its order, so add does not renumber it; the mail dropped may be this one.
    if (const std::optional<OutgoingMail> dropped = queue.add(mail))
        drop(*dropped);
}

void Smtp::setAddress(const QString &to, const QString &from, const QString &pass,
                      const QString &subject, const QString &host, ushort port)
{
    recipient = to;
    sender = from;
    password = pass;
    this->subject = subject;
    this->host = host;
    this->port = port;
}

void Smtp::takeStoredAccount(OutgoingMail &mail) const
{
    mail.from = sender;
    mail.pass = password;
    mail.host = host;
    mail.port = port;
}

void Smtp::send(const QString &body)
{
    sendTo(body, recipient);
}

void Smtp::sendTo(const QString &body, const QString &to)
{
    if (to.isEmpty())
        return;
    OutgoingMail mail;
    mail.to = to;
    mail.subject = subject;
    mail.body = body;
    mail.alarm = true;
    enqueue(mail);
}

void Smtp::startGathering(std::function<void()> done)
{
    // delay is in whole seconds, at most 255.
    clock.singleShot(int(delay) * 1000, this, std::move(done), Qt::CoarseTimer);
}

void Smtp::sendDelay(const QString &body)
{
    if (commonBuffer.isEmpty())
        commonBuffer = body;
    else
        commonBuffer += QLatin1Char('\n') + body;
    // Only the first text starts the timer, so that text fixes the moment.
    if (commonGathering)
        return;
    commonGathering = true;
    startGathering([this] {
        commonGathering = false;
        // std::exchange empties the buffer as it is sent, so the next text starts a new gathering;
        // the stored recipient is read when time is up.
        send(std::exchange(commonBuffer, QString()));
    });
}

void Smtp::sendDelayTo(const QString &body, const QString &to)
{
    // A present entry means a gathering is running for this recipient.
    const auto buffer = recipientBuffers.find(to);
    if (buffer != recipientBuffers.end()) {
        *buffer += QLatin1Char('\n') + body;
        return;
    }
    recipientBuffers.insert(to, body);
    // take removes the entry, so the next text for this recipient starts a new gathering.
    startGathering([this, to] { sendTo(recipientBuffers.take(to), to); });
}
