/*
 * Tracks which connections have asked for this canal by listening to its link. A connection joins
 * on newConnection and leaves on delConnection, and each payload it sends comes out again as
 * request; sending goes back out through the same link.
 */
#include "service/canal/CanalClients.h"

CanalClients::CanalClients(QObject *parent) : QObject(parent)
{
    connect(&link, &ServerLink::newConnection, this, &CanalClients::join);
    connect(&link, &ServerLink::delConnection, this, &CanalClients::leave);
    connect(&link, &ServerLink::readyRead, this, &CanalClients::request);
}

void CanalClients::send(qintptr socketDescriptor, const QByteArray &message)
{
    emit link.sendData(socketDescriptor, message);
}

void CanalClients::sendToAll(const QByteArray &message)
{
    link.sendToEach(joined, message);
}

void CanalClients::join(qintptr socketDescriptor)
{
    joined.insert(socketDescriptor);
}

void CanalClients::leave(qintptr socketDescriptor)
{
    joined.remove(socketDescriptor);
    // delConnection comes for every connection that goes, joined or not, so left is also emitted
    // for descriptors that never joined.
    emit left(socketDescriptor);
}
