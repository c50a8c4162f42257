#include "service/canal/CanalLocalServer.h"

#include "core/AppGlobals.h"
#include "service/canal/ControlMessage.h"
#include "service/canal/PeerCredentials.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QThread>

#include <unistd.h>

QByteArray localServerName(const QByteArray &prefix, const QByteArray &suffix)
{
    const QByteArray digest =
        QCryptographicHash::hash(baseDir().toUtf8(), QCryptographicHash::RealSha3_256);
    return prefix + digest.toHex() + suffix;
}

CanalLocalServer::CanalLocalServer(QObject *parent)
    : QObject(parent), journal(LogFile::defaultSizeLimit)
{
    qRegisterMetaType<QLocalSocket::LocalSocketError>("LocalSocketError");
    qRegisterMetaType<ServerLink *>("ServerLink*");
    server.setMaxPendingConnections(maxPendingConnections);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    restartTimer.setInterval(restartIntervalMs);
    connect(&server, &QLocalServer::newConnection, this, &CanalLocalServer::serverNewConnection);
    connect(&restartTimer, &QTimer::timeout, this, &CanalLocalServer::checkListening);
    connect(this, &CanalLocalServer::signalReg, this, &CanalLocalServer::slotReg,
            Qt::BlockingQueuedConnection);
}

CanalLocalServer::~CanalLocalServer()
{
    disconnect(this, nullptr, this, nullptr);
    server.disconnect(this);
    restartTimer.disconnect(this);
    stopServer();
    log(QStringLiteral("Останов сервера."));
}

void CanalLocalServer::setLogFile(const QString &name)
{
    journal.open(name, false);
    log(QStringLiteral("===================="));
}

void CanalLocalServer::setName(const QString &name)
{
    serverName = name;
    reStartServer();
}

void CanalLocalServer::reStartServer()
{
    stopServer();
    if (server.listen(serverName)) {
        log(QStringLiteral("Запущен сервер локальных подключений."));
        lastError.clear();
    } else {
        logListenError(server.errorString());
    }
    restartTimer.start();
}

void CanalLocalServer::stopServer()
{
    restartTimer.stop();
    const QList<qintptr> descriptors = sockets.keys();
    for (const qintptr d : descriptors)
        deleteSocket(d);
    server.close();
    // A socket file left by an unclean end of an earlier run would make the
    // next listen fail.
    if (!serverName.isEmpty())
        QLocalServer::removeServer(serverName);
}

// After an accept failure (out of descriptors, say) Qt closes the listening
// socket and removes its file, yet still reports the server as listening.
// Without the file no client can reach the server, whoever removed it.
void CanalLocalServer::checkListening()
{
    const bool listening = server.isListening();
    const QString path = server.fullServerName();
    if (listening && QFileInfo::exists(path))
        return;
    if (listening) {
        const QString error = server.errorString();
        logListenError(error.isEmpty() ? QStringLiteral("нет файла %1").arg(path) : error);
    }
    reStartServer();
}

void CanalLocalServer::logListenError(const QString &text)
{
    if (text == lastError)
        return;
    lastError = text;
    log(QStringLiteral("Не удается создать сервер локальных подключений: %1.").arg(text));
}

void CanalLocalServer::serverNewConnection()
{
    while (server.hasPendingConnections()) {
        QLocalSocket *socket = server.nextPendingConnection();
        const qintptr d = socket->socketDescriptor();
        if (admit(d))
            addSocket(socket, d);
        else
            delete socket;
    }
}

bool CanalLocalServer::admit(qintptr d)
{
    const qint64 uid = PeerCredentials::peerUid(d);
    if (!PeerCredentials::isAllowed(uid, ::geteuid())) {
        log(QStringLiteral("Подключение отклонено: <%1>, пользователь %2.").arg(d).arg(uid));
        return false;
    }
    if (sockets.size() >= maxConnections) {
        log(QStringLiteral("Превышено число подключений: <%1>.").arg(d));
        return false;
    }
    return true;
}

void CanalLocalServer::addSocket(QLocalSocket *socket, qintptr d)
{
    // The number of a closed connection is handed out again: nothing of the
    // earlier connection may reach the new one.
    pendingLength.remove(d);
    canals.forget(d);
    sockets[d] = socket;
    socket->setReadBufferSize(qint64(frameLimit) + CanalFrame::headerSize);
    connect(socket, &QLocalSocket::disconnected, this, &CanalLocalServer::socketDisconnected);
    connect(socket, &QLocalSocket::readyRead, this, &CanalLocalServer::socketReadyRead);
    connect(socket, &QLocalSocket::errorOccurred, this, &CanalLocalServer::socketError);
    log(QStringLiteral("Подключение установлено: <%1>.").arg(d));
    sendCanalList(d);
}

void CanalLocalServer::socketReadyRead()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    const qintptr d = descriptorOf(socket);
    if (socket && d != -1)
        readFrames(socket, d);
}

void CanalLocalServer::socketDisconnected()
{
    peerGone(sender());
}

void CanalLocalServer::socketError(QLocalSocket::LocalSocketError)
{
    peerGone(sender());
}

void CanalLocalServer::peerGone(QObject *socket)
{
    const qintptr d = descriptorOf(socket);
    if (d == -1)
        return;
    const auto *local = qobject_cast<QLocalSocket *>(socket);
    if (pendingLength.value(d, -1) >= 0 || (local && local->bytesAvailable() > 0))
        log(QStringLiteral("Данные повреждены: <%1>.").arg(d));
    deleteSocket(d);
}

// An owner's handler may remove the connection (a restore restarts the
// server), so every turn first checks that it is still the same connection.
void CanalLocalServer::readFrames(QLocalSocket *socket, qintptr d)
{
    const QPointer<QLocalSocket> guard(socket);
    while (isCurrent(d, guard) && guard->bytesAvailable() > 0) {
        qint32 pending = pendingLength.value(d, -1);
        CanalFrame frame;
        const CanalFrame::ReadStatus status = CanalFrame::read(*guard, pending, frameLimit, frame);
        if (status == CanalFrame::ReadStatus::Corrupt) {
            log(QStringLiteral("Данные повреждены: <%1>.").arg(d));
            deleteSocket(d);
            return;
        }
        if (pending >= 0)
            pendingLength[d] = pending;
        else
            pendingLength.remove(d);
        if (status == CanalFrame::ReadStatus::Incomplete)
            return;
        deliver(d, frame);
    }
}

void CanalLocalServer::deliver(qintptr d, const CanalFrame &frame)
{
    if (frame.canal != quint8(Canal::Control)) {
        const QPointer<ServerLink> link = canals.link(frame.canal);
        if (link)
            emit link->readyRead(d, frame.payload);
        return;
    }
    ControlMessage message(frame.payload);
    if (message.isValid() && message.command() == ControlCommand::CanalList)
        subscribe(d, message.canals());
}

void CanalLocalServer::subscribe(qintptr d, const QSet<quint8> &wanted)
{
    canals.subscribe(d, wanted, [this, d] { return sockets.contains(d); });
}

void CanalLocalServer::deleteSocket(qintptr d)
{
    if (!sockets.contains(d))
        return;
    log(QStringLiteral("Отключение:          %1.").arg(d));
    const QPointer<QLocalSocket> socket = sockets.take(d);
    if (socket) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    pendingLength.remove(d);
    canals.drop(d);
}

void CanalLocalServer::reg(ServerLink *obj, uchar canal)
{
    // Decided by the calling thread: a blocking call into the own thread
    // would never return.
    if (QThread::currentThread() == thread())
        slotReg(obj, canal);
    else
        emit signalReg(obj, canal);
}

void CanalLocalServer::slotReg(ServerLink *obj, uchar canal)
{
    if (!canals.add(obj, canal, quint8(Canal::Control)))
        return;
    const Qt::ConnectionType type =
        obj->thread() == thread() ? Qt::AutoConnection : Qt::BlockingQueuedConnection;
    connect(obj, &ServerLink::sendData, this, &CanalLocalServer::sendData,
            Qt::ConnectionType(type | Qt::UniqueConnection));
    const QList<qintptr> descriptors = sockets.keys();
    for (const qintptr d : descriptors) {
        const QPointer<QLocalSocket> socket = sockets.value(d);
        if (!socket || socket->state() != QLocalSocket::ConnectedState)
            continue;
        sendCanalList(d);
        canals.announce(d, canal);
    }
}

void CanalLocalServer::sendData(qintptr d, const QByteArray &data)
{
    const uchar canal = canals.canalOf(sender());
    if (canal != quint8(Canal::Control))
        sendFrame(canal, d, data);
}

void CanalLocalServer::sendFrame(uchar canal, qintptr d, const QByteArray &payload)
{
    const QPointer<QLocalSocket> socket = sockets.value(d);
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    socket->write(CanalFrame::encode(canal, payload));
}

void CanalLocalServer::sendCanalList(qintptr d)
{
    sendFrame(quint8(Canal::Control), d, ControlMessage::canalList(canals.live()));
}

bool CanalLocalServer::isCurrent(qintptr d, const QLocalSocket *socket) const
{
    return socket && sockets.value(d) == socket;
}

qintptr CanalLocalServer::descriptorOf(const QObject *socket) const
{
    for (auto it = sockets.cbegin(); it != sockets.cend(); ++it) {
        if (socket && it.value().data() == socket)
            return it.key();
    }
    return -1;
}
