#pragma once

#include "fronts/mqtt/MqttMessage.h"
#include "fronts/mqtt/MqttPacketReader.h"

#include <QAbstractSocket>
#include <QHash>
#include <QObject>
#include <QSslConfiguration>

class Clock;
class ClockTimer;
class QSslError;
class QTcpSocket;

// A client of one MQTT broker, speaking MQTT 3.1 over TCP or TLS on the event
// loop of its thread; nothing it does blocks, name lookup included. It
// publishes and subscribes at QoS 0, keeps the connection alive with PINGREQ
// and, with automatic reconnection on, connects again after every loss or
// failed attempt, the delay doubling up to a bound. Over TLS the broker's
// certificate and host name are always verified; a certificate that does not
// verify fails the attempt like any other socket error.
//
// The connection settings take effect at connectToHost().
class MqttClient : public QObject {
    Q_OBJECT
public:
    enum class State { Disconnected, Connecting, Connected };

    // The codes of the error signal: a socket error is its
    // QAbstractSocket::SocketError plus one; the broker's refusals of the
    // connection (CONNACK return codes 1 to 5) and an unanswered ping follow
    // from 0x10000. A packet from the broker that breaks the protocol is an
    // UnknownError, its reason in the process log.
    enum Error : int {
        UnknownError = 0,
        SocketTimeoutError = QAbstractSocket::SocketTimeoutError + 1,
        ProtocolVersionRefused = 0x10000,
        IdentifierRejected,
        ServerUnavailable,
        BadUserNameOrPassword,
        NotAuthorized,
        NoPingResponse
    };

    // A broker's packet may not be longer; nor may the unsent bytes grow
    // beyond this while the broker does not read.
    static constexpr int maxRemainingLength = 1024 * 1024;
    static constexpr qint64 maxPendingBytes = 1024 * 1024;
    static constexpr int defaultConnectTimeout = 15000;
    static constexpr int defaultFirstReconnectDelay = 1000;
    static constexpr int defaultMaxReconnectDelay = 30000;

    // Its time-outs, keep-alive and reconnection pauses run on clock.
    MqttClient(Clock &clock, const QString &host, quint16 port, bool tls,
               QObject *parent = nullptr);
    ~MqttClient() override;

    // An empty id is replaced by a generated one: MQTT 3.1 brokers refuse it.
    void setClientId(const QString &clientId);
    void setUsername(const QString &name);
    void setPassword(const QByteArray &secret);
    // 0 turns the keep-alive off.
    void setKeepAlive(quint16 seconds);
    void setAutoReconnect(bool on);
    void setReconnectDelays(int firstMs, int maxMs);
    // One bound for the TCP connection, the TLS handshake and CONNACK.
    void setConnectTimeout(int ms);
    // Peer verification stays on whatever the configuration says.
    void setSslConfiguration(const QSslConfiguration &configuration);

    State state() const { return current; }
    // The id in use, generated or given.
    QString clientId() const { return id; }

    // Drops any current connection and starts a new one.
    void connectToHost();
    // Ends the connection without a DISCONNECT packet and stops reconnecting;
    // disconnected() follows when the connection was up.
    void abort();

    // Each sends nothing and gives false while not connected, for a topic or
    // filter the protocol does not allow, and for a message longer than
    // maxPendingBytes. A broker that leaves maxPendingBytes unread makes them
    // give false too, and the connection ends with a SocketTimeoutError: a
    // new one carries what the broker missed.
    bool subscribe(const QString &topicFilter);
    bool unsubscribe(const QString &topicFilter);
    bool publish(const MqttMessage &message);

signals:
    // The broker accepted the connection.
    void connected();
    // The connection that connected() announced has ended.
    void disconnected();
    void error(int code);
    void received(const MqttMessage &message);
    void subscribed(const QString &topicFilter);
    void unsubscribed(const QString &topicFilter);

private:
    void startAttempt();
    void wireSocket();
    void sendConnect();
    void readPackets();
    bool takePackets(QTcpSocket *from);
    void handle(const MqttPacket &packet);
    void handleConnack(const MqttPacket &packet);
    void handlePublish(const MqttPacket &packet);
    void handlePubrel(const MqttPacket &packet);
    void handleSuback(const MqttPacket &packet);
    void handleUnsuback(const MqttPacket &packet);
    void keepAlive();
    void logSslErrors(const QList<QSslError> &errors) const;
    void protocolError(const QString &what);
    void fail(int code);
    // Closes the socket; true when the MQTT connection had been up.
    bool closeSocket();
    void scheduleReconnect();
    bool send(const QByteArray &bytes);
    bool sendRequest(const QString &topicFilter, bool subscribing);
    void reportDropped(const char *function, const char *reason, const QString &topic);
    quint16 nextPacketId();

    const QString host;
    const quint16 port;
    const bool tls;
    QString id;
    QString username;
    QByteArray password;
    quint16 keepAliveSeconds = 0;
    bool autoReconnect = false;
    int firstReconnectDelay = defaultFirstReconnectDelay;
    int maxReconnectDelay = defaultMaxReconnectDelay;
    int connectTimeout = defaultConnectTimeout;
    QSslConfiguration sslConfiguration;

    State current = State::Disconnected;
    QTcpSocket *socket = nullptr;
    QByteArray connectPacket;
    MqttPacketReader reader{maxRemainingLength};
    ClockTimer *const connectTimer;
    ClockTimer *const pingTimer;
    ClockTimer *const reconnectTimer;
    bool pingOutstanding = false;
    int failedAttempts = 0;
    quint16 lastPacketId = 0;
    QHash<quint16, QString> pendingSubscriptions;
    QHash<quint16, QString> pendingUnsubscriptions;
    // Counts the connection attempts, so that a deferred end hits only the
    // connection it was meant for.
    quint64 attemptSerial = 0;
    // The broker stopped taking data; the connection is about to end.
    bool backlogged = false;
    // One process-log line per connection for messages refused as invalid.
    bool dropReported = false;
};
