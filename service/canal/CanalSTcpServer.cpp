/*
 * Runs the TCP variant of the canal server, in which every canal payload is sealed with the keys
 * the connection obtained through CanalLogin. The server is the login's Host: Login and Answer
 * control messages go to the CanalLogin, which calls back sendControl, loggedIn, drop, hold and
 * the rest. Admission limits the total number of connections, the number not yet logged in, and
 * the number waiting from each source address. A keep-alive timer ticking at half the timeout
 * sends a KeepAlive to connections that were sent nothing, and on every other tick drops
 * connections that sent nothing since the check before.
 */
#include "service/canal/CanalSTcpServer.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "service/canal/ControlMessage.h"

#include <QNetworkProxy>
#include <QScopedValueRollback>

namespace {

QString label(const QHostAddress &address, quint16 port, qintptr d)
{
    return QStringLiteral("%1:%2 <%3>").arg(address.toString()).arg(port).arg(d);
}

// An IPv4 peer of a dual-stack server arrives as ::ffff:a.b.c.d; both forms
// are one source.
QHostAddress sourceAddress(const QHostAddress &peer)
{
    bool isIPv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
    // toIPv4Address succeeds for both the plain and the mapped form, so both become the plain
    // address.
    return isIPv4 ? QHostAddress(ipv4) : peer;
}

} // namespace

CanalSTcpServer::CanalSTcpServer(Clock &clock, QObject *parent)
    : CanalServer(clock, parent), keepAliveTimer(clock.createTimer(this)), logins(*this, clock)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("AbstractSocketError");
    // NoProxy makes the server listen directly, whatever application proxy is set.
    server.setProxy(QNetworkProxy::NoProxy);
    server.setMaxPendingConnections(maxPendingConnections);
    setMaxSendBacklog(defaultMaxSendBacklog);
    connect(&server, &QTcpServer::newConnection, this, &CanalSTcpServer::serverNewConnection);
    connect(keepAliveTimer, &ClockTimer::timeout, this, &CanalSTcpServer::keepAliveTick);
}

CanalSTcpServer::~CanalSTcpServer()
{
    server.disconnect(this);
    shutDown();
    log(QStringLiteral("Останов TCP сервера: %1:%2.").arg(address.toString()).arg(port));
}

void CanalSTcpServer::setTimings(const Timings &timings)
{
    keepAliveTimeout = timings.keepAliveTimeoutMs;
    // Handed on in the order of CanalLogin::Timings; only the keep-alive timeout stays here.
    logins.setTimings({timings.loginDeadlineMs, timings.refusalDelayMs, timings.maxAnswerDelayMs});
    // A running timer takes the new interval at once; a stopped one picks it up at the next
    // listen.
    if (keepAliveTimer->isActive())
        restartKeepAlive();
}

void CanalSTcpServer::setAddress(const QHostAddress &host, ushort newPort)
{
    // The same address and port do not restart the listener.
    if (host == address && newPort == port)
        return;
    address = host;
    port = newPort;
    reStartServer();
}

void CanalSTcpServer::addLogin(const QString &login, const QString &pwd1, const QString &pwd2)
{
    if (logins.addLogin(login, pwd1, pwd2))
        endSessionsOf(login);
}

// Whoever logged in with the old pass phrases may be the reason they were
// changed. The session that asked for the change keeps its keys.
void CanalSTcpServer::endSessionsOf(const QString &login)
{
    QList<qintptr> ended;
    for (const auto &[d, session] : sessions()) {
        // delivering is set only while deliverCanal hands a payload to its owner, so the
        // connection whose payload made the change is left alone.
        if (d != delivering && session.login.authenticated && session.login.login == login)
            ended.append(d);
    }
    for (const qintptr d : qAsConst(ended)) {
        // The label is read before deleteSocket, while the session still exists.
        log(QStringLiteral("Пароли изменены, сеанс завершён: %1.").arg(session(d)->label));
        deleteSocket(d);
    }
}

bool CanalSTcpServer::openListener(QString &error)
{
    if (!server.listen(address, port)) {
        error = server.errorString();
        return false;
    }
    log(QStringLiteral("Запущен сервер TCP:  %1:%2.")
            .arg(address.toString())
            .arg(server.serverPort()));
    restartKeepAlive();
    return true;
}

void CanalSTcpServer::closeListener()
{
    keepAliveTimer->stop();
    server.close();
}

QString CanalSTcpServer::listenErrorLine(const QString &error) const
{
    return QStringLiteral("Не удается создать TCP сервер: %1:%2, %3.")
        .arg(address.toString())
        .arg(port)
        .arg(error);
}

void CanalSTcpServer::restartKeepAlive()
{
    // Clearing the phase and every mark starts a full cycle, so no connection is dropped before
    // two ticks have passed.
    keepAlivePhase = false;
    for (const qintptr d : descriptors()) {
        CanalSession *marked = session(d);
        marked->rxSeen = false;
        marked->txSent = false;
    }
    // For example, a 30000 ms timeout ticks every 15000 ms, and a silent connection is dropped
    // after one to two timeouts, 30 to 60 s.
    const int tick = keepAliveTimeout / 2;
    // Whole seconds are accurate enough for a tick of seconds, but a very
    // coarse timer would round a shorter tick down to nothing.
    keepAliveTimer->setTimerType(tick >= 1000 ? Qt::VeryCoarseTimer : Qt::CoarseTimer);
    keepAliveTimer->start(tick);
}

// Every other tick drops the connections that sent nothing since the check
// before; every tick sends a KeepAlive where nothing else was written.
void CanalSTcpServer::keepAliveTick()
{
    // The drop sweep runs before the KeepAlive sweep, so a connection just dropped is skipped and
    // gets no KeepAlive.
    if (keepAlivePhase)
        sweep(&CanalSession::rxSeen, [this](qintptr d) { deleteSocket(d); });
    sweep(&CanalSession::txSent,
          [this](qintptr d) { sendControl(d, ControlMessage::make(ControlCommand::KeepAlive)); });
    keepAlivePhase = !keepAlivePhase;
}

// Clears the mark of every connection in ascending order, and acts on each
// connection found without it.
void CanalSTcpServer::sweep(bool CanalSession::*mark, const std::function<void(qintptr)> &unmarked)
{
    for (const qintptr d : descriptors()) {
        // The session is looked up at each step, because deleting or sending for an earlier
        // connection may have removed this one.
        CanalSession *swept = session(d);
        if (!swept)
            continue;
        if (swept->*mark)
            swept->*mark = false;
        else
            unmarked(d);
    }
}

void CanalSTcpServer::serverNewConnection()
{
    while (server.hasPendingConnections()) {
        QTcpSocket *socket = server.nextPendingConnection();
        if (admitted(socket, admissionRefusal(*socket)))
            addSocket(socket);
    }
}

void CanalSTcpServer::addSocket(QTcpSocket *socket)
{
    connect(socket, &QTcpSocket::disconnected, this, &CanalSTcpServer::socketDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &CanalSTcpServer::socketError);
    startSession(socket, socket->socketDescriptor(), socket->peerAddress(), socket->peerPort());
}

// Only connections that wait for their login are shared out among sources;
// a logged-in one counts towards the total alone.
QString CanalSTcpServer::admissionRefusal(const QTcpSocket &socket) const
{
    const QHostAddress source = sourceAddress(socket.peerAddress());
    int waiting = 0;
    int waitingFromSource = 0;
    for (const auto &entry : sessions()) {
        if (entry.second.login.authenticated)
            continue;
        ++waiting;
        // Both sources are in plain IPv4 form, so a mapped peer and a plain peer share one count.
        waitingFromSource += entry.second.source == source ? 1 : 0;
    }
    // The counts leave out the new socket, so each limit is the most allowed once it is admitted.
    if (int(sessions().size()) < maxConnections && waiting < maxConnectionsNotLoggedIn &&
        waitingFromSource < maxConnectionsPerSource)
        return QString();
    return QStringLiteral("Превышено число подключений: %1.")
        .arg(label(socket.peerAddress(), socket.peerPort(), socket.socketDescriptor()));
}

void CanalSTcpServer::startSession(QIODevice *device, qintptr d, const QHostAddress &peer,
                                   quint16 peerPort)
{
    CanalSession &started = openSession(device, d, label(peer, peerPort, d));
    // Set right after the session opens, since admissionRefusal compares sessions by their source.
    started.source = sourceAddress(peer);
    log(QStringLiteral("Попытка подключения: %1.").arg(started.label));
    // The login deadline starts running from the accept.
    logins.begin(d);
}

void CanalSTcpServer::socketError(QAbstractSocket::SocketError)
{
    peerGone(sender());
}

qint32 CanalSTcpServer::frameLimit(const CanalSession &session) const
{
    // A connection not yet logged in is held to the smaller frame limit.
    return session.login.authenticated ? maxFrameAfterLogin : maxFrameBeforeLogin;
}

void CanalSTcpServer::controlMessage(qintptr d, ControlMessage &message)
{
    switch (message.command()) {
    case ControlCommand::Login: {
        QString name;
        message.fields() >> name;
        // A Login that fails to decode goes on as an empty name, which the login refuses as
        // unknown.
        logins.login(d, message.fields().status() == QDataStream::Ok ? name : QString());
        break;
    }
    case ControlCommand::Answer: {
        QByteArray sealed;
        message.fields() >> sealed;
        logins.answer(d, sealed);
        break;
    }
    // Other control commands get no handling here.
    default:
        break;
    }
}

// Canal data passes only once the connection has logged in; before that it is
// dropped without a word, and the connection stays.
void CanalSTcpServer::deliverCanal(qintptr d, const CanalFrame &frame)
{
    // Held as a QPointer, so a link destroyed meanwhile reads as null.
    const QPointer<ServerLink> link = canals.link(frame.canal);
    const CanalSession *sender = session(d);
    if (!sender || !sender->login.authenticated || !link)
        return;
    const SealedPayload::Unsealed opened = unseal(frame.payload, d, true);
    // A payload that does not open with the session's keys ends the connection.
    if (!opened.ok) {
        log(QStringLiteral("Ошибка расшифровки:  %1.").arg(sender->label));
        deleteSocket(d);
        return;
    }
    // The previous value is restored when this scope ends, so delivering names this connection
    // only while the owner handles its payload.
    const QScopedValueRollback<qintptr> requester(delivering, d);
    emit link->readyRead(d, opened.plain);
}

void CanalSTcpServer::sendPayload(uchar canal, qintptr d, const QByteArray &data)
{
    const CanalSession *receiver = session(d);
    // Nothing is sent to a connection that has not logged in, because it has no keys yet.
    if (receiver && receiver->login.authenticated)
        sendFrame(canal, d, seal(data, d, true));
}

QByteArray CanalSTcpServer::canalListMessage() const
{
    // The list carries the live canals together with the keep-alive timeout.
    return ControlMessage::make(ControlCommand::CanalList, canals.live(), qint32(keepAliveTimeout));
}

void CanalSTcpServer::sendControl(qintptr d, const QByteArray &message)
{
    sendFrame(quint8(Canal::Control), d, message);
}

void CanalSTcpServer::loggedIn(qintptr d)
{
    // The larger frame limit applies from the login on, and the canal list goes out only then.
    applyFrameLimit(d);
    sendCanalList(d);
}

void CanalSTcpServer::drop(qintptr d)
{
    // A refusal just written goes out before the connection closes.
    flush(d);
    deleteSocket(d);
}

LoginState CanalSTcpServer::keysOf(qintptr d) const
{
    const CanalSession *found = session(d);
    // An empty LoginState, with empty keys, is returned once the connection is gone.
    return found ? found->login : LoginState();
}

QByteArray CanalSTcpServer::seal(const QByteArray &data, qintptr d, bool withChecksum) const
{
    const LoginState keys = keysOf(d);
    return SealedPayload::seal(data, keys.keyA, keys.keyB, withChecksum);
}

SealedPayload::Unsealed CanalSTcpServer::unseal(const QByteArray &data, qintptr d,
                                                bool withChecksum) const
{
    const LoginState keys = keysOf(d);
    // Opened with keyB first, the reverse of seal, as for the login challenge.
    return SealedPayload::unseal(data, keys.keyB, keys.keyA, withChecksum);
}
