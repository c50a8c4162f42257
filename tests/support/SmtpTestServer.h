#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

class TestCertificates;

// The SMTP server of the mail tests (tools/smtpserver/smtp_server.py, a real
// aiosmtpd server with TLS from the first byte) on a free loopback port, in
// a directory of the test's own, and what it received.
class SmtpTestServer {
public:
    static const QString user;
    static const QString password;

    struct Mail {
        QByteArray content;
        QString from;
        QStringList to;
        QString login;
    };

    SmtpTestServer(const QString &dir, const TestCertificates &certificates);
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer &) = delete;
    SmtpTestServer &operator=(const SmtpTestServer &) = delete;

    // Bounded; arguments add faults ("--split", "--at", "auth=close", ...;
    // "--faulty-sessions" 2 keeps them to the first two sessions;
    // "--refuse-for" 10 "--stall-for" 20: refused connections for ten
    // seconds, then sessions without a greeting for twenty, then healthy).
    // The server takes only user and password.
    bool start(const QStringList &arguments = {});
    void stop();
    quint16 port() const { return listenPort; }

    // Every message accepted so far, in order.
    QList<Mail> mails() const;
    // The commands of each session, in order ("EHLO", "AUTH PLAIN",
    // "MAIL FROM:<...>", ...).
    QList<QStringList> sessions() const;
    int openSessions() const;
    // The most sessions that were open at once.
    int maxOpen() const;

private:
    bool tryStart(const QStringList &arguments);
    QJsonObject stats() const;

    const QString dir;
    const QString certificate;
    const QString key;
    QProcess process;
    quint16 listenPort = 0;
};
