/*
 * A test's end of a TCP canal connection. It unframes through FrameInbox like the local client and
 * adds the login handshake and sealed payloads. The pass phrases yield two keys: the server seals
 * with key A first and key B second, this client the other way round, and unsealing mirrors that
 * order. Canal 0 carries plain data-stream messages, and payloads on other canals are sealed with
 * a check, while the login challenge and answer are sealed without one. A timer can send
 * keep-alive messages on canal 0.
 */
#include "tests/support/canal/TcpCanalClient.h"

#include "service/sealed/MagmaCfb.h"
#include "service/sealed/SealedPayload.h"
#include "tests/support/canal/EventWait.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QtEndian>

TcpCanalClient::TcpCanalClient(QObject *parent) : QObject(parent)
{
    // Keys come from empty pass phrases until setPassPhrases() is called.
    setPassPhrases(QString(), QString());
    connect(&sock, &QTcpSocket::readyRead, this, &TcpCanalClient::onReadyRead);
    connect(&keepAliveTimer, &QTimer::timeout, this,
            [this] { sendFrame(0, message(keepAliveCode)); });
}

bool TcpCanalClient::connectToServer(const QHostAddress &host, quint16 port,
                                     const QHostAddress &from, int timeoutMs)
{
    inbox.clear();
    sock.abort();
    // Binding first chooses the local address the server sees; a null address leaves the choice to
    // the system.
    if (!from.isNull() && !sock.bind(from))
        return false;
    sock.connectToHost(host, port);
    // A failed connect falls back to UnconnectedState, which also ends the wait; only
    // ConnectedState counts as success.
    return waitForEvents(
               [this] {
                   return sock.state() == QAbstractSocket::ConnectedState ||
                          sock.state() == QAbstractSocket::UnconnectedState;
               },
               timeoutMs) &&
           isConnected();
}

void TcpCanalClient::disconnectFromServer()
{
    keepAliveTimer.stop();
    sock.abort();
}

bool TcpCanalClient::waitForDisconnected(int timeoutMs)
{
    return waitForEvents([this] { return sock.state() == QAbstractSocket::UnconnectedState; },
                         timeoutMs);
}

void TcpCanalClient::setPassPhrases(const QString &pwd1, const QString &pwd2)
{
    keyA = cipherKey(pwd1.toUtf8());
    keyB = cipherKey(pwd2.toUtf8());
}

bool TcpCanalClient::logIn(const QString &login, int timeoutMs)
{
    // Each reply must arrive and be accepted before the next step is sent. The CanalList that ends
    // a login is read, and its canals and keep-alive interval are discarded.
    sendLogin(login);
    bool accepted = false;
    QByteArray challenge;
    if (!waitForLoginReply(accepted, challenge, timeoutMs) || !accepted)
        return false;
    sendAnswer(answerFor(challenge));
    if (!waitForAnswerReply(accepted, timeoutMs) || !accepted)
        return false;
    QSet<quint8> canals;
    qint32 keepAliveMs = 0;
    return waitForCanalList(canals, keepAliveMs, timeoutMs);
}

void TcpCanalClient::sendLogin(const QString &login)
{
    sendFrame(0, message(loginCode, login));
}

bool TcpCanalClient::waitForLoginReply(bool &accepted, QByteArray &challenge, int timeoutMs)
{
    QByteArray payload;
    if (!waitForMessage(0, loginCode, payload, timeoutMs))
        return false;
    QDataStream in(payload);
    in.setVersion(streamVersion);
    qint8 code = 0;
    in >> code >> accepted;
    challenge.clear();
    // A refusal carries no challenge, so only the code and the flag are read and the challenge
    // stays empty.
    if (!accepted)
        return in.status() == QDataStream::Ok;
    QByteArray sealed;
    in >> sealed;
    // The server seals its challenge with key A and no check.
    challenge = SealedPayload::unseal(sealed, keyA, keyB, false).plain;
    return in.status() == QDataStream::Ok;
}

QByteArray TcpCanalClient::answerFor(const QByteArray &challenge) const
{
    // The answer is the SHA3-512 digest of the challenge, sealed with the keys in this client's
    // order and without a check.
    const QByteArray digest = QCryptographicHash::hash(challenge, QCryptographicHash::RealSha3_512);
    return SealedPayload::seal(digest, keyB, keyA, false);
}

void TcpCanalClient::sendAnswer(const QByteArray &sealedAnswer)
{
    sendFrame(0, message(answerCode, sealedAnswer));
}

bool TcpCanalClient::waitForAnswerReply(bool &accepted, int timeoutMs)
{
    QByteArray payload;
    if (!waitForMessage(0, answerCode, payload, timeoutMs))
        return false;
    qint8 code = 0;
    return LocalCanalClient::readMessage(payload, code, accepted);
}

bool TcpCanalClient::waitForCanalList(QSet<quint8> &canals, qint32 &keepAliveMs, int timeoutMs)
{
    QByteArray payload;
    if (!waitForMessage(0, canalListCode, payload, timeoutMs))
        return false;
    qint8 code = 0;
    canals.clear();
    return LocalCanalClient::readMessage(payload, code, canals, keepAliveMs);
}

QByteArray TcpCanalClient::seal(const QByteArray &plain) const
{
    return SealedPayload::seal(plain, keyB, keyA, true);
}

void TcpCanalClient::sendSealed(quint8 canal, const QByteArray &plain)
{
    sendFrame(canal, seal(plain));
}

bool TcpCanalClient::waitForSealed(quint8 canal, QByteArray &plain, int timeoutMs)
{
    QByteArray sealed;
    if (!waitForFrame(canal, sealed, timeoutMs))
        return false;
    // The plain text is handed back even when unsealing fails, but the call then returns false.
    const SealedPayload::Unsealed opened = SealedPayload::unseal(sealed, keyA, keyB, true);
    plain = opened.plain;
    return opened.ok;
}

void TcpCanalClient::keepSending(int intervalMs)
{
    // Zero or a negative interval stops the keep-alive messages.
    if (intervalMs > 0)
        keepAliveTimer.start(intervalMs);
    else
        keepAliveTimer.stop();
}

void TcpCanalClient::stopReading()
{
    reading = false;
    // As in the local client, the one-byte buffer makes the server's writes back up.
    sock.setReadBufferSize(1);
}

void TcpCanalClient::sendRaw(const QByteArray &data)
{
    sock.write(data);
    sock.flush();
}

void TcpCanalClient::sendFrame(quint8 canal, const QByteArray &payload)
{
    sendRaw(frame(canal, payload));
}

void TcpCanalClient::subscribe(const QSet<quint8> &canals)
{
    sendFrame(0, message(canalListCode, canals));
}

void TcpCanalClient::onReadyRead()
{
    if (!reading)
        return;
    inbox.append(sock.readAll());
}

bool TcpCanalClient::waitForSealedMessage(quint8 canal, qint8 code, QByteArray &plain,
                                          int timeoutMs)
{
    // Every candidate frame on the canal is unsealed to look at its first plain byte; frames that
    // fail to unseal or carry another code stay in the inbox. The frame taken is unsealed once
    // more to return its plain text.
    const auto opened = [this](const QByteArray &sealed) {
        return SealedPayload::unseal(sealed, keyA, keyB, true);
    };
    QByteArray sealed;
    if (!inbox.take(
            [&](const Frame &f) {
                if (f.canal != canal)
                    return false;
                const SealedPayload::Unsealed message = opened(f.payload);
                return message.ok && !message.plain.isEmpty() && qint8(message.plain[0]) == code;
            },
            sealed, timeoutMs))
        return false;
    plain = opened(sealed).plain;
    return true;
}

QList<TcpCanalClient::Frame> TcpCanalClient::pendingPlain() const
{
    QList<Frame> plain = inbox.pending();
    for (Frame &frame : plain) {
        // Canal 0 frames are plain messages and are left as they are; other payloads that fail to
        // unseal become empty.
        if (frame.canal == 0)
            continue;
        const SealedPayload::Unsealed opened =
            SealedPayload::unseal(frame.payload, keyA, keyB, true);
        frame.payload = opened.ok ? opened.plain : QByteArray();
    }
    return plain;
}

bool TcpCanalClient::waitForFrame(quint8 canal, QByteArray &payload, int timeoutMs)
{
    return inbox.takeFrame(canal, payload, timeoutMs);
}

bool TcpCanalClient::waitForMessage(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs)
{
    return inbox.takeMessage(canal, code, payload, timeoutMs);
}
