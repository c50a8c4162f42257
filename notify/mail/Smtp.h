#pragma once

#include <QMap>
#include <QObject>
#include <QQueue>
#include <QSslConfiguration>
#include <QString>

// Mail to people: sends a message at once, or gathers the texts for one
// recipient for a few seconds and sends them as one message. Each message is
// one conversation of its own (SimpleSmtp); at most a few run at a time and
// the rest wait their turn in order, so a burst of alarms does not open a
// connection per event against the provider's limits. Every status text of
// every conversation comes out of status.
class Smtp : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultMaxConversations = 4;
    static constexpr ushort defaultPort = 465;

    explicit Smtp(QObject *parent = nullptr);

    void setSslConfiguration(const QSslConfiguration &configuration);
    // For conversations started later.
    void setTimeouts(int connectMs, int replyMs);
    void setMaxConversations(int count);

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

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    struct Outgoing {
        QString to;
        QString from;
        QString pass;
        QString subject;
        QString body;
        QString host;
        ushort port;
    };

    void startWaiting();
    void start(const Outgoing &mail);
    void conversationEnded();
    int startGathering();

    QString recipient;
    QString sender;
    QString password;
    QString subject;
    QString host;
    ushort port = 0;
    QString commonBuffer;
    uchar delay = 0;
    int commonTimer = 0;
    QMap<QString, QString> recipientBuffers;
    QMap<QString, int> recipientTimers;

    QSslConfiguration tls;
    int connectTimeoutMs;
    int replyTimeoutMs;
    int maxConversations = defaultMaxConversations;
    int running = 0;
    QQueue<Outgoing> waiting;
};
