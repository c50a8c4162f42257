/*
 * A set answers lookups and a queue keeps the order of arrival, so the oldest pair goes first.
 */
#include "service/discovery/SeenTokens.h"

SeenTokens::SeenTokens(int capacity) : capacity(capacity) {}

bool SeenTokens::remember(const QHostAddress &sender, qint64 token)
{
    const Pair pair(sender, token);
    if (known.contains(pair))
        return false;
    // At capacity the oldest pair leaves both containers.
    if (order.size() >= capacity)
        known.remove(order.dequeue());
    known.insert(pair);
    order.enqueue(pair);
    return true;
}
