/*
 * Wraps one MqttClient so that the rest of the server deals only in strings. init() stores the
 * connection parameters, and connect() builds a fresh client from them and wires its signals to
 * the wrapper's own. disconnect() cuts those wires before it drops the client, so only the wrapper
 * announces the end. Subscribing, unsubscribing and publishing go through only while connected.
 * Integer error codes become texts by lookup in two tables, and received payloads are cut at their
 * first zero byte and decoded as UTF-8.
 */
#include "fronts/mqtt/Mqtt.h"

#include "fronts/mqtt/MqttClient.h"

namespace {

// Index: the code; codes 1 to 23 are Qt's socket errors plus one.
const char *const socketErrorTexts[] = {"Unknown Error",
                                        "Socket connection refused",
                                        "Socket remote host closed",
                                        "Socket host not found",
                                        "Socket access error",
                                        "Socket resource error",
                                        "Socket timeout error",
                                        "Socket datagram too large",
                                        "Socket network error",
                                        "Socket address in use error",
                                        "Socket address not available",
                                        "Socket unsupported socket operation",
                                        "Socket unfinished socket operation",
                                        "Socket proxy authentication required",
                                        "Socket ssl handshake failed",
                                        "Socket proxy connection refused",
                                        "Socket proxy connection closed",
                                        "Socket proxy connection timeout",
                                        "Socket proxy not found",
                                        "Socket proxy protocol error",
                                        "Socket operation error",
                                        "Socket ssl internal error",
                                        "Socket ssl invalid user data error",
                                        "Socket temporary error"};

// Index: the code less MqttClient::ProtocolVersionRefused.
const char *const mqttErrorTexts[] = {
    "Mqtt unacceptable protocol version", "Mqtt identifier rejected", "Mqtt server unavailable",
    "Mqtt bad user name or password",     "Mqtt not authorized",      "Mqtt no ping response"};

// The array's size is deduced at compile time, so any index outside it gives nullptr instead of
// reading past the end; for example, index 6 into the six-entry MQTT table gives nullptr.
template <size_t size> const char *textAt(const char *const (&texts)[size], int index)
{
    return index >= 0 && size_t(index) < size ? texts[index] : nullptr;
}

} // namespace

Mqtt::Mqtt(Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), sslConfiguration(QSslConfiguration::defaultConfiguration())
{
}

Mqtt::~Mqtt()
{
    disconnect();
}

bool Mqtt::isConnected() const
{
    return client && client->state() == MqttClient::State::Connected;
}

void Mqtt::setSslConfiguration(const QSslConfiguration &configuration)
{
    sslConfiguration = configuration;
}

QString Mqtt::errorToString(int code)
{
    // Codes from ProtocolVersionRefused up index the MQTT table by their offset: NoPingResponse,
    // 0x10005, gives entry 5. Lower codes index the socket table directly: SocketTimeoutError is
    // Qt's value 5 plus one, 6, which gives "Socket timeout error".
    const char *text = code >= MqttClient::ProtocolVersionRefused
                           ? textAt(mqttErrorTexts, code - MqttClient::ProtocolVersionRefused)
                           : textAt(socketErrorTexts, code);
    // Negative and unknown codes fall back to the first entry, so the result is never empty.
    return QString::fromLatin1(text ? text : socketErrorTexts[0]);
}

void Mqtt::init(const QString &hostName, ushort port, const QString &clietnId,
                const QString &username, const QString &password, bool tls)
{
    this->hostName = hostName;
    this->port = port;
    clientId = clietnId;
    this->username = username;
    this->password = password;
    this->tls = tls;
}

void Mqtt::connect()
{
    // The old client, if any, is detached and announced as ended before the new one exists, so no
    // signal from it can be taken for the new connection's.
    disconnect();
    // Parented to the wrapper, so a client still alive is deleted along with it.
    client = new MqttClient(clock, hostName, port, tls, this);
    QObject::connect(client, &MqttClient::connected, this, &Mqtt::connected);
    QObject::connect(client, &MqttClient::disconnected, this, &Mqtt::disconnected);
    QObject::connect(client, &MqttClient::error, this,
                     [this](int code) { emit error(errorToString(code)); });
    QObject::connect(client, &MqttClient::received, this, &Mqtt::forward);
    client->setSslConfiguration(sslConfiguration);
    client->setClientId(clientId);
    client->setUsername(username);
    client->setPassword(password.toUtf8());
    client->setKeepAlive(keepAliveSeconds);
    // With reconnection on, the wrapper's connected() comes again after each recovered loss,
    // without a further connect().
    client->setAutoReconnect(true);
    client->connectToHost();
}

void Mqtt::disconnect()
{
    if (!client)
        return;
    // Cleared before any signal goes out, so a slot reacting to disconnected() already sees
    // isConnected() false.
    MqttClient *dropped = client;
    client = nullptr;
    // Nothing the dropped client still does may reach the wrapper's users:
    // its own ending is announced below, once.
    QObject::disconnect(dropped, nullptr, this, nullptr);
    // Read before abort(), which leaves the client Disconnected whatever it was; the client's own
    // disconnected() is already cut off above.
    const bool wasDisconnected = dropped->state() == MqttClient::State::Disconnected;
    dropped->abort();
    // Deleted later rather than now, because disconnect() may run from a slot behind one of this
    // client's own signals.
    dropped->deleteLater();
    if (!wasDisconnected)
        emit disconnected();
}

void Mqtt::subscribe(const QString &topic)
{
    if (isConnected())
        client->subscribe(topic);
}

void Mqtt::unsubscribe(const QString &topic)
{
    if (isConnected())
        client->unsubscribe(topic);
}

void Mqtt::publish(const QString &topic, const QString &payload, bool retain)
{
    if (isConnected())
        client->publish({topic, payload.toUtf8(), retain});
}

void Mqtt::forward(const MqttMessage &message)
{
    // indexOf gives -1 when there is no zero byte, and then the whole payload is kept; "ON\0xx"
    // becomes "ON".
    const int end = message.payload.indexOf('\0');
    const QByteArray text = end < 0 ? message.payload : message.payload.left(end);
    emit received(message.topic, QString::fromUtf8(text), message.retain);
}
