/*
 * Runs the local-socket variant of the canal server. It listens under a name and admits a peer
 * only if its credentials pass the check and fewer than maxConnections sessions exist; each
 * admitted socket is handed to the base class as a session. setName restarts the listener, and
 * isServing lets the base notice a listener that has lost its socket file.
 */
#include "service/canal/CanalLocalServer.h"

#include "core/AppGlobals.h"
#include "service/canal/PeerCredentials.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <unistd.h>

QByteArray localServerName(const QByteArray &prefix, const QByteArray &suffix)
{
    // The 32-byte digest becomes 64 hex characters between prefix and suffix.
    const QByteArray digest =
        QCryptographicHash::hash(baseDir().toUtf8(), QCryptographicHash::RealSha3_256);
    return prefix + digest.toHex() + suffix;
}

CanalLocalServer::CanalLocalServer(Clock &clock, QObject *parent) : CanalServer(clock, parent)
{
    // Registered so that the error enum can travel through queued connections.
    qRegisterMetaType<QLocalSocket::LocalSocketError>("LocalSocketError");
    reportCutFrames = true;
    server.setMaxPendingConnections(maxPendingConnections);
    server.setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
    connect(&server, &QLocalServer::newConnection, this, &CanalLocalServer::serverNewConnection);
}

CanalLocalServer::~CanalLocalServer()
{
    // Cut off from the listener first, so no new connection is handled while shutDown ends the
    // sessions.
    server.disconnect(this);
    shutDown();
    log(QStringLiteral("Останов сервера."));
}

void CanalLocalServer::setName(const QString &name)
{
    serverName = name;
    reStartServer();
}

bool CanalLocalServer::openListener(QString &error)
{
    if (!server.listen(serverName)) {
        error = server.errorString();
        return false;
    }
    log(QStringLiteral("Запущен сервер локальных подключений."));
    return true;
}

void CanalLocalServer::closeListener()
{
    server.close();
    // A socket file left by an unclean end of an earlier run would make the
    // next listen fail.
    if (!serverName.isEmpty())
        QLocalServer::removeServer(serverName);
}

// After an accept failure (out of descriptors, say) Qt closes the listening
// socket and removes its file, yet still reports the server as listening.
// Without the file no client can reach the server, whoever removed it.
bool CanalLocalServer::isServing(QString &failure)
{
    if (!server.isListening())
        return false;
    const QString path = server.fullServerName();
    if (QFileInfo::exists(path))
        return true;
    const QString error = server.errorString();
    // When Qt has no error text, the missing path itself becomes the failure text.
    failure = error.isEmpty() ? QStringLiteral("нет файла %1").arg(path) : error;
    return false;
}

QString CanalLocalServer::listenErrorLine(const QString &error) const
{
    return QStringLiteral("Не удается создать сервер локальных подключений: %1.").arg(error);
}

void CanalLocalServer::serverNewConnection()
{
    while (server.hasPendingConnections()) {
        QLocalSocket *socket = server.nextPendingConnection();
        // Each socket gets its own refusal text, computed before it is counted, and admitted
        // decides from that text whether it is kept.
        if (admitted(socket, admissionRefusal(socket->socketDescriptor())))
            addSocket(socket);
    }
}

void CanalLocalServer::addSocket(QLocalSocket *socket)
{
    const qintptr d = socket->socketDescriptor();
    connect(socket, &QLocalSocket::disconnected, this, &CanalLocalServer::socketDisconnected);
    connect(socket, &QLocalSocket::errorOccurred, this, &CanalLocalServer::socketError);
    // The descriptor serves as the session label, because a local peer has no address to show.
    openSession(socket, d, QString::number(d));
    log(QStringLiteral("Подключение установлено: <%1>.").arg(d));
    // A local client has no login step, so it gets the canal list as soon as its session opens.
    sendCanalList(d);
}

QString CanalLocalServer::admissionRefusal(qintptr d) const
{
    // The peer's credentials are checked against this process's effective user and group.
    const PeerCredentials::Peer peer = PeerCredentials::of(d);
    if (!PeerCredentials::isAllowed(peer, ::geteuid(), ::getegid()))
        return QStringLiteral("Подключение отклонено: <%1>, пользователь %2.").arg(d).arg(peer.uid);
    // The count is taken before this socket joins, so after admission there are at most
    // maxConnections sessions.
    if (int(sessions().size()) >= maxConnections)
        return QStringLiteral("Превышено число подключений: <%1>.").arg(d);
    return QString();
}

void CanalLocalServer::socketError(QLocalSocket::LocalSocketError)
{
    // sender() is the socket that failed; peerGone works out the connection from that object.
    peerGone(sender());
}
