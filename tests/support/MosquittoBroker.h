#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A mosquitto broker of the test's own: one listener on a free port on each
// loopback address asked for, its configuration, accounts and log in a
// directory of the test's. Stopped and started again on the same port, it
// keeps no retained messages (persistence off).
class MosquittoBroker {
public:
    explicit MosquittoBroker(const QString &dir);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // Every listener then speaks TLS only, with these PEM files.
    void useTls(const QString &caFile, const QString &certificate, const QString &key);
    // 127.0.0.1 unless set.
    void setAddresses(const QStringList &addresses);
    // Once an account exists, clients without one are refused. Bounded.
    bool addAccount(const QString &user, const QString &password);

    // Bounded; false, with the broker's log on the test's log, when it does
    // not come up.
    bool start();
    void stop();

    quint16 port() const { return listenPort; }
    // The broker's log so far ("log_type all").
    QString log() const;

private:
    bool tryStart();
    bool writeConfiguration() const;

    const QString dir;
    QStringList addresses{QStringLiteral("127.0.0.1")};
    QStringList tlsLines;
    bool accounts = false;
    quint16 listenPort = 0;
    QProcess process;
};
