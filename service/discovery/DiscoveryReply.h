#pragma once

#include <QByteArray>
#include <QMap>
#include <QVariant>

// The answer to a discovery request, a Qt data stream of version 19:
//
//   qint64 signature shifted right by one bit (logically: the top bit is 0)
//   qint64 the request's token
//   QByteArray the machine's unique id
//   quint32 entry count, then each key (QByteArray) and value (QVariant) in
//   ascending key order
//
// The tool takes the shifted signature as the sign of a server that knows its
// signature; since the signature is the same everywhere and visible in every
// reply, it proves nothing against someone on the network who wants to pass
// for a server.
class DiscoveryReply {
public:
    quint64 signature = 0; // the listener's own, not yet shifted
    qint64 token = 0;
    QByteArray machineId;
    QMap<QByteArray, QVariant> info;

    QByteArray encode() const;
};
