/*
 * Runs a local HTTPS server that logs each incoming request as a call, answers it through a bot
 * service and can inject failures. Each accepted socket becomes a connection, and each request on
 * it is parsed into a log entry that stays open until it is answered or the connection closes.
 * Queued one-shot failures are used first; after them, share failures hit every nth distinct
 * request to chosen methods. A failure either refuses with an HTTP error, drops the connection or
 * stalls the call until releaseStalled. Times on the calls are measured from the clock started in
 * start.
 */
#include "tools/fakebotapi/FakeBotApi.h"

#include "tools/fakebotapi/FakeHttpConnection.h"
#include "tools/fakebotapi/FakeMultipart.h"

#include <QJsonDocument>
#include <QSslSocket>
#include <QUrl>

FakeBotApi::FakeBotApi(QObject *parent) : QObject(parent)
{
    connect(&server, &FakeTlsServer::socketAccepted, this, &FakeBotApi::acceptSocket);
}

FakeBotApi::~FakeBotApi()
{
    stop();
}

bool FakeBotApi::start(const QString &certificateFile, const QString &keyFile, quint16 port)
{
    if (!server.setIdentity(certificateFile, keyFile))
        return false;
    // The clock is restarted on each start, so arrivalMs and finishedMs count from when listening
    // began.
    clock.start();
    return server.listen(QHostAddress::LocalHost, port);
}

void FakeBotApi::stop()
{
    server.close();
    // Iterates over a copy, because a drop that leads to connectionClosed removes entries from
    // connections.
    const QSet<FakeHttpConnection *> all = connections;
    for (FakeHttpConnection *connection : all)
        connection->drop();
}

QString FakeBotApi::url() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

void FakeBotApi::failNext(const FakeBotApiFailure &failure)
{
    failures.append(failure);
}

void FakeBotApi::failShare(const QStringList &methods, int n, const QList<FakeBotApiFailure> &cycle)
{
    shareMethods = methods;
    // Zero turns sharing off; an empty cycle forces zero because takeShare takes the cycle's size
    // as a divisor, and a negative n clamps to zero.
    shareEvery = cycle.isEmpty() ? 0 : qMax(0, n);
    shareCycle = cycle;
}

void FakeBotApi::releaseStalled()
{
    // Connections closed while stalled have already left open with status -1, so they are skipped.
    const QSet<FakeHttpConnection *> waiting = std::exchange(stalled, {});
    for (FakeHttpConnection *connection : waiting) {
        if (open.contains(connection))
            answer(connection, bot.answer(log.at(open.value(connection))));
    }
}

QList<FakeBotApiCall> FakeBotApi::calls(const QString &method) const
{
    QList<FakeBotApiCall> matching;
    for (const FakeBotApiCall &call : log) {
        if (call.method == method)
            matching.append(call);
    }
    return matching;
}

int FakeBotApi::callCount(const QString &method) const
{
    // An empty method counts every call.
    return method.isEmpty() ? log.size() : calls(method).size();
}

void FakeBotApi::acceptSocket(QSslSocket *socket)
{
    ++accepted;
    auto *connection = new FakeHttpConnection(socket, this);
    connections.insert(connection);
    connect(connection, &FakeHttpConnection::requestReceived, this, &FakeBotApi::takeRequest);
    connect(connection, &FakeHttpConnection::closed, this, &FakeBotApi::connectionClosed);
}

FakeBotApiCall FakeBotApi::record(const FakeHttpRequest &request) const
{
    FakeBotApiCall call;
    call.arrivalMs = clock.elapsed();
    call.httpMethod = request.method;
    const QUrl target(QString::fromUtf8(request.target));
    const QStringList path = target.path().split('/', Qt::SkipEmptyParts);
    // A target of "/abc/getMe?x=1" gives tokenPath "abc", method "getMe" and query "x=1".
    call.tokenPath = path.value(0);
    call.method = path.value(1);
    call.query = target.query();
    call.contentType = request.headers.value("content-type");
    call.body = request.body;
    if (call.contentType.startsWith("multipart/")) {
        FakeMultipart::parse(call.contentType, call.body, call.parts);
        for (const FakeBotApiPart &part : call.parts) {
            // File parts stay only in parts; only named fields become fields.
            if (!part.hasFileName)
                call.fields.insert(QString::fromUtf8(part.name), QString::fromUtf8(part.body));
        }
    } else {
        // A body that is not a JSON object yields empty fields.
        call.fields = QJsonDocument::fromJson(call.body).object();
    }
    // The +1 counts this call itself, which takeRequest adds to open only after record returns.
    call.openAtArrival = open.size() + 1;
    return call;
}

void FakeBotApi::takeRequest(FakeHttpConnection *connection, const FakeHttpRequest &request)
{
    log.append(record(request));
    // The index lets finish update this log entry later.
    open.insert(connection, log.size() - 1);
    peakOpen = qMax(peakOpen, open.size());
    const FakeBotApiCall &call = log.last();
    emit callReceived(call.method);
    FakeBotApiFailure failure;
    if (!takeFailure(call, failure)) {
        answer(connection, bot.answer(call));
        return;
    }
    switch (failure.kind) {
    case FakeBotApiFailure::Kind::HttpError:
        answer(connection,
               FakeBotService::refusal(failure.status, failure.description, failure.retryAfter));
        break;
    case FakeBotApiFailure::Kind::Drop:
        connection->drop();
        break;
    case FakeBotApiFailure::Kind::Stall:
        // Nothing is sent, and the call stays open until releaseStalled answers it or the
        // connection closes.
        stalled.insert(connection);
        break;
    }
}

bool FakeBotApi::takeFailure(const FakeBotApiCall &call, FakeBotApiFailure &failure)
{
    for (int i = 0; i < failures.size(); ++i) {
        // An empty method matches any call; the earliest matching failure in the queue is used.
        if (failures.at(i).method.isEmpty() || failures.at(i).method == call.method) {
            failure = failures.takeAt(i);
            return true;
        }
    }
    return takeShare(call, failure);
}

// What the call asks for is its method, its fields and its files: a
// multipart body differs in its boundary from one try to the next.
bool FakeBotApi::takeShare(const FakeBotApiCall &call, FakeBotApiFailure &failure)
{
    if (shareEvery == 0 || !shareMethods.contains(call.method))
        return false;
    QByteArray asked = call.method.toUtf8() + '\n' + QJsonDocument(call.fields).toJson();
    for (const FakeBotApiPart &part : call.parts)
        asked += part.body;
    // A request that already failed once always passes, and short-circuiting keeps it out of the
    // count: with shareEvery 3, the first and second new requests pass and the third fails.
    if (failedBefore.contains(asked) || ++shareCalls % shareEvery != 0)
        return false;
    failedBefore.insert(asked);
    // Failures are taken from the cycle in turn, wrapping around after the last one.
    failure = shareCycle.at(shareFailed++ % shareCycle.size());
    return true;
}

void FakeBotApi::answer(FakeHttpConnection *connection, const FakeBotService::Answer &reply)
{
    const QByteArray body = QJsonDocument(reply.body).toJson(QJsonDocument::Compact);
    // The entry is completed before the reply is written, so any later close finds no open entry
    // and cannot overwrite the status with -1.
    finish(connection, reply.status, body);
    connection->respond(reply.status, body);
}

void FakeBotApi::finish(FakeHttpConnection *connection, int status, const QByteArray &body)
{
    const auto entry = open.find(connection);
    // Connections with no open call, such as those already answered, are ignored.
    if (entry == open.end())
        return;
    FakeBotApiCall &call = log[*entry];
    open.erase(entry);
    stalled.remove(connection);
    call.status = status;
    call.answer = body;
    call.finishedMs = clock.elapsed();
    emit callFinished(call.method);
}

void FakeBotApi::connectionClosed(FakeHttpConnection *connection)
{
    // A status of -1 marks a call whose connection closed before it was answered.
    finish(connection, -1, QByteArray());
    connections.remove(connection);
}
