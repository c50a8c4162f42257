// A whole TCP canal session, in process: the server reads any bytes from a
// connection that has not logged in, or, when the first byte is odd, from
// one the harness has logged in first. Whatever comes, the server writes only
// whole frames; before the login nothing but the login's own replies; after
// it, every canal payload sealed under the session's keys.
#include "core/SystemClock.h"
#include "service/canal/CanalSTcpServer.h"
#include "service/canal/ControlMessage.h"
#include "service/canal/ServerLink.h"
#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const QString pwd1 = QStringLiteral("first pass phrase");
const QString pwd2 = QStringLiteral("second pass phrase");
const QByteArray keyA = cipherKey(pwd1.toUtf8());
const QByteArray keyB = cipherKey(pwd2.toUtf8());
constexpr qintptr descriptor = 7;

// The connection's socket: fed what the client sends, keeping what the server
// writes.
class Wire : public QIODevice {
public:
    Wire() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    void feed(const QByteArray &bytes)
    {
        incoming += bytes;
        emit readyRead();
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return incoming.size() + QIODevice::bytesAvailable(); }

    QByteArray written;

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        const int n = int(qMin<qint64>(maxSize, incoming.size()));
        if (n > 0)
            std::memcpy(out, incoming.constData(), size_t(n));
        incoming.remove(0, n);
        return n;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        written.append(data, int(size));
        return size;
    }

private:
    QByteArray incoming;
};

class Server : public CanalSTcpServer {
public:
    using CanalSTcpServer::CanalSTcpServer;
    using CanalSTcpServer::startSession;
};

struct Frame {
    quint8 canal;
    QByteArray payload;
};

// Unframes what the server wrote, on its own; a broken stream aborts.
QList<Frame> framesOf(const QByteArray &stream)
{
    QList<Frame> frames;
    int at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 7 || quint8(stream[at]) != 0xBF || quint8(stream[at + 1]) != 0xFA)
            abort();
        const qint32 length = qFromLittleEndian<qint32>(stream.constData() + at + 2);
        if (length < 1 || length > stream.size() - at - 6)
            abort();
        frames.append({quint8(stream[at + 6]), stream.mid(at + 7, length - 1)});
        at += 6 + length;
    }
    return frames;
}

QByteArray frame(quint8 canal, const QByteArray &payload)
{
    QByteArray bytes("\xBF\xFA", 2);
    char length[4];
    qToLittleEndian<qint32>(payload.size() + 1, length);
    return bytes.append(length, 4).append(char(canal)).append(payload);
}

// Login, challenge and the right answer, as the configuration tool does.
void logIn(Wire &wire)
{
    wire.feed(frame(0, ControlMessage::make(ControlCommand::Login, QStringLiteral("C2000PP"))));
    const QList<Frame> reply = framesOf(wire.written);
    if (reply.size() != 1 || !reply.first().payload.startsWith(QByteArray::fromHex("0101")))
        abort();
    ControlMessage login(reply.first().payload);
    bool accepted = false;
    QByteArray sealed;
    login.fields() >> accepted >> sealed;
    const QByteArray challenge = SealedPayload::unseal(sealed, keyA, keyB, false).plain;
    const QByteArray digest = QCryptographicHash::hash(challenge, QCryptographicHash::RealSha3_512);
    wire.written.clear();
    wire.feed(frame(0, ControlMessage::make(ControlCommand::Answer,
                                            SealedPayload::seal(digest, keyB, keyA, false))));
    if (!framesOf(wire.written).first().payload.startsWith(QByteArray::fromHex("0201")))
        abort();
    wire.written.clear();
}

void checkReplies(const QByteArray &stream, bool loggedIn)
{
    static const QList<QByteArray> loginReplies = {QByteArray::fromHex("0100"),
                                                   QByteArray::fromHex("0200")};
    for (const Frame &f : framesOf(stream)) {
        if (f.canal != 0) {
            if (!loggedIn || !SealedPayload::unseal(f.payload, keyA, keyB, true).ok)
                abort();
            continue;
        }
        const bool challenge =
            f.payload.size() == 14 && f.payload.startsWith(QByteArray::fromHex("010100000008"));
        const bool afterLogin = loggedIn && (f.payload == QByteArray::fromHex("0201") ||
                                             f.payload.startsWith(char(ControlCommand::CanalList)));
        if (!challenge && !afterLogin && !loginReplies.contains(f.payload))
            abort();
    }
}

void echoOn(ServerLink &link)
{
    QObject::connect(&link, &ServerLink::readyRead, &link,
                     [&link](qintptr d, const QByteArray &data) { emit link.sendData(d, data); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Timers, deferred deletes and queued calls need an application object.
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const bool loggedIn = size > 0 && (data[0] & 1);
    {
        SystemClock clock;
        Server server(clock);
        CanalSTcpServer::Timings timings;
        timings.refusalDelayMs = 0;
        timings.maxAnswerDelayMs = 0;
        server.setTimings(timings);
        server.addLogin(QStringLiteral("C2000PP"), pwd1, pwd2);
        ServerLink config;
        ServerLink monitoring;
        echoOn(config);
        echoOn(monitoring);
        server.reg(&config, 1);
        server.reg(&monitoring, 2);
        auto *wire = new Wire;
        const QPointer<Wire> alive(wire);
        server.startSession(wire, descriptor, QHostAddress::LocalHost, 40000);
        if (loggedIn)
            logIn(*wire);
        if (size > 1)
            wire->feed(QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)));
        // Refusals held for no time go out.
        QCoreApplication::processEvents();
        if (alive)
            checkReplies(wire->written, loggedIn);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
