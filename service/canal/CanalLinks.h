#pragma once

#include "service/canal/ServerLink.h"

#include <QMap>
#include <QPointer>
#include <QSet>

#include <functional>

// The canal owners of a channel server and the canals each connection has
// asked for: who is told when a connection asks for a canal, delivers on it
// or goes. The owners' links are guarded, so an owner may die first.
class CanalLinks {
public:
    // False for the control canal, a canal already taken or a link already
    // registered on another canal.
    bool add(ServerLink *link, uchar canal, uchar controlCanal);
    ServerLink *link(uchar canal) const { return links.value(canal).data(); }
    // 0 for an object that owns no canal.
    uchar canalOf(const QObject *link) const;
    QSet<quint8> live() const;

    // Stores the canals wanted before anyone is told, so that a handler that
    // drops the connection leaves no entry behind, then tells the owners of
    // the canals newly wanted, in ascending order, while `present` holds.
    void subscribe(qintptr socketDescriptor, const QSet<quint8> &wanted,
                   const std::function<bool()> &present);
    // Tells the canal's owner of a connection that asked for it before the
    // owner came.
    void announce(qintptr socketDescriptor, uchar canal) const;
    // Forgets the connection's canals, for a descriptor handed out again.
    void forget(qintptr socketDescriptor) { subscriptions.remove(socketDescriptor); }
    // Forgets the connection and tells every owner it is gone, whether it
    // had asked for that owner's canal or not.
    void drop(qintptr socketDescriptor);

private:
    QMap<uchar, QPointer<ServerLink>> links;
    QMap<qintptr, QSet<quint8>> subscriptions;
};
