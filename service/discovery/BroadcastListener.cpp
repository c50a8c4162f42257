#include "service/discovery/BroadcastListener.h"

#include "service/discovery/DiscoveryReply.h"
#include "service/discovery/DiscoveryRequest.h"

#include <QSysInfo>
#include <QUdpSocket>

BroadcastListener::BroadcastListener(Clock &clock, QObject *parent)
    : QObject(parent), machineId(QSysInfo::machineUniqueId()),
      limiter(clock, replyIntervalMs, maxSendersPerInterval), seenTokens(maxRememberedTokens)
{
}

void BroadcastListener::start(quint16 listenOn, quint16 replyTo)
{
    if (listenOn == 0 || socket)
        return;

    replyPort = replyTo;
    socket = new QUdpSocket(this);
    connect(socket, &QUdpSocket::readyRead, this, &BroadcastListener::readDatagrams);
    // Discovery is the only way the tool finds the server on the network, so
    // a port held by another program must not pass unnoticed.
    if (!socket->bind(QHostAddress::Any, listenOn, QUdpSocket::ShareAddress))
        qCritical("[BroadcastListener::start] %d: %s", listenOn,
                  socket->errorString().toUtf8().constData());
}

void BroadcastListener::readDatagrams()
{
    // One byte more than a request may hold tells an oversized datagram from
    // one of the largest size allowed; the kernel discards the rest of it.
    QByteArray buffer(DiscoveryRequest::maxSize + 1, Qt::Uninitialized);
    while (socket->hasPendingDatagrams()) {
        QHostAddress sender;
        const qint64 size = socket->readDatagram(buffer.data(), buffer.size(), &sender);
        if (size < 0)
            return;
        answer(buffer.left(int(size)), sender);
    }
}

void BroadcastListener::answer(const QByteArray &datagram, const QHostAddress &sender)
{
    const std::optional<DiscoveryRequest> request = DiscoveryRequest::decode(datagram);
    if (replyPort == 0 || !request || request->signature != signature)
        return;
    // Both are asked either way: a new token's reply counts against the
    // limits of its sender's repeats.
    const bool newToken = seenTokens.remember(sender, request->token);
    const bool withinLimits = limiter.admit(sender);
    if (!newToken && !withinLimits)
        return;

    const DiscoveryReply reply{signature, request->token, machineId, info};
    socket->writeDatagram(reply.encode(), sender, replyPort);
}
