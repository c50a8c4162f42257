#include "service/discovery/DiscoveryReply.h"

#include "core/DataStream.h"

QByteArray DiscoveryReply::encode() const
{
    QByteArray bytes;
    DataStream out(&bytes);
    out << qint64(signature >> 1) << token << machineId;

    // Written entry by entry: how Qt orders a streamed map depends on which
    // deprecated APIs the build leaves in, and the tool's format must not.
    out << quint32(info.size());
    for (auto it = info.cbegin(); it != info.cend(); ++it)
        out << it.key() << it.value();
    return bytes;
}
