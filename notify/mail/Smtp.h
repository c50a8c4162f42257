#pragma once

#include "notify/mail/MailQueue.h"
#include "notify/mail/OutgoingMail.h"
#include "notify/mail/SimpleSmtp.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <functional>

class Clock;
class ClockTimer;

// Mail to people: sends a message at once, or gathers the texts for one
// recipient for a few seconds and sends them as one message. Each message is
// one conversation of its own (SimpleSmtp); at most a few run at a time, so
// a burst of alarms does not open a connection per event against the
// provider's limits, and the rest wait in a bounded queue, alarm mail first.
//
// Mail for the stored account (the event dispatch's) is alarm mail: a
// failure that may pass is tried again with a growing pause for at least ten
// minutes, each try with the account (server, port, sender, password) stored
// when it starts, so mail held back by wrong settings leaves once they are
// put right; its recipient, subject and text stay as they were handed over.
// A message given with its own account (the configuration tool's test) is
// tried once, as its sender watches for the outcome.
//
// What comes out of status: every text of a message's first conversation as
// it happens, so a refusing or silent server shows at once; the tries after
// it say nothing until the message's outcome, which is told once (sent after
// so many tries, given up, or pushed out of a full queue).
class Smtp : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultMaxConversations = 4;
    static constexpr ushort defaultPort = 465;

    explicit Smtp(Clock &clock, QObject *parent = nullptr);
    ~Smtp() override;
    Smtp(const Smtp &) = delete;
    Smtp &operator=(const Smtp &) = delete;

    void setSslConfiguration(const QSslConfiguration &configuration);
    // For conversations started later.
    void setTimeouts(int connectMs, int replyMs);
    void setMaxConversations(int count);
    void setQueueLimit(int count) { queue.setLimit(count); }
    void setRetryTiming(const MailQueue::Timing &timing) { queue.setTiming(timing); }
    // Messages waiting in the queue, and those with a conversation running.
    int waiting() const { return queue.size(); }
    int pending() const { return queue.size() + running; }

signals:
    void status(const QString &msg);

public slots:
    // Takes no stored setting: the message leaves with exactly these values.
    void send(const QString &to, const QString &from, const QString &pass, const QString &subject,
              const QString &body, const QString &host, ushort port = defaultPort);
    void setAddress(const QString &to, const QString &from, const QString &pass,
                    const QString &subject, const QString &host, ushort port = defaultPort);
    // To the stored recipient; nothing when none is stored.
    void send(const QString &body);
    // Nothing for an empty recipient.
    void sendTo(const QString &body, const QString &to);
    void setDelay(uchar seconds) { delay = seconds; }
    uchar getDelay() const { return delay; }
    // The message leaves delay seconds after the first text gathered for it;
    // later texts never move that moment.
    void sendDelay(const QString &body);
    void sendDelayTo(const QString &body, const QString &to);

private:
    struct Conversation {
        OutgoingMail mail;
        QString lastText;
    };

    void enqueue(const OutgoingMail &mail);
    void takeStoredAccount(OutgoingMail &mail) const;
    void startWaiting();
    void start(OutgoingMail mail);
    void relay(SimpleSmtp *conversation, const QString &text);
    void conversationEnded(const Conversation &ended, SimpleSmtp::Outcome outcome);
    void retryOrGiveUp(Conversation ended);
    void giveUp(const Conversation &ended);
    void drop(const OutgoingMail &mail);
    void startGathering(std::function<void()> done);

    QString recipient;
    QString sender;
    QString password;
    QString subject;
    QString host;
    ushort port = 0;
    QString commonBuffer;
    uchar delay = 0;
    bool commonGathering = false;
    // A recipient is here while its texts are gathered.
    QMap<QString, QString> recipientBuffers;

    QSslConfiguration tls;
    int connectTimeoutMs;
    int replyTimeoutMs;
    int maxConversations = defaultMaxConversations;
    // Counted until the end of a conversation has been dealt with.
    int running = 0;
    QHash<SimpleSmtp *, Conversation> conversations;
    Clock &clock;
    MailQueue queue;
    ClockTimer *retryTimer;
};
