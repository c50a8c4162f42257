#include "notify/mail/Smtp.h"

#include "notify/mail/SimpleSmtp.h"

#include <QTimerEvent>

#include <utility>

Smtp::Smtp(QObject *parent)
    : QObject(parent), tls(QSslConfiguration::defaultConfiguration()),
      connectTimeoutMs(SimpleSmtp::defaultTimeoutMs), replyTimeoutMs(SimpleSmtp::defaultTimeoutMs)
{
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
    startWaiting();
}

void Smtp::send(const QString &to, const QString &from, const QString &pass, const QString &subject,
                const QString &body, const QString &host, ushort port)
{
    waiting.enqueue({to, from, pass, subject, body, host, port});
    startWaiting();
}

void Smtp::startWaiting()
{
    while (running < maxConversations && !waiting.isEmpty())
        start(waiting.dequeue());
}

void Smtp::start(const Outgoing &mail)
{
    ++running;
    auto *conversation = new SimpleSmtp(this);
    conversation->setSslConfiguration(tls);
    conversation->setTimeouts(connectTimeoutMs, replyTimeoutMs);
    connect(conversation, &SimpleSmtp::status, this, &Smtp::status);
    connect(conversation, &SimpleSmtp::finished, conversation, &QObject::deleteLater,
            Qt::DirectConnection);
    // Queued: a conversation may end inside its own send, and the next one
    // must not start from within it.
    connect(conversation, &SimpleSmtp::finished, this, &Smtp::conversationEnded,
            Qt::QueuedConnection);
    conversation->send(mail.to, mail.from, mail.pass, mail.subject, mail.body, mail.host,
                       mail.port);
}

void Smtp::conversationEnded()
{
    --running;
    startWaiting();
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

void Smtp::send(const QString &body)
{
    if (!recipient.isEmpty())
        send(recipient, sender, password, subject, body, host, port);
}

void Smtp::sendTo(const QString &body, const QString &to)
{
    if (!to.isEmpty())
        send(to, sender, password, subject, body, host, port);
}

int Smtp::startGathering()
{
    return startTimer(int(delay) * 1000, Qt::CoarseTimer);
}

void Smtp::sendDelay(const QString &body)
{
    if (commonBuffer.isEmpty())
        commonBuffer = body;
    else
        commonBuffer += QLatin1Char('\n') + body;
    if (commonTimer == 0)
        commonTimer = startGathering();
}

void Smtp::sendDelayTo(const QString &body, const QString &to)
{
    const auto buffer = recipientBuffers.find(to);
    if (buffer != recipientBuffers.end())
        *buffer += QLatin1Char('\n') + body;
    else
        recipientBuffers.insert(to, body);
    if (!recipientTimers.contains(to))
        recipientTimers.insert(to, startGathering());
}

void Smtp::timerEvent(QTimerEvent *event)
{
    const int id = event->timerId();
    if (id == commonTimer) {
        killTimer(id);
        commonTimer = 0;
        send(std::exchange(commonBuffer, QString()));
        return;
    }
    for (auto timer = recipientTimers.begin(); timer != recipientTimers.end(); ++timer) {
        if (timer.value() == id) {
            killTimer(id);
            const QString to = timer.key();
            recipientTimers.erase(timer);
            sendTo(recipientBuffers.take(to), to);
            return;
        }
    }
    QObject::timerEvent(event);
}
