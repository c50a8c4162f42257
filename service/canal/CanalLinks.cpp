/*
 * Keeps the map from canal to owner link and each connection's set of wanted canals. It turns
 * changes to those sets, and departures, into newConnection and delConnection signals on the
 * owners' links.
 */
#include "service/canal/CanalLinks.h"

#include <algorithm>

bool CanalLinks::add(ServerLink *link, uchar canal, uchar controlCanal)
{
    // canalOf gives 0 when the link owns no canal, so a link that already owns a canal is refused.
    if (canal == controlCanal || !link || canalOf(link) != 0)
        return false;
    links[canal] = link;
    return true;
}

uchar CanalLinks::canalOf(const QObject *link) const
{
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        // A dead link reads as null and a null query matches nothing, so canalOf(nullptr) is 0.
        if (link && it.value().data() == link)
            return it.key();
    }
    return 0;
}

QSet<quint8> CanalLinks::live() const
{
    QSet<quint8> canals;
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        if (it.value())
            canals.insert(it.key());
    }
    return canals;
}

void CanalLinks::subscribe(qintptr d, const QSet<quint8> &wanted,
                           const std::function<bool()> &present)
{
    // Only canals missing from the previous set are announced; canals dropped from the set raise
    // no signal here.
    QList<quint8> newly = (wanted - subscriptions.value(d)).values();
    std::sort(newly.begin(), newly.end());
    subscriptions[d] = wanted;
    for (const quint8 canal : qAsConst(newly)) {
        // present is checked before each signal, because a handler may drop the connection, and
        // after that nobody else is told.
        if (!present())
            return;
        if (ServerLink *owner = link(canal))
            emit owner->newConnection(d);
    }
}

void CanalLinks::announce(qintptr d, uchar canal) const
{
    ServerLink *owner = link(canal);
    if (owner && subscriptions.value(d).contains(canal))
        emit owner->newConnection(d);
}

void CanalLinks::drop(qintptr d)
{
    forget(d);
    // A copy: an owner may register or die while it is told.
    const QMap<uchar, QPointer<ServerLink>> current = links;
    for (const QPointer<ServerLink> &owner : current) {
        if (owner)
            emit owner->delConnection(d);
    }
}
