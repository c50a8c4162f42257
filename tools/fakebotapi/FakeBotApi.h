#pragma once

#include "tools/fakebotapi/FakeBotApiCall.h"
#include "tools/fakebotapi/FakeBotApiFailure.h"
#include "tools/fakebotapi/FakeBotService.h"
#include "tools/fakebotapi/FakeHttpRequest.h"
#include "tools/fakebotapi/FakeTlsServer.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>

class FakeHttpConnection;
class QSslSocket;

// A stand-in for the Telegram Bot API over TLS on 127.0.0.1, run in the
// test's own thread: it answers "/bot<token>/<method>" with JSON, lets a
// test inject updates and failures, and records every call with its arrival
// time and its parsed body, so that a test can check what a client sent and
// how it paced its requests.
class FakeBotApi : public QObject {
    Q_OBJECT

public:
    explicit FakeBotApi(QObject *parent = nullptr);
    ~FakeBotApi() override;

    // PEM files of the server certificate and its RSA key; port 0 takes any
    // free one. False when the certificate, the key or the port cannot be had.
    bool start(const QString &certificateFile, const QString &keyFile, quint16 port = 0);
    void stop();
    // "https://127.0.0.1:<port>", the endpoint in front of "/bot<token>/".
    QString url() const;
    quint16 port() const { return server.serverPort(); }

    // The bot's identity, chats, messages and updates.
    FakeBotService &service() { return bot; }

    // Failures are used in the order given, each by the first call that
    // matches its method.
    void failNext(const FakeBotApiFailure &failure);
    // Failures not yet given to a call.
    int pendingFailures() const { return failures.size(); }
    void clearFailures() { failures.clear(); }
    // Every n-th call of these methods that asks for something not asked
    // before fails, with the failures of the cycle in turn (their methods do
    // not matter); a call asking again for what failed before, as a
    // client's retry does, is answered. n of 0 stops it.
    void failShare(const QStringList &methods, int n, const QList<FakeBotApiFailure> &cycle);
    // Answers every stalled call now, as it would be answered at this moment.
    void releaseStalled();

    QList<FakeBotApiCall> calls() const { return log; }
    QList<FakeBotApiCall> calls(const QString &method) const;
    int callCount(const QString &method = QString()) const;
    // The most requests that were ever open at once.
    int maxOpen() const { return peakOpen; }
    int connectionsAccepted() const { return accepted; }
    // Milliseconds since the fake started, the clock of the calls' times.
    qint64 elapsed() const { return clock.elapsed(); }

signals:
    void callReceived(const QString &method);
    // Answered, dropped, or left by the client.
    void callFinished(const QString &method);

private:
    void acceptSocket(QSslSocket *socket);
    void takeRequest(FakeHttpConnection *connection, const FakeHttpRequest &request);
    FakeBotApiCall record(const FakeHttpRequest &request) const;
    bool takeFailure(const FakeBotApiCall &call, FakeBotApiFailure &failure);
    bool takeShare(const FakeBotApiCall &call, FakeBotApiFailure &failure);
    void answer(FakeHttpConnection *connection, const FakeBotService::Answer &reply);
    void finish(FakeHttpConnection *connection, int status, const QByteArray &body);
    void connectionClosed(FakeHttpConnection *connection);

    FakeTlsServer server;
    FakeBotService bot;
    QElapsedTimer clock;
    QList<FakeBotApiCall> log;
    QList<FakeBotApiFailure> failures;
    QStringList shareMethods;
    int shareEvery = 0;
    QList<FakeBotApiFailure> shareCycle;
    // Calls of the share's methods that may fail, and failures given.
    int shareCalls = 0;
    int shareFailed = 0;
    // What the failed calls asked for.
    QSet<QByteArray> failedBefore;
    // Connection → index in the log of its call awaiting an answer.
    QMap<FakeHttpConnection *, int> open;
    QSet<FakeHttpConnection *> stalled;
    QSet<FakeHttpConnection *> connections;
    int peakOpen = 0;
    int accepted = 0;
};
