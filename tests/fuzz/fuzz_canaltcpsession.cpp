// A whole TCP canal session, in process: the server reads any bytes from a
// connection that has not logged in, or, when the first byte is odd, from
// one the harness has logged in first. Whatever comes, the server writes only
// whole frames; before the login nothing but the login's own replies; after
// it, every canal payload sealed under the session's keys.
//
// Every input starts from the same state: a new server on a clock of its own
// that stands still while the bytes are read, so that nothing depends on how
// fast the machine runs them; then the clock is stepped through every hold,
// refusal and deadline the input left behind.
#include "service/canal/CanalSTcpServer.h"
#include "service/canal/ControlMessage.h"
#include "service/canal/ServerLink.h"
#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"
#include "tests/support/FakeClock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QtEndian>

#include <cstdint>
#include <cstdio>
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

[[noreturn]] void serverFault(const char *what)
{
    std::fprintf(stderr, "server fault: %s\n", what);
    std::abort();
}

// Unframes what the server wrote, on its own; a broken stream aborts.
QList<Frame> framesOf(const QByteArray &stream)
{
    QList<Frame> frames;
    int at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 7 || quint8(stream[at]) != 0xBF || quint8(stream[at + 1]) != 0xFA)
            serverFault("a broken frame header");
        const qint32 length = qFromLittleEndian<qint32>(stream.constData() + at + 2);
        if (length < 1 || length > stream.size() - at - 6)
            serverFault("a frame cut short");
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

// What the server wrote at once in reply to a step of a fresh connection,
// from a source that has failed nothing: nothing paces it, so no reply at all
// is the server's fault.
QList<Frame> repliesTo(Wire &wire, const char *step)
{
    const QList<Frame> replies = framesOf(wire.written);
    if (replies.isEmpty())
        serverFault(step);
    wire.written.clear();
    return replies;
}

// Login, challenge and the right answer, as the configuration tool does.
void logIn(Wire &wire)
{
    wire.feed(frame(0, ControlMessage::make(ControlCommand::Login, QStringLiteral("C2000PP"))));
    const QList<Frame> reply = repliesTo(wire, "no reply to a known login");
    if (reply.size() != 1 || !reply.first().payload.startsWith(QByteArray::fromHex("0101")))
        serverFault("a known login not given a challenge");
    ControlMessage login(reply.first().payload);
    bool accepted = false;
    QByteArray sealed;
    login.fields() >> accepted >> sealed;
    const QByteArray challenge = SealedPayload::unseal(sealed, keyA, keyB, false).plain;
    const QByteArray digest = QCryptographicHash::hash(challenge, QCryptographicHash::RealSha3_512);
    wire.feed(frame(0, ControlMessage::make(ControlCommand::Answer,
                                            SealedPayload::seal(digest, keyB, keyA, false))));
    if (!repliesTo(wire, "no reply to the right answer")
             .first()
             .payload.startsWith(QByteArray::fromHex("0201")))
        serverFault("the right answer refused");
}

void checkReplies(const QByteArray &stream, bool loggedIn)
{
    static const QList<QByteArray> loginReplies = {QByteArray::fromHex("0100"),
                                                   QByteArray::fromHex("0200")};
    for (const Frame &f : framesOf(stream)) {
        if (f.canal != 0) {
            if (!loggedIn || !SealedPayload::unseal(f.payload, keyA, keyB, true).ok)
                serverFault("a canal payload not sealed under the session's keys");
            continue;
        }
        const bool challenge =
            f.payload.size() == 14 && f.payload.startsWith(QByteArray::fromHex("010100000008"));
        const bool afterLogin = loggedIn && (f.payload == QByteArray::fromHex("0201") ||
                                             f.payload.startsWith(char(ControlCommand::CanalList)));
        if (!challenge && !afterLogin && !loginReplies.contains(f.payload))
            serverFault("a control message out of place");
    }
}

// Runs every timer the input left, in the order a real clock would, until
// none is left.
void runOut(FakeClock &clock)
{
    for (qint64 next = clock.untilNextTimerMs(); next >= 0; next = clock.untilNextTimerMs())
        clock.advance(next);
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
    // The connection and its timers go with the deferred deletes below, and
    // the timers leave the clock as they go.
    FakeClock clock;
    {
        Server server(clock);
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
        QCoreApplication::processEvents();
        runOut(clock);
        if (alive)
            checkReplies(wire->written, loggedIn);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
