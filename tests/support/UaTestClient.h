#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <open62541/client.h>

// An OPC UA client for tests of the server: open62541's own client on
// loopback, quiet unless something fails. Its calls wait for the server, so
// the server under test must run in another thread.
class UaTestClient {
public:
    explicit UaTestClient(const QString &applicationName = QStringLiteral("ZelvanTestClient"));
    ~UaTestClient();
    UaTestClient(const UaTestClient &) = delete;
    UaTestClient &operator=(const UaTestClient &) = delete;

    UA_Client *handle() const { return client; }

    UA_StatusCode connect(quint16 port);
    UA_StatusCode connect(quint16 port, const QString &user, const QString &password);
    void disconnect();

    // The node at a path of browse names of the server's own namespace below
    // the Objects folder ("Sensors/Sensor007/counter"); null when none.
    UA_NodeId resolve(const QString &path) const;
    // Invalid when the node has no value or cannot be read.
    QVariant read(const QString &path) const;
    QVariant read(const UA_NodeId &id) const;
    QString displayName(const QString &path) const;
    UA_NodeId dataType(const QString &path) const;
    // The browse name of the object's type.
    QString typeName(const QString &path) const;
    UA_StatusCode call(const QString &objectPath, const QString &method) const;
    // The values of each data change of the variable arrive in `values`
    // while pump() runs; the list must outlive the client. The first
    // subscription of a connection asks for the publishing interval, each
    // monitored item for the sampling interval and the number of values
    // the server may keep between notifications; what the server granted
    // is kept.
    bool subscribe(const QString &path, QList<QVariant> *values, double publishingMs = 20.0,
                   double samplingMs = 10.0, quint32 queueSize = 1);
    double grantedPublishingMs() const { return grantedPublishing; }
    double grantedSamplingMs() const { return grantedSampling; }
    void pump(int milliseconds);

    static QVariant toVariant(const UA_Variant &value);

private:
    UA_StatusCode connectTo(quint16 port);

    UA_Client *client = nullptr;
    UA_UInt32 subscriptionId = 0;
    double grantedPublishing = -1;
    double grantedSampling = -1;
};
