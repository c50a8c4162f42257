/*
 * Runs one MQTT connection as a state machine driven by socket signals and three clock timers.
 * connectToHost() builds the CONNECT packet once and starts an attempt. Each attempt makes a fresh
 * socket and sends CONNECT once TCP, or the TLS handshake, is up, while connectTimer bounds the
 * wait for CONNACK. readPackets() feeds the bytes to MqttPacketReader, and handle() dispatches
 * each whole packet. Any failure goes through fail(), which closes the socket, schedules the next
 * attempt with a doubling delay and emits error(), then disconnected() when the connection had
 * been up. The socket pointer and attemptSerial are compared so that work left over from a
 * replaced connection does nothing.
 */
#include "fronts/mqtt/MqttClient.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "fronts/mqtt/MqttCodec.h"

#include <QRandomGenerator>
#include <QSslSocket>
#include <QStringList>

namespace {

// What one readyRead takes from the socket at a time, and so the most the
// socket buffers for the client.
constexpr qint64 readChunk = 64 * 1024;
// MQTT 3.1 allows client ids of 1 to 23 characters: "zelvan-" and 16 digits.
constexpr int generatedIdDigits = 16;
// Keeps the doubled delay far from overflow; its bound cuts it much earlier.
constexpr int maxBackoffShift = 16;
// The refusals MQTT 3.1 names in CONNACK; the error codes follow their order.
constexpr quint8 highestRefusalCode = 5;

// The random 64-bit value is written in hex and padded with '0' to 16 digits, its largest possible
// length, so every generated id has the same length: 0x1f gives fourteen zeros then "1f" after the
// prefix.
QString generatedClientId()
{
    return QStringLiteral("zelvan-%1")
        .arg(QRandomGenerator::global()->generate64(), generatedIdDigits, 16, QChar('0'));
}

} // namespace

MqttClient::MqttClient(Clock &clock, const QString &host, quint16 port, bool tls, QObject *parent)
    : QObject(parent), host(host), port(port), tls(tls), id(generatedClientId()),
      sslConfiguration(QSslConfiguration::defaultConfiguration()),
      connectTimer(clock.createTimer(this)), pingTimer(clock.createTimer(this)),
      reconnectTimer(clock.createTimer(this))
{
    // Set here as well, so even the default configuration verifies the broker.
    sslConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    connectTimer->setSingleShot(true);
    reconnectTimer->setSingleShot(true);
    // A single bound from the start of the attempt to CONNACK; if it runs out, the attempt fails
    // as a socket timeout and is retried like any other.
    QObject::connect(connectTimer, &ClockTimer::timeout, this,
                     [this] { fail(SocketTimeoutError); });
    // The ping timer is left repeating, unlike the other two.
    QObject::connect(pingTimer, &ClockTimer::timeout, this, &MqttClient::keepAlive);
    QObject::connect(reconnectTimer, &ClockTimer::timeout, this, &MqttClient::startAttempt);
}

MqttClient::~MqttClient()
{
    closeSocket();
}

void MqttClient::setClientId(const QString &clientId)
{
    id = clientId.isEmpty() ? generatedClientId() : clientId;
}

void MqttClient::setUsername(const QString &name)
{
    username = name;
}

void MqttClient::setPassword(const QByteArray &secret)
{
    password = secret;
}

void MqttClient::setKeepAlive(quint16 seconds)
{
    keepAliveSeconds = seconds;
}

void MqttClient::setAutoReconnect(bool on)
{
    autoReconnect = on;
}

void MqttClient::setReconnectDelays(int firstMs, int maxMs)
{
    // Clamped so the delay is never zero and the bound is never below it: (0, 200) gives 1 and
    // 200, and (500, 200) gives 500 and 500.
    firstReconnectDelay = qMax(1, firstMs);
    maxReconnectDelay = qMax(firstReconnectDelay, maxMs);
}

void MqttClient::setConnectTimeout(int ms)
{
    connectTimeout = ms;
}

void MqttClient::setSslConfiguration(const QSslConfiguration &configuration)
{
    sslConfiguration = configuration;
    sslConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

void MqttClient::connectToHost()
{
    abort();
    // Reset so that the backoff of a new connectToHost() starts from the first delay.
    failedAttempts = 0;
    // Built once here and reused by every reconnection attempt, so later changes to the id,
    // account or keep-alive take effect only at the next connectToHost(). The packet comes back
    // empty when a field is too long.
    connectPacket = MqttCodec::connect(id, username, password, keepAliveSeconds);
    if (connectPacket.isEmpty()) {
        // Retrying could not help: the same fields would not fit again.
        qCritical("[MqttClient::connectToHost] %s:%u: идентификатор, имя или пароль длиннее "
                  "65535 байт, подключение невозможно",
                  qUtf8Printable(host), port);
        // No attempt and no reconnection follow; the client stays Disconnected after the abort()
        // above.
        emit error(UnknownError);
        return;
    }
    startAttempt();
}

void MqttClient::abort()
{
    reconnectTimer->stop();
    if (closeSocket())
        emit disconnected();
}

bool MqttClient::subscribe(const QString &topicFilter)
{
    return sendRequest(topicFilter, true);
}

bool MqttClient::unsubscribe(const QString &topicFilter)
{
    return sendRequest(topicFilter, false);
}

bool MqttClient::publish(const MqttMessage &message)
{
    if (current != State::Connected)
        return false;
    if (!MqttCodec::isValidTopicName(message.topic)) {
        reportDropped("publish", "недопустимая тема", message.topic);
        return false;
    }
    const QByteArray bytes = MqttCodec::publish(message);
    // A message larger than the bound is refused here, since send() could never take it and would
    // treat it as a stalled broker, ending the connection.
    if (bytes.isEmpty() || bytes.size() > maxPendingBytes) {
        reportDropped("publish", "сообщение слишком велико", message.topic);
        return false;
    }
    return send(bytes);
}

void MqttClient::startAttempt()
{
    // Each attempt gets a new serial, so a deferred fail() queued by send() during an earlier
    // attempt finds a different serial and does nothing.
    ++attemptSerial;
    current = State::Connecting;
    connectTimer->start(connectTimeout);
    if (!tls) {
        socket = new QTcpSocket(this);
        // Over plain TCP, CONNECT goes out once the TCP connection is up; over TLS it goes out on
        // encrypted(), after the handshake.
        QObject::connect(socket, &QTcpSocket::connected, this, &MqttClient::sendConnect);
        wireSocket();
        socket->connectToHost(host, port);
        return;
    }
    auto *ssl = new QSslSocket(this);
    socket = ssl;
    ssl->setSslConfiguration(sslConfiguration);
    QObject::connect(ssl, &QSslSocket::encrypted, this, &MqttClient::sendConnect);
    // The errors are only logged, never ignored, so the handshake fails and errorOccurred ends the
    // attempt.
    QObject::connect(ssl, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), this,
                     &MqttClient::logSslErrors);
    wireSocket();
    // The host name given is the one the certificate must name.
    ssl->connectToHostEncrypted(host, port);
}

void MqttClient::wireSocket()
{
    socket->setReadBufferSize(readChunk);
    QObject::connect(socket, &QTcpSocket::readyRead, this, &MqttClient::readPackets);
    QObject::connect(socket, &QTcpSocket::errorOccurred, this,
                     [this](QAbstractSocket::SocketError socketError) { fail(socketError + 1); });
    // Qt reports a remote close as an error first; this only catches a close
    // that came without one.
    QObject::connect(socket, &QTcpSocket::disconnected, this,
                     [this] { fail(QAbstractSocket::RemoteHostClosedError + 1); });
}

void MqttClient::sendConnect()
{
    socket->write(connectPacket);
}

void MqttClient::readPackets()
{
    // The socket is captured, so the loop stops as soon as a handler closes it or replaces it.
    QTcpSocket *const from = socket;
    while (socket == from && from->bytesAvailable() > 0) {
        // At most one chunk per read; the reader keeps a partial packet until its remaining bytes
        // arrive.
        reader.append(from->read(readChunk));
        if (!takePackets(from))
            return;
    }
}

bool MqttClient::takePackets(QTcpSocket *from)
{
    MqttPacket packet;
    auto status = MqttPacketReader::Status::Incomplete;
    // A handler may end the connection, or a slot behind a signal may even
    // start a new one: nothing more is read from this socket then.
    while (socket == from && (status = reader.next(packet)) == MqttPacketReader::Status::Complete)
        handle(packet);
    // False tells readPackets() to stop reading, because the socket is gone or the stream is
    // unusable.
    if (socket != from)
        return false;
    // Incomplete only means waiting for more bytes, while Corrupt ends the connection.
    if (status == MqttPacketReader::Status::Corrupt) {
        protocolError(QStringLiteral("длина пакета превышает допустимую или искажена"));
        return false;
    }
    return true;
}

void MqttClient::handle(const MqttPacket &packet)
{
    // Until CONNACK, any other packet from the broker ends the attempt.
    if (current == State::Connecting) {
        if (packet.type == MqttPacket::Connack)
            handleConnack(packet);
        else
            protocolError(QStringLiteral("пакет до подтверждения подключения"));
        return;
    }
    switch (packet.type) {
    case MqttPacket::Publish:
        handlePublish(packet);
        break;
    case MqttPacket::Pubrel:
        handlePubrel(packet);
        break;
    case MqttPacket::Suback:
        handleSuback(packet);
        break;
    case MqttPacket::Unsuback:
        handleUnsuback(packet);
        break;
    case MqttPacket::Pingresp:
        // Clearing the flag is what keeps keepAlive() from failing the connection at its next
        // tick.
        pingOutstanding = false;
        break;
    default:
        protocolError(
            QStringLiteral("пакет типа %1, который брокер клиенту не посылает").arg(packet.type));
    }
}

void MqttClient::handleConnack(const MqttPacket &packet)
{
    quint8 returnCode = 0;
    if (!MqttCodec::connackCode(packet, returnCode)) {
        protocolError(QStringLiteral("искажённое подтверждение подключения"));
        return;
    }
    if (returnCode > highestRefusalCode) {
        qCritical("[MqttClient::handleConnack] %s:%u: неизвестный код отказа %u",
                  qUtf8Printable(host), port, returnCode);
        fail(UnknownError);
        return;
    }
    if (returnCode != 0) {
        // Return codes 1 to 5 map in order from ProtocolVersionRefused: 1 gives 0x10000, 4 gives
        // BadUserNameOrPassword and 5 gives NotAuthorized.
        fail(ProtocolVersionRefused + returnCode - 1);
        return;
    }
    // Only here does the connection count as up, so the time-out stops and the backoff starts
    // over.
    connectTimer->stop();
    current = State::Connected;
    failedAttempts = 0;
    dropReported = false;
    // With the wrapper's 5 seconds, a PINGREQ goes out every 5000 ms.
    if (keepAliveSeconds > 0)
        pingTimer->start(keepAliveSeconds * 1000);
    emit connected();
}

void MqttClient::handlePublish(const MqttPacket &packet)
{
    MqttMessage message;
    quint16 packetId = 0;
    if (!MqttCodec::decodePublish(packet, message, packetId)) {
        protocolError(QStringLiteral("искажённое сообщение"));
        return;
    }
    // Only a broker that ignores the QoS asked for sends these; answered all
    // the same, so that it does not send them again.
    if (packet.qos() == 1)
        send(MqttCodec::acknowledge(MqttPacket::Puback, packetId));
    else if (packet.qos() == 2)
        send(MqttCodec::acknowledge(MqttPacket::Pubrec, packetId));
    // Emitted for every PUBLISH that decodes, whatever its QoS.
    emit received(message);
}

void MqttClient::handlePubrel(const MqttPacket &packet)
{
    quint16 packetId = 0;
    if (!MqttCodec::packetId(packet, packetId)) {
        protocolError(QStringLiteral("искажённый PUBREL"));
        return;
    }
    // Answers the broker's QoS 2 release with PUBCOMP so that it ends that exchange.
    send(MqttCodec::acknowledge(MqttPacket::Pubcomp, packetId));
}

void MqttClient::handleSuback(const MqttPacket &packet)
{
    quint16 packetId = 0;
    quint8 granted = 0;
    if (!MqttCodec::subackGranted(packet, packetId, granted)) {
        protocolError(QStringLiteral("искажённое подтверждение подписки"));
        return;
    }
    // take() removes the entry, and an unknown id gives an empty filter, which is then ignored.
    const QString filter = pendingSubscriptions.take(packetId);
    if (filter.isEmpty())
        return;
    // A refusal is only logged; subscribed() is not emitted for it.
    if (granted == MqttCodec::refusedQos) {
        qCritical("[MqttClient::handleSuback] %s:%u: брокер отказал в подписке на %s",
                  qUtf8Printable(host), port, qUtf8Printable(filter));
        return;
    }
    emit subscribed(filter);
}

void MqttClient::handleUnsuback(const MqttPacket &packet)
{
    quint16 packetId = 0;
    if (!MqttCodec::packetId(packet, packetId)) {
        protocolError(QStringLiteral("искажённое подтверждение отписки"));
        return;
    }
    const QString filter = pendingUnsubscriptions.take(packetId);
    if (!filter.isEmpty())
        emit unsubscribed(filter);
}

void MqttClient::keepAlive()
{
    // A PINGREQ left unanswered for a whole interval ends the connection: with 5 seconds, a ping
    // sent at 5 s and still open at 10 s fails it.
    if (pingOutstanding) {
        fail(NoPingResponse);
        return;
    }
    pingOutstanding = true;
    send(MqttCodec::pingRequest());
}

void MqttClient::logSslErrors(const QList<QSslError> &errors) const
{
    QStringList texts;
    for (const QSslError &sslError : errors)
        texts << sslError.errorString();
    qCritical("[MqttClient::logSslErrors] %s:%u: сертификат брокера не принят: %s",
              qUtf8Printable(host), port, qUtf8Printable(texts.join("; ")));
}

void MqttClient::protocolError(const QString &what)
{
    qCritical("[MqttClient] %s:%u: %s, соединение разорвано", qUtf8Printable(host), port,
              qUtf8Printable(what));
    fail(UnknownError);
}

void MqttClient::fail(int code)
{
    // Once Disconnected, further reports are ignored, such as a queued backlog fail() or a timer
    // that fires after an abort().
    if (current == State::Disconnected)
        return;
    // The client is already Disconnected and the next attempt already scheduled when the signals
    // go out, so a slot that calls connectToHost() or abort() from them cancels that attempt.
    const bool wasConnected = closeSocket();
    scheduleReconnect();
    emit error(code);
    if (wasConnected)
        emit disconnected();
}

bool MqttClient::closeSocket()
{
    // A failed attempt that never got CONNACK reports false, so no disconnected() follows it.
    const bool wasConnected = current == State::Connected;
    current = State::Disconnected;
    connectTimer->stop();
    pingTimer->stop();
    pingOutstanding = false;
    backlogged = false;
    pendingSubscriptions.clear();
    pendingUnsubscriptions.clear();
    reader.clear();
    if (socket) {
        // Detached before abort(), so the socket's own error and close signals cannot re-enter
        // fail(); it is deleted later because this may run inside one of its signals.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }
    return wasConnected;
}

void MqttClient::scheduleReconnect()
{
    if (!autoReconnect)
        return;
    // The delay doubles with each failure up to the bound: with the defaults, 1000, 2000, 4000,
    // 8000, 16000, then 30000 ms. The shift cap keeps the value within qint64.
    const qint64 delay = qint64(firstReconnectDelay) << qMin(failedAttempts, maxBackoffShift);
    reconnectTimer->start(int(qMin<qint64>(delay, maxReconnectDelay)));
    ++failedAttempts;
}

bool MqttClient::send(const QByteArray &bytes)
{
    // Once backlogged, every send is refused until closeSocket() clears the flag.
    if (backlogged)
        return false;
    // For example, 1,000,000 bytes waiting plus 100,000 new exceed the bound of 1,048,576, so the
    // broker counts as stalled.
    if (socket->bytesToWrite() + bytes.size() <= maxPendingBytes) {
        socket->write(bytes);
        return true;
    }
    // Messages dropped here would leave stale states at the broker for as
    // long as the connection lasts; a new connection brings every subscriber
    // the whole picture again. Ended from the event loop, not inside the
    // caller's publish.
    backlogged = true;
    qCritical("[MqttClient::send] %s:%u: брокер не принимает данные (%lld байт ждут отправки), "
              "соединение будет установлено заново",
              qUtf8Printable(host), port, socket->bytesToWrite());
    // Queued so the caller's publish returns first; the captured serial makes it a no-op if this
    // connection has been replaced meanwhile.
    QMetaObject::invokeMethod(
        this,
        [this, attempt = attemptSerial] {
            if (attempt == attemptSerial)
                fail(SocketTimeoutError);
        },
        Qt::QueuedConnection);
    return false;
}

bool MqttClient::sendRequest(const QString &topicFilter, bool subscribing)
{
    const char *function = subscribing ? "subscribe" : "unsubscribe";
    if (current != State::Connected)
        return false;
    if (!MqttCodec::isValidTopicFilter(topicFilter)) {
        reportDropped(function, "недопустимый фильтр тем", topicFilter);
        return false;
    }
    const quint16 packetId = nextPacketId();
    const QByteArray bytes = subscribing ? MqttCodec::subscribe(packetId, topicFilter)
                                         : MqttCodec::unsubscribe(packetId, topicFilter);
    // Recorded as pending only once the bytes are accepted, so a SUBACK or UNSUBACK can find its
    // filter.
    if (!send(bytes))
        return false;
    (subscribing ? pendingSubscriptions : pendingUnsubscriptions).insert(packetId, topicFilter);
    return true;
}

void MqttClient::reportDropped(const char *function, const char *reason, const QString &topic)
{
    // One line per connection, because handleConnack() resets the flag.
    if (dropReported)
        return;
    dropReported = true;
    qCritical("[MqttClient::%s] %s:%u: %s, не отправлено: %s; до нового подключения такие "
              "потери не записываются",
              function, qUtf8Printable(host), port, reason, qUtf8Printable(topic));
}

quint16 MqttClient::nextPacketId()
{
    // Identifier 0 is not allowed.
    if (++lastPacketId == 0)
        lastPacketId = 1;
    return lastPacketId;
}
