#pragma once

#include "notify/mail/SmtpReplyReader.h"

#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>

class Clock;
class ClockTimer;

// One SMTP conversation for one message to one recipient, over TLS from the
// first byte: EHLO, AUTH PLAIN, MAIL, RCPT, DATA, with one command
// outstanding at a time. It ends with exactly one closing status text and
// then finished; everything arrives as events, nothing blocks.
class SimpleSmtp : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultTimeoutMs = 30000;

    // How the conversation ended: a failure may pass (no connection, the
    // connection lost, no answer in time, a 4xx or unreadable reply) or be
    // final (a 5xx reply, a message that cannot be sent safely).
    enum class Outcome { Sent, Transient, Final };

    explicit SimpleSmtp(Clock &clock, QObject *parent = nullptr);

    // Peer verification stays on whatever the configuration says.
    void setSslConfiguration(const QSslConfiguration &configuration);
    // The limit for the TCP connection, and the one for the whole
    // conversation after it (not restarted by replies).
    void setTimeouts(int connectMs, int replyMs);

    void send(const QString &to, const QString &from, const QString &pass, const QString &subject,
              const QString &body, const QString &host, quint16 port);
    // Known once finished has been emitted.
    Outcome outcome() const { return result; }

signals:
    void status(const QString &msg);
    void finished();

public slots:
    void readyRead();
    // After the connection is up: reported, but the conversation goes on
    // until its time-out or a reply that still arrives.
    void socketError(QAbstractSocket::SocketError error);

private:
    enum Step { Greeting, Ehlo, Auth, Mail, Rcpt, Data, Message, Done };

    void connected();
    void connectFailed();
    void act(const SmtpReplyReader::Reply &reply);
    bool accepts(int code) const;
    QByteArray command(Step next) const;
    QByteArray authToken() const;
    void finish(const QString &text, Outcome outcome, bool graceful);
    void replyTimedOut();
    void connectTimedOut();
    QString redacted(QString text) const;

    Clock &clock;
    QSslSocket socket;
    QString recipient;
    QByteArray recipientBytes;
    QByteArray senderBytes;
    QByteArray passwordBytes;
    QByteArray message;
    int step = Greeting;
    Outcome result = Outcome::Transient;
    ClockTimer *replyTimer;
    ClockTimer *connectTimer;
    int connectTimeoutMs = defaultTimeoutMs;
    int replyTimeoutMs = defaultTimeoutMs;
    QString host;
    quint16 port = 0;
    SmtpReplyReader replies;
};
