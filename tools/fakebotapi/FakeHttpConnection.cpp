/*
 * Reads HTTP/1.1 requests from one TLS socket into a buffer and hands them out one at a time:
 * readRequests emits requestReceived for a complete request and sets answering, which holds back
 * the next request until respond writes a reply and reads again. close is reached by a peer
 * disconnect or by drop; it runs once, emits closed and deletes the object later.
 */
#include "tools/fakebotapi/FakeHttpConnection.h"

#include <QSslSocket>

namespace {

// The connection is dropped past these limits: a head still without its blank line beyond 64 KiB,
// or a declared body over 64 MiB.
constexpr int maxHeadSize = 64 * 1024;
constexpr qint64 maxBodySize = 64 * 1024 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        // Unlisted codes still get a status line, with a generic phrase.
        return "Error";
    }
}

} // namespace

FakeHttpConnection::FakeHttpConnection(QSslSocket *socket, QObject *parent)
    : QObject(parent), socket(socket)
{
    socket->setParent(this);
    connect(socket, &QSslSocket::readyRead, this, &FakeHttpConnection::readRequests);
    connect(socket, &QSslSocket::disconnected, this, &FakeHttpConnection::close);
}

void FakeHttpConnection::respond(int status, const QByteArray &body)
{
    // Once closed, nothing more is written; the object only waits to be deleted.
    if (gone)
        return;
    answering = false;
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body);
    // Bytes of a pipelined request that arrived while this one was open are already buffered, so
    // they are parsed now rather than waiting for more data.
    readRequests();
}

void FakeHttpConnection::drop()
{
    socket->abort();
    close();
}

void FakeHttpConnection::close()
{
    if (gone)
        return;
    gone = true;
    emit closed(this);
    deleteLater();
}

void FakeHttpConnection::readRequests()
{
    buffer += socket->readAll();
    FakeHttpRequest request;
    if (!gone && !answering && takeRequest(request)) {
        answering = true;
        emit requestReceived(this, request);
    }
}

bool FakeHttpConnection::takeRequest(FakeHttpRequest &request)
{
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (buffer.size() > maxHeadSize)
            drop();
        return false;
    }
    qint64 length = 0;
    if (!parseHead(buffer.left(headEnd), request, length)) {
        drop();
        return false;
    }
    const int bodyStart = headEnd + 4;
    // When the body is incomplete nothing is removed, so the head is parsed again on the next
    // read.
    if (buffer.size() - bodyStart < length)
        return false;
    request.body = buffer.mid(bodyStart, int(length));
    buffer.remove(0, bodyStart + int(length));
    return true;
}

bool FakeHttpConnection::parseHead(const QByteArray &head, FakeHttpRequest &request, qint64 &length)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // The request line must have exactly three space-separated parts, so a target with a raw space
    // fails.
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
        return false;
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon <= 0)
            return false;
        request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                               lines.at(i).mid(colon + 1).trimmed());
    }
    // Chunked bodies are refused; a missing Content-Length means an empty body.
    if (request.headers.contains("transfer-encoding"))
        return false;
    bool ok = true;
    length = request.headers.value("content-length", "0").toLongLong(&ok);
    return ok && length >= 0 && length <= maxBodySize;
}
