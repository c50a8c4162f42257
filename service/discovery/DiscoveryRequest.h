#pragma once

#include <QByteArray>

#include <optional>

// A discovery request as the configuration tool sends it: qint64 signature,
// then qint64 token, both big-endian. Bytes after the token are ignored. A
// datagram that holds the signature but not the whole token reads the token
// as 0, so a tool that sends the signature alone is still answered.
class DiscoveryRequest {
public:
    static constexpr int signatureSize = 8;
    static constexpr int tokenSize = 8;
    // Far above any request the tool sends, and below what one network
    // packet carries, so that nothing larger is ever taken in.
    static constexpr int maxSize = 512;

    quint64 signature = 0;
    qint64 token = 0;

    // Nothing for a datagram without a whole signature or above maxSize.
    static std::optional<DiscoveryRequest> decode(const QByteArray &datagram);
};
