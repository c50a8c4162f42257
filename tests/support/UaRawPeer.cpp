/*
 * Speaks OPC UA binary over a plain blocking socket, so a test can send exactly the bytes it
 * wants. connect() opens a loopback connection, hello() exchanges HEL and ACK, openChannel() opens
 * a secure channel with policy None and keeps its channel and token ids, and sendChunk() then
 * sends MSG chunks on that channel. sequenceNumber and requestId are counters shared by the OPN
 * and MSG messages, and the socket timeouts set in connect() bound every send and receive.
 */
#include "tests/support/UaRawPeer.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <open62541/types.h>
#include <open62541/types_generated.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ioTimeoutSeconds = 5;
constexpr quint32 bufferSize = 65535;
constexpr int headerSize = 8;
const QByteArray nonePolicy = QByteArrayLiteral("http://opcfoundation.org/UA/SecurityPolicy#None");

// The message header's type and chunk letters, the size of the whole
// message, then the rest.
QByteArray framed(const char *type, char chunk, const QByteArray &rest)
{
    QByteArray message(type, 3);
    message.append(chunk);
    // The size counts the 8 header bytes too, so a 20-byte rest gives 28.
    const quint32 size = qToLittleEndian(quint32(headerSize + rest.size()));
    message.append(reinterpret_cast<const char *>(&size), sizeof size);
    return message + rest;
}

QDataStream &littleEndian(QDataStream &stream)
{
    stream.setByteOrder(QDataStream::LittleEndian);
    return stream;
}

// A binary-encoded value of an open62541 type.
QByteArray encoded(const void *value, const UA_DataType &type)
{
    UA_ByteString bytes = UA_BYTESTRING_NULL;
    if (UA_encodeBinary(value, &type, &bytes) != UA_STATUSCODE_GOOD)
        return {};
    const QByteArray result(reinterpret_cast<const char *>(bytes.data), int(bytes.length));
    UA_ByteString_clear(&bytes);
    return result;
}

QByteArray openRequestBody()
{
    UA_OpenSecureChannelRequest request;
    UA_OpenSecureChannelRequest_init(&request);
    request.requestHeader.timestamp = UA_DateTime_now();
    request.requestHeader.timeoutHint = 10000;
    request.requestType = UA_SECURITYTOKENREQUESTTYPE_ISSUE;
    request.securityMode = UA_MESSAGESECURITYMODE_NONE;
    request.requestedLifetime = 600000;
    const UA_DataType &type = UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST];
    // The body starts with the node id of the request's binary encoding, followed by the request
    // itself.
    return encoded(&type.binaryEncodingId, UA_TYPES[UA_TYPES_NODEID]) + encoded(&request, type);
}

} // namespace

UaRawPeer::~UaRawPeer()
{
    if (fd >= 0)
        ::close(fd);
}

bool UaRawPeer::connect(quint16 port)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Both timeouts make a blocking send or recv fail after 5 s instead of hanging the test.
    const timeval timeout{ioTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool UaRawPeer::hello(Limits &limits)
{
    const QByteArray url = QByteArrayLiteral("opc.tcp://127.0.0.1");
    QByteArray rest;
    QDataStream out(&rest, QIODevice::WriteOnly);
    // Protocol version 0, receive and send buffer sizes of 65535 and two zero limits are followed
    // by the endpoint URL as a length-prefixed string.
    littleEndian(out) << quint32(0) << bufferSize << bufferSize << quint32(0) << quint32(0)
                      << qint32(url.size());
    out.writeRawData(url.constData(), url.size());
    QByteArray answer;
    // An ACK needs the 8-byte header and five 32-bit fields, so 28 bytes at least.
    if (!sendRaw(framed("HEL", 'F', rest)) || !receiveMessage(answer) ||
        !answer.startsWith("ACKF") || answer.size() < headerSize + 20)
        return false;
    QDataStream in(answer.mid(headerSize));
    quint32 version = 0;
    littleEndian(in) >> version >> limits.receiveBufferSize >> limits.sendBufferSize >>
        limits.maxMessageSize >> limits.maxChunkCount;
    return in.status() == QDataStream::Ok;
}

bool UaRawPeer::openChannel()
{
    QByteArray rest;
    QDataStream out(&rest, QIODevice::WriteOnly);
    // No channel yet; the policy, no certificate, no thumbprint; the
    // sequence header; the request.
    littleEndian(out) << quint32(0) << qint32(nonePolicy.size());
    out.writeRawData(nonePolicy.constData(), nonePolicy.size());
    // A length of -1 is a null string; both counters are used here and then advanced.
    out << qint32(-1) << qint32(-1) << sequenceNumber++ << requestId++;
    const QByteArray body = openRequestBody();
    out.writeRawData(body.constData(), body.size());
    QByteArray answer;
    if (!sendRaw(framed("OPN", 'F', rest)) || !receiveMessage(answer) || !answer.startsWith("OPNF"))
        return false;

    QDataStream in(answer.mid(headerSize));
    qint32 policyLength = 0;
    littleEndian(in) >> channelId >> policyLength;
    // A null length of -1 means no bytes follow, hence qMax.
    in.skipRawData(qMax(0, policyLength));
    for (int field = 0; field < 2; ++field) {
        qint32 length = 0;
        in >> length;
        in.skipRawData(qMax(0, length));
    }
    quint32 sequence = 0;
    quint32 request = 0;
    in >> sequence >> request;
    // The stream's position is counted from after the header, so the header size is added back.
    const QByteArray answerBody = answer.mid(int(in.device()->pos()) + headerSize);
    UA_ByteString bytes;
    bytes.length = size_t(answerBody.size());
    bytes.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(answerBody.constData()));
    UA_NodeId typeId;
    UA_OpenSecureChannelResponse response;
    // The decoder wants its offset; a full decode of the id first, then of
    // the response from where the id ended.
    if (UA_decodeBinary(&bytes, &typeId, &UA_TYPES[UA_TYPES_NODEID], nullptr) != UA_STATUSCODE_GOOD)
        return false;
    // Re-encoding the decoded id gives its length, which is where the response begins.
    const QByteArray idBytes = encoded(&typeId, UA_TYPES[UA_TYPES_NODEID]);
    UA_NodeId_clear(&typeId);
    bytes.data += idBytes.size();
    bytes.length -= size_t(idBytes.size());
    if (in.status() != QDataStream::Ok ||
        UA_decodeBinary(&bytes, &response, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE],
                        nullptr) != UA_STATUSCODE_GOOD)
        return false;
    tokenId = response.securityToken.tokenId;
    // The channel counts as issued only with a good service result and a token that names the same
    // channel as the header.
    const bool issued = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
                        response.securityToken.channelId == channelId;
    UA_OpenSecureChannelResponse_clear(&response);
    return issued;
}

bool UaRawPeer::sendChunk(char chunkType, const QByteArray &body)
{
    QByteArray rest;
    QDataStream out(&rest, QIODevice::WriteOnly);
    // Every chunk takes a new sequence number, but requestId moves on only after a final 'F'
    // chunk, so 'C', 'C', 'F' share one request id.
    littleEndian(out) << channelId << tokenId << sequenceNumber++ << requestId;
    out.writeRawData(body.constData(), body.size());
    if (chunkType == 'F')
        ++requestId;
    return sendRaw(framed("MSG", chunkType, rest));
}

bool UaRawPeer::sendRaw(const QByteArray &bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        const ssize_t n =
            ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool UaRawPeer::closedByServer(int timeoutMs)
{
    // Whatever the server still sends (an error message) is read and
    // dropped until the end of the stream.
    char scratch[4096];
    pollfd watched{fd, POLLIN, 0};
    // Each poll waits up to timeoutMs, and no data in that time means the connection is still
    // open.
    while (::poll(&watched, 1, timeoutMs) > 0) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        // recv returning 0 at the end of the stream, or an error, both count as closed.
        if (n <= 0)
            return true;
    }
    return false;
}

bool UaRawPeer::receiveExactly(char *data, int size)
{
    int received = 0;
    while (received < size) {
        const ssize_t n = ::recv(fd, data + received, size_t(size - received), 0);
        // The end of the stream, an error or the 5 s receive timeout each fail the read.
        if (n <= 0)
            return false;
        received += int(n);
    }
    return true;
}

bool UaRawPeer::receiveMessage(QByteArray &message)
{
    message = QByteArray(headerSize, '\0');
    if (!receiveExactly(message.data(), headerSize))
        return false;
    const quint32 size = qFromLittleEndian<quint32>(message.constData() + 4);
    // The size field at offset 4 must cover at least the header and fit the 65535-byte buffer; a
    // size of 28, for example, reads 20 more bytes.
    if (size < quint32(headerSize) || size > bufferSize)
        return false;
    message.resize(int(size));
    return receiveExactly(message.data() + headerSize, int(size) - headerSize);
}
