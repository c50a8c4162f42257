/*
 * Reads the big-endian signature from the first 8 bytes of a datagram and the token from the next
 * 8.
 */
#include "service/discovery/DiscoveryRequest.h"

#include <QtEndian>

std::optional<DiscoveryRequest> DiscoveryRequest::decode(const QByteArray &datagram)
{
    if (datagram.size() < signatureSize || datagram.size() > maxSize)
        return std::nullopt;

    DiscoveryRequest request;
    request.signature = qFromBigEndian<quint64>(datagram.constData());
    // A 12-byte datagram passes the size check but skips this.
    if (datagram.size() >= signatureSize + tokenSize)
        request.token = qFromBigEndian<qint64>(datagram.constData() + signatureSize);
    return request;
}
