// Discovery datagrams from anyone on the network: whatever the bytes, a
// request is taken only with a whole signature and within the size limit,
// its fields are the big-endian numbers at their places (a token cut short
// reads 0), and the reply built for it carries the token back with the
// shifted signature and the information map.
#include "core/DataStream.h"
#include "service/discovery/DiscoveryReply.h"
#include "service/discovery/DiscoveryRequest.h"

#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

void checkReply(const DiscoveryRequest &request)
{
    const QMap<QByteArray, QVariant> info = {{"Port", QVariant(int(55321))},
                                             {"Ver", QVariant(uint(197120))}};
    const DiscoveryReply reply{request.signature, request.token, "0123456789abcdef", info};
    DataStream in(reply.encode());
    qint64 shifted = 0;
    qint64 token = 0;
    QByteArray machineId;
    QMap<QByteArray, QVariant> readInfo;
    in >> shifted >> token >> machineId >> readInfo;
    if (in.status() != QDataStream::Ok || !in.atEnd() ||
        quint64(shifted) != request.signature >> 1 || token != request.token ||
        machineId != reply.machineId || readInfo != info)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    const std::optional<DiscoveryRequest> request = DiscoveryRequest::decode(datagram);
    const bool takes = size >= size_t(DiscoveryRequest::signatureSize) &&
                       size <= size_t(DiscoveryRequest::maxSize);
    if (request.has_value() != takes)
        abort();
    if (!request)
        return 0;
    const qint64 token = size >= 16 ? qFromBigEndian<qint64>(data + 8) : 0;
    if (request->signature != qFromBigEndian<quint64>(data) || request->token != token)
        abort();
    checkReply(*request);
    return 0;
}
