#pragma once

#include <QByteArray>
#include <QObject>

// Carries one canal between a channel server and the canal's owner. The owner
// creates and owns the link; the server keeps only a guarded reference.
class ServerLink : public QObject {
    Q_OBJECT
public:
    explicit ServerLink(QObject *parent = nullptr);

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
