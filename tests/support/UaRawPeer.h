#pragma once

#include <QByteArray>
#include <QtGlobal>

// A peer of an OPC UA server that writes the binary protocol by hand, on
// loopback, to do what no client library does: open a secure channel
// (security policy None) and then send chunks of any size and number
// without ever creating a session. Its socket is blocking with time-outs,
// so every call returns within seconds whatever the server does.
class UaRawPeer {
public:
    // What the server announces in its answer to the hello.
    struct Limits {
        quint32 receiveBufferSize = 0;
        quint32 sendBufferSize = 0;
        quint32 maxMessageSize = 0;
        quint32 maxChunkCount = 0;
    };

    UaRawPeer() = default;
    ~UaRawPeer();
    UaRawPeer(const UaRawPeer &) = delete;
    UaRawPeer &operator=(const UaRawPeer &) = delete;

    bool connect(quint16 port);
    // HEL with 64 KiB buffers and no limits of its own; the ACK's limits.
    bool hello(Limits &limits);
    // OPN for a new channel; the channel and token ids are kept for chunks.
    bool openChannel();
    // One MSG chunk ('C' intermediate, 'F' final) of a request carrying
    // `body`; false once the server no longer takes data.
    bool sendChunk(char chunkType, const QByteArray &body);
    // Bytes as they are; false once the server no longer takes data.
    bool sendRaw(const QByteArray &bytes);
    // Whether the server closes the connection within the time.
    bool closedByServer(int timeoutMs);

private:
    bool receiveExactly(char *data, int size);
    bool receiveMessage(QByteArray &message);

    int fd = -1;
    quint32 channelId = 0;
    quint32 tokenId = 0;
    quint32 sequenceNumber = 1;
    quint32 requestId = 1;
};
