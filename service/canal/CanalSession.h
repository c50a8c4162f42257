#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>
#include <QPointer>
#include <QString>

// Where a connection stands in the TCP login. The keys are copied from the
// login's pass phrases when a Login is accepted; key A seals what the server
// sends, key B what the client sends.
struct LoginState {
    QString login;
    QByteArray keyA;
    QByteArray keyB;
    // The 4 bytes of the last accepted Login, until they are answered; empty
    // while no challenge is open.
    QByteArray challenge;
    bool authenticated = false;
    // Login steps that failed on this connection.
    int failures = 0;
    // Monotonic time by which the connection must have logged in; -1 while
    // it is logged in.
    qint64 dueMs = -1;
};

// Everything a channel server knows of one accepted connection. An entry
// lives from the accept to the removal of the connection; a descriptor handed
// out again starts from a new entry.
struct CanalSession {
    // A QLocalSocket or a QTcpSocket.
    QPointer<QIODevice> socket;
    // The connection as the journal names it: the descriptor on the local
    // server, "address:port <descriptor>" on TCP. Taken at accept, since a
    // closed socket forgets its peer.
    QString label;
    QHostAddress source;
    // The length of a frame whose header is read and whose body has not yet
    // arrived in full; -1 while the next header is expected.
    qint32 pendingLength = -1;
    // Its frames wait while a login step is paced.
    bool held = false;
    // Keep-alive marks: bytes came since the last receive check, a frame went
    // out since the last tick.
    bool rxSeen = false;
    bool txSent = false;
    LoginState login;
};
