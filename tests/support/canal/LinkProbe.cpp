/*
 * Records through signal spies every connection, disconnection and received payload of a
 * ServerLink. The first argument of each spied call is the connection descriptor, and for received
 * data the second is the bytes; descriptors() and payloadsOf() pick these out in order.
 */
#include "tests/support/canal/LinkProbe.h"

LinkProbe::LinkProbe(ServerLink *link)
    : opened(link, &ServerLink::newConnection), closed(link, &ServerLink::delConnection),
      received(link, &ServerLink::readyRead)
{
}

QList<qintptr> LinkProbe::descriptors(const QSignalSpy &spy)
{
    QList<qintptr> list;
    for (const QList<QVariant> &call : spy)
        list.append(call.at(0).value<qintptr>());
    return list;
}

QList<QByteArray> LinkProbe::payloadsOf(qintptr d) const
{
    QList<QByteArray> list;
    for (const QList<QVariant> &call : received) {
        if (call.at(0).value<qintptr>() == d)
            list.append(call.at(1).toByteArray());
    }
    return list;
}

void echoOn(ServerLink *link, const QByteArray &prefix)
{
    // The reply goes to the descriptor the data came from.
    QObject::connect(link, &ServerLink::readyRead, link,
                     [link, prefix](qintptr d, const QByteArray &data) {
                         emit link->sendData(d, prefix + data);
                     });
}
