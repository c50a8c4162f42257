#pragma once

#include "tools/fakebotapi/FakeHttpRequest.h"

#include <QObject>

class QSslSocket;

// The server side of one keep-alive HTTP/1.1 connection: requests one after
// another, each answered before the next is read. Owns its socket.
class FakeHttpConnection : public QObject {
    Q_OBJECT

public:
    FakeHttpConnection(QSslSocket *socket, QObject *parent);

    void respond(int status, const QByteArray &body);
    // Closes the connection without an answer.
    void drop();

signals:
    void requestReceived(FakeHttpConnection *connection, const FakeHttpRequest &request);
    // The peer went away or the connection was dropped; the object is
    // deleted later.
    void closed(FakeHttpConnection *connection);

private:
    void readRequests();
    // False while the request is incomplete; a malformed one drops the
    // connection.
    bool takeRequest(FakeHttpRequest &request);
    bool parseHead(const QByteArray &head, FakeHttpRequest &request, qint64 &length);
    void close();

    QSslSocket *socket;
    QByteArray buffer;
    bool answering = false;
    bool gone = false;
};
