#pragma once

#include "service/discovery/ReplyRateLimiter.h"
#include "service/discovery/SeenTokens.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QVariant>

class Clock;
class QUdpSocket;

// Answers the configuration tool's discovery requests: a request that
// carries the right signature gets one reply, sent to the requester's address
// at the reply port (not to the port the request came from), with this
// machine's id and the information map. Anything else is dropped without a
// word.
//
// A request with a token its sender has not used before is always answered,
// so a quick re-scan or a second tool on the same host finds the server.
// Repeats of a token are answered once a second per address at most, and
// for no more than maxSendersPerInterval addresses a second, so that a flood
// of one datagram, even with forged source addresses, neither turns the
// server into a reflector aimed at one address nor grows its tables.
class BroadcastListener : public QObject {
    Q_OBJECT
public:
    // The signature the configuration tool sends; the tool is built with the
    // same value.
    static constexpr quint64 discoverySignature = 0xB04E7A1C53D926F8;
    // Held until the owner sets discoverySignature, so that a listener
    // started without it answers no tool.
    static constexpr quint64 defaultSignature = 0x2F6D91C4A85B07E3;
    static constexpr quint16 standardListenPort = 45454;
    static constexpr quint16 standardReplyPort = 45455;
    static constexpr qint64 replyIntervalMs = 1000;
    static constexpr int maxSendersPerInterval = 64;
    // Far more searches than tools on a network start within any interval
    // that matters.
    static constexpr int maxRememberedTokens = 1024;

    explicit BroadcastListener(Clock &clock, QObject *parent = nullptr);

    void setSignature(quint64 value) { signature = value; }
    // Copied whole into every later reply.
    void setInfo(const QMap<QByteArray, QVariant> &values) { info = values; }

    // Binds listenOn on every address, shared with other programs that
    // listen for the same broadcasts; replies go to replyTo. Only the first
    // call with a listen port other than 0 does anything.
    void start(quint16 listenOn, quint16 replyTo);

private:
    void readDatagrams();
    void answer(const QByteArray &datagram, const QHostAddress &sender);

    QUdpSocket *socket = nullptr;
    quint16 replyPort = 0;
    quint64 signature = defaultSignature;
    QMap<QByteArray, QVariant> info;
    const QByteArray machineId;
    ReplyRateLimiter limiter;
    SeenTokens seenTokens;
};
