#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// mosquitto's own command-line clients on a broker of the test's, as a peer
// that shares no code with the server: a subscriber that keeps every message
// it gets with the time it got it, and one-shot publishing. Both speak MQTT
// 3.1; over TLS they trust the given authority.
class MosquittoSubscriber {
public:
    struct Message {
        QString topic;
        QString payload;
        // Kept by the broker from before the subscription.
        bool retained = false;
        // Since the subscriber started.
        qint64 receivedNs = 0;
    };

    // An empty caFile means plain MQTT.
    MosquittoSubscriber(quint16 port, const QString &filter, const QString &caFile = QString());
    ~MosquittoSubscriber();
    MosquittoSubscriber(const MosquittoSubscriber &) = delete;
    MosquittoSubscriber &operator=(const MosquittoSubscriber &) = delete;

    // Bounded; true once the broker delivers to it: every retained message
    // under the filter has come by then.
    bool start();
    // What came so far, in order, without the subscriber's own markers.
    QList<Message> messages();
    // What the broker held for the filter when the subscription began.
    QList<Message> retained();
    // The first message on the topic after `from` messages, if one comes
    // within the bound.
    bool waitFor(const QString &topic, Message &message, int from = 0, int timeoutMs = 20000);
    qint64 elapsedNs() const { return clock.nsecsElapsed(); }

    // Bounded.
    static bool publish(quint16 port, const QString &topic, const QString &payload, bool retain,
                        const QString &caFile = QString());

private:
    static QStringList connection(quint16 port, const QString &caFile);
    void read();

    const quint16 port;
    const QString filter;
    const QString caFile;
    QProcess process;
    QElapsedTimer clock;
    QByteArray partial;
    QList<Message> received;
    int markersBefore = -1;
};
