/*
 * Emits sendData once for each descriptor in the copied set, with the same payload each time.
 */
#include "service/canal/ServerLink.h"

ServerLink::ServerLink(QObject *parent) : QObject(parent) {}

void ServerLink::sendToEach(QSet<qintptr> clients, const QByteArray &data)
{
    for (const qintptr socketDescriptor : qAsConst(clients))
        emit sendData(socketDescriptor, data);
}
