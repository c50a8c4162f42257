#pragma once

#include "core/LogFile.h"
#include "service/canal/CanalFrame.h"
#include "service/canal/CanalLinks.h"
#include "service/canal/CanalSession.h"
#include "service/canal/ServerLink.h"

#include <QObject>

#include <functional>
#include <map>

class Clock;
class ClockTimer;
class ControlMessage;

// What both channel servers share: the canal owners and their links, one
// session record per accepted connection, the frame reader and writer, the
// canal list and subscriptions on the control canal, the removal of a
// connection, the journal, and listening again after a failure. A server
// adds how it listens and accepts, and what it does with canal payloads and
// the other control messages.
//
// Everything runs in the server's thread; only reg and a link's sendData may
// come from another one, and they wait until the server has done the work.
class CanalServer : public QObject {
    Q_OBJECT
public:
    static constexpr int maxPendingConnections = 16;
    static constexpr int restartIntervalMs = 1000;
    // How long a stop waits for the clients' sockets to take what was
    // written to them, all clients together; each that is behind gets its
    // share.
    static constexpr int flushBoundMs = 1000;

    ~CanalServer() override;

    void setLogFile(const QString &name);
    // A connection whose unsent data would pass this many bytes is dropped.
    void setMaxSendBacklog(qint64 bytes) { sendBacklogLimit = bytes; }

    // Registers a link from any thread; returns once it is registered.
    void reg(ServerLink *obj, uchar canal);
    void sendFrame(uchar canal, qintptr socketDescriptor, const QByteArray &payload);
    void sendCanalList(qintptr socketDescriptor);

signals:
    void signalReg(ServerLink *obj, uchar canal);

public slots:
    void reStartServer();
    void stopServer();
    void deleteSocket(qintptr socketDescriptor);
    void sendData(qintptr socketDescriptor, const QByteArray &data);
    void slotReg(ServerLink *obj, uchar canal);

protected slots:
    void socketReadyRead();
    void socketDisconnected();

protected:
    using Sessions = std::map<qintptr, CanalSession>;

    explicit CanalServer(Clock &clock, QObject *parent = nullptr);

    // For the destructor of a server: no more restarts or registrations,
    // what was written to the clients sent (for flushBoundMs at most), every
    // connection removed and announced.
    void shutDown();

    // A connection taken from the listener with a refusal is logged and
    // closed; false for it.
    bool admitted(QIODevice *socket, const QString &refusal);
    // A new record for an accepted connection, whose socket the server has
    // connected to socketDisconnected and its own error slot. Whatever was
    // kept under a descriptor handed out again is gone first.
    CanalSession &openSession(QIODevice *socket, qintptr socketDescriptor, const QString &label);
    CanalSession *session(qintptr socketDescriptor);
    const CanalSession *session(qintptr socketDescriptor) const;
    const Sessions &sessions() const { return open; }
    QList<qintptr> descriptors() const;
    // The connection's socket has gone away: removed, with its cut frame
    // reported where the server does so.
    void peerGone(QObject *socket);

    // Reads and delivers the connection's frames until its bytes run out, it
    // is held, or it is no longer the same connection.
    void readFrames(qintptr socketDescriptor);
    // Sizes the socket's read buffer for the largest frame now allowed.
    void applyFrameLimit(qintptr socketDescriptor);
    // Stops reading the connection for ms, then runs then and reads on.
    void holdFor(qintptr socketDescriptor, qint64 ms, const std::function<void()> &then);
    // Runs then after ms, if the connection is still the same.
    void runLater(qintptr socketDescriptor, qint64 ms, const std::function<void()> &then);
    // Writes out what waits for the socket before it is closed.
    void flush(qintptr socketDescriptor);

    void log(const QString &text) { journal.write(text, true); }

    // Listening. openListener writes the server's start line on success and
    // returns the error text otherwise. A server that is running but no
    // longer serves gives the reason in failure, when it knows one.
    virtual bool canListen() const { return true; }
    virtual bool openListener(QString &error) = 0;
    virtual void closeListener() = 0;
    virtual bool isServing(QString &failure) = 0;
    virtual QString listenErrorLine(const QString &error) const = 0;

    // Canal traffic. The defaults pass payloads both ways as they are.
    virtual qint32 frameLimit(const CanalSession &session) const = 0;
    virtual void deliverCanal(qintptr socketDescriptor, const CanalFrame &frame);
    // Control messages other than the canal list; ignored by default.
    virtual void controlMessage(qintptr socketDescriptor, ControlMessage &message);
    virtual void sendPayload(uchar canal, qintptr socketDescriptor, const QByteArray &data);
    virtual QByteArray canalListMessage() const;

    Clock &clock;
    CanalLinks canals;
    // A connection that goes while a frame of it is cut short is reported as
    // corrupt.
    bool reportCutFrames = false;

private slots:
    void checkListening();

private:
    CanalSession *current(qintptr socketDescriptor, const QIODevice *socket);
    qintptr descriptorOf(const QObject *socket) const;
    void deliver(qintptr socketDescriptor, const CanalFrame &frame);
    void dropForBacklog(qintptr socketDescriptor, QIODevice *socket);
    void logListenError(const QString &text);
    void logCorrupt(const CanalSession &session);
    void flushAll();
    // Writes what the system takes without waiting.
    static void writeAtOnce(QIODevice *socket);
    // Waits up to boundMs for the socket to take what waits for it.
    void drain(const QPointer<QIODevice> &socket, qint64 boundMs);

    LogFile journal;
    QString lastError;
    Sessions open;
    // Retries a failed listen and restarts a server that stopped serving on
    // its own; one timer, so restarts never pile up.
    ClockTimer *restartTimer;
    qint64 sendBacklogLimit;
};
