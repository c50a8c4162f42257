/*
 * Keeps one set of client ids for each configuration canal and sends a message to every id in both
 * sets. A client's connection leaving its canal removes it from that canal's set.
 */
#include "config/Subscribers.h"

#include "config/ChannelCommand.h"
#include "core/WireMessage.h"
#include "service/canal/CanalClients.h"

Subscribers::Subscribers(CanalClients &local, CanalClients &tcp, QObject *parent)
    : QObject(parent), local(local), tcp(tcp)
{
    // Dropped on disconnect so later sends skip departed clients; removing an id that never
    // subscribed does nothing.
    connect(&local, &CanalClients::left, this,
            [this](qintptr client) { localClients.remove(client); });
    connect(&tcp, &CanalClients::left, this, [this](qintptr client) { tcpClients.remove(client); });
}

QSet<qintptr> &Subscribers::of(CanalClients &canal)
{
    // Any canal other than the local one is taken as the TCP canal.
    return &canal == &local ? localClients : tcpClients;
}

void Subscribers::set(CanalClients &canal, qintptr client, bool on)
{
    // A repeated subscribe leaves one entry, since a set holds each id once.
    if (on)
        of(canal).insert(client);
    else
        of(canal).remove(client);
}

bool Subscribers::take(const ConfigRequest &request)
{
    bool on = false;
    request.in >> on;
    if (!WireMessage::complete(request.in))
        return false;
    set(request.canal, request.client, on);
    return true;
}

void Subscribers::send(const QByteArray &message)
{
    local.link.sendToEach(localClients, message);
    tcp.link.sendToEach(tcpClients, message);
}
