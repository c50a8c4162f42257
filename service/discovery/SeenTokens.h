#pragma once

#include <QHostAddress>
#include <QPair>
#include <QQueue>
#include <QSet>

// The tokens that recent discovery requests carried, each with its sender.
// A tool picks a new token for every search, so a token not seen before
// from an address is a new search; a repeat is the same search again (a
// broadcast that arrived on several networks, a replayed datagram). Only the
// latest `capacity` pairs are kept, the oldest forgotten first, so that a
// flood of fresh tokens costs no more memory than that.
class SeenTokens {
public:
    explicit SeenTokens(int capacity);

    // True when sender has not sent token among the pairs kept; the pair is
    // kept from now on.
    bool remember(const QHostAddress &sender, qint64 token);

private:
    using Pair = QPair<QHostAddress, qint64>;

    int capacity;
    QSet<Pair> known;
    QQueue<Pair> order;
};
