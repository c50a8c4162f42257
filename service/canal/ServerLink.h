#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>

// Carries one canal between a channel server and the canal's owner. The owner
// creates and owns the link; the server keeps only a guarded reference.
class ServerLink : public QObject {
    Q_OBJECT
public:
    explicit ServerLink(QObject *parent = nullptr);

    // One payload to each of the clients, sent as the owner's own sendData.
    // The set is taken by value: a send that fails may drop its client at
    // once, and the owner's set must not change under the loop.
    void sendToEach(QSet<qintptr> clients, const QByteArray &data);

signals:
    // The connection has newly asked for this link's canal.
    void newConnection(qintptr socketDescriptor);
    // The connection is gone, whether it had asked for this canal or not.
    void delConnection(qintptr socketDescriptor);
    // One whole payload of this canal arrived from the connection.
    void readyRead(qintptr socketDescriptor, QByteArray data);
    // Emitted by the owner: one payload to send on this canal.
    void sendData(qintptr socketDescriptor, QByteArray data);
};
