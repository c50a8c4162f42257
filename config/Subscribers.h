#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>

class CanalClients;
struct ConfigRequest;

// The clients of both configuration canals that asked for one kind of
// status or log lines; a client leaves the set with its connection.
class Subscribers : public QObject {
    Q_OBJECT
public:
    Subscribers(CanalClients &local, CanalClients &tcp, QObject *parent = nullptr);

    void set(CanalClients &canal, qintptr client, bool on);
    // A subscribe request of one bool, on or off, for its client; false for
    // a request of another shape, which changes nothing.
    bool take(const ConfigRequest &request);
    // The local subscribers first.
    void send(const QByteArray &message);

private:
    QSet<qintptr> &of(CanalClients &canal);

    CanalClients &local;
    CanalClients &tcp;
    QSet<qintptr> localClients;
    QSet<qintptr> tcpClients;
};
