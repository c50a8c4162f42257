#pragma once

#include "service/canal/ServerLink.h"

#include <QByteArray>
#include <QObject>
#include <QSet>

// One canal of one channel server as its owner sees it: the link the server
// registers and the clients that have asked for the canal.
class CanalClients : public QObject {
    Q_OBJECT
public:
    explicit CanalClients(QObject *parent = nullptr);

    const QSet<qintptr> &clients() const { return joined; }
    void send(qintptr socketDescriptor, const QByteArray &message);
    void sendToAll(const QByteArray &message);

    ServerLink link;

signals:
    // One whole payload from a client of this canal.
    void request(qintptr socketDescriptor, QByteArray data);
    // The client's connection is gone; whatever it subscribed to goes too.
    void left(qintptr socketDescriptor);

private slots:
    void join(qintptr socketDescriptor);
    void leave(qintptr socketDescriptor);

private:
    QSet<qintptr> joined;
};
