#pragma once

#include <QObject>
#include <QSslConfiguration>
#include <QString>

class Clock;
class MqttClient;
class MqttMessage;

// The server's link to one MQTT broker: fixed connection parameters, texts
// for topics and payloads, error codes turned into English texts. Each
// connect() starts from a fresh client with the parameters last given to
// init(); the client reconnects by itself after a loss, and connected() comes
// again each time. Subscribing and publishing while not connected do nothing:
// the caller subscribes and publishes afresh on connected(). Worker thread.
class Mqtt : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 keepAliveSeconds = 5;

    // Every client it makes keeps time by clock.
    explicit Mqtt(Clock &clock, QObject *parent = nullptr);
    ~Mqtt() override;

    bool isConnected() const;
    // The trust for TLS, taken at the next connect().
    void setSslConfiguration(const QSslConfiguration &configuration);

    static QString errorToString(int code);

public slots:
    // Stores the parameters only; they take effect at the next connect().
    void init(const QString &hostName, ushort port, const QString &clietnId = QString(),
              const QString &username = QString(), const QString &password = QString(),
              bool tls = false);
    void connect();
    // Drops the client without a DISCONNECT packet; disconnected() follows
    // unless it was already disconnected.
    void disconnect();
    void subscribe(const QString &topic);
    void unsubscribe(const QString &topic);
    // QoS 0, the payload as UTF-8.
    void publish(const QString &topic, const QString &payload, bool retain = false);

signals:
    void connected();
    void disconnected();
    void error(QString strErr);
    // The payload up to its first zero byte, as UTF-8. A retained message is
    // one the broker kept from earlier, not one just sent.
    void received(QString topic, QString payload, bool retained);

private:
    void forward(const MqttMessage &message);

    Clock &clock;
    MqttClient *client = nullptr;
    QString clientId;
    QString username;
    QString password;
    QString hostName;
    quint16 port = 0;
    bool tls = false;
    QSslConfiguration sslConfiguration;
};
