#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

// The TCP connections of the OPC UA server as its connection callbacks show
// them; a connection's id is its socket descriptor. Every descriptor is made
// close-on-exec when first seen, so that programs started by the server
// (scenarios run them) hold neither the port nor a client's connection.
class UaConnections {
public:
    struct Peer {
        QString address;
        quint16 port = 0;
    };

    bool isKnown(uintptr_t id) const { return listeners.contains(id) || peers.contains(id); }
    // First sight of a listening or of an accepted connection.
    void add(uintptr_t id, bool listening);
    void remove(uintptr_t id);
    // A start that got no IPv4 listener leaves most clients out even when an
    // IPv6 one came up.
    bool hasIpv4Listener() const;

    // The connection whose callback runs; the server handles a message
    // inside that callback, so this tells which peer a request came from.
    void setCurrent(uintptr_t id) { current = id; }
    void clearCurrent() { current.reset(); }
    Peer currentPeer() const;

    // The event loop's epoll descriptor cannot be reached through its
    // interface, so every epoll descriptor of the process is marked; none of
    // them is of use to another program.
    static void markEventPollsCloseOnExec();

private:
    // By descriptor: whether it listens on IPv4.
    QHash<uintptr_t, bool> listeners;
    QHash<uintptr_t, Peer> peers;
    std::optional<uintptr_t> current;
};
