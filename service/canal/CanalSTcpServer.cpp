#include "service/canal/CanalSTcpServer.h"

#include "service/canal/ControlMessage.h"
#include "service/sealed/MagmaCfb.h"

#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QScopedValueRollback>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>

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
    return isIPv4 ? QHostAddress(ipv4) : peer;
}

// The login as the journal shows it: whatever a peer sends, it can neither
// forge journal lines nor make them unreadable.
QString loggedLogin(const QString &login)
{
    QString text = login.left(CanalSTcpServer::maxLoggedLoginLength);
    for (QChar &c : text) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            c = QLatin1Char('?');
            break;
        default:
            break;
        }
    }
    if (login.size() > text.size())
        text += QChar(0x2026);
    return text;
}

QByteArray freshChallenge()
{
    const qint32 value = SealedPayload::freshSeed();
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
}

} // namespace

CanalSTcpServer::CanalSTcpServer(QObject *parent)
    : QObject(parent), journal(LogFile::defaultSizeLimit),
      limiter(timing.refusalDelayMs, timing.maxAnswerDelayMs, failedAnswersPerSecond)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("AbstractSocketError");
    qRegisterMetaType<ServerLink *>("ServerLink*");
    server.setProxy(QNetworkProxy::NoProxy);
    server.setMaxPendingConnections(maxPendingConnections);
    restartTimer.setSingleShot(true);
    restartTimer.setInterval(restartIntervalMs);
    clock.start();
    connect(&server, &QTcpServer::newConnection, this, &CanalSTcpServer::serverNewConnection);
    connect(&restartTimer, &QTimer::timeout, this, &CanalSTcpServer::reStartServer);
    connect(this, &CanalSTcpServer::signalReg, this, &CanalSTcpServer::slotReg,
            Qt::BlockingQueuedConnection);
}

CanalSTcpServer::~CanalSTcpServer()
{
    disconnect(this, nullptr, this, nullptr);
    server.disconnect(this);
    restartTimer.disconnect(this);
    stopServer();
    log(QStringLiteral("Останов TCP сервера: %1:%2.").arg(address.toString()).arg(port));
}

void CanalSTcpServer::setLogFile(const QString &name)
{
    journal.open(name, false);
    log(QStringLiteral("===================="));
}

void CanalSTcpServer::setTimings(const Timings &timings)
{
    timing = timings;
    keepAliveTimeout = timings.keepAliveTimeoutMs;
    limiter =
        LoginLimiter(timings.refusalDelayMs, timings.maxAnswerDelayMs, failedAnswersPerSecond);
    if (keepAliveTimerId != 0)
        restartKeepAlive();
}

void CanalSTcpServer::setAddress(const QHostAddress &host, ushort newPort)
{
    if (host == address && newPort == port)
        return;
    address = host;
    port = newPort;
    reStartServer();
}

void CanalSTcpServer::addLogin(const QString &login, const QString &pwd1, const QString &pwd2)
{
    const QByteArray key1 = cipherKey(pwd1.toUtf8());
    const QByteArray key2 = cipherKey(pwd2.toUtf8());
    const bool changed = loginKeys1.contains(login) &&
                         (loginKeys1.value(login) != key1 || loginKeys2.value(login) != key2);
    loginKeys1[login] = key1;
    loginKeys2[login] = key2;
    if (changed)
        endSessionsOf(login);
}

// Whoever logged in with the old pass phrases may be the reason they were
// changed. The session that asked for the change keeps its keys.
void CanalSTcpServer::endSessionsOf(const QString &login)
{
    QList<qintptr> ended;
    for (const qintptr d : qAsConst(authenticated)) {
        if (d != delivering && socketLogin.value(d) == login)
            ended.append(d);
    }
    std::sort(ended.begin(), ended.end());
    for (const qintptr d : qAsConst(ended)) {
        log(QStringLiteral("Пароли изменены, сеанс завершён: %1.").arg(peerText(d)));
        deleteSocket(d);
    }
}

void CanalSTcpServer::reStartServer()
{
    stopServer();
    // Nothing to listen on before the settings have named an address.
    if (address.isNull())
        return;
    if (server.listen(address, port)) {
        log(QStringLiteral("Запущен сервер TCP:  %1:%2.")
                .arg(address.toString())
                .arg(server.serverPort()));
        lastError.clear();
        restartKeepAlive();
    } else {
        logListenError(server.errorString());
        restartTimer.start();
    }
}

void CanalSTcpServer::stopServer()
{
    restartTimer.stop();
    if (keepAliveTimerId != 0) {
        killTimer(keepAliveTimerId);
        keepAliveTimerId = 0;
    }
    const QList<qintptr> descriptors = sockets.keys();
    for (const qintptr d : descriptors)
        deleteSocket(d);
    server.close();
}

void CanalSTcpServer::logListenError(const QString &text)
{
    if (text == lastError)
        return;
    lastError = text;
    log(QStringLiteral("Не удается создать TCP сервер: %1:%2, %3.")
            .arg(address.toString())
            .arg(port)
            .arg(text));
}

void CanalSTcpServer::restartKeepAlive()
{
    if (keepAliveTimerId != 0)
        killTimer(keepAliveTimerId);
    keepAlivePhase = false;
    rxSeen.clear();
    txSent.clear();
    const int tick = keepAliveTimeout / 2;
    // Whole seconds are accurate enough for a tick of seconds, but a very
    // coarse timer would round a shorter tick down to nothing.
    keepAliveTimerId = startTimer(tick, tick >= 1000 ? Qt::VeryCoarseTimer : Qt::CoarseTimer);
}

void CanalSTcpServer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == keepAliveTimerId)
        keepAliveTick();
    else
        QObject::timerEvent(event);
}

// Every other tick drops the connections that sent nothing since the check
// before; every tick sends a KeepAlive where nothing else was written.
void CanalSTcpServer::keepAliveTick()
{
    if (keepAlivePhase) {
        const QList<qintptr> descriptors = sockets.keys();
        for (const qintptr d : descriptors) {
            if (rxSeen.value(d))
                rxSeen[d] = false;
            else
                deleteSocket(d);
        }
    }
    const QList<qintptr> descriptors = sockets.keys();
    for (const qintptr d : descriptors) {
        if (!sockets.contains(d))
            continue;
        if (txSent.value(d))
            txSent[d] = false;
        else
            sendControl(d, ControlMessage::make(ControlCommand::KeepAlive));
    }
    keepAlivePhase = !keepAlivePhase;
}

void CanalSTcpServer::serverNewConnection()
{
    while (server.hasPendingConnections()) {
        QTcpSocket *socket = server.nextPendingConnection();
        const QString refusal = admissionRefusal(socket);
        if (refusal.isEmpty()) {
            addSocket(socket, socket->socketDescriptor());
        } else {
            log(refusal);
            delete socket;
        }
    }
}

// A connection costs a descriptor and memory before anyone knows who is
// behind it: the few that may wait for a login are shared out among sources.
QString CanalSTcpServer::admissionRefusal(const QTcpSocket *socket) const
{
    const QHostAddress source = sourceAddress(socket->peerAddress());
    const int fromSource = int(std::count(sources.cbegin(), sources.cend(), source));
    if (sockets.size() < maxConnections && fromSource < maxConnectionsPerSource &&
        notLoggedIn() < maxConnectionsNotLoggedIn)
        return QString();
    return QStringLiteral("Превышено число подключений: %1.")
        .arg(label(socket->peerAddress(), socket->peerPort(), socket->socketDescriptor()));
}

void CanalSTcpServer::addSocket(QTcpSocket *socket, qintptr d)
{
    // The number of a closed connection is handed out again: nothing of the
    // earlier connection may reach the new one.
    forget(d);
    sockets[d] = socket;
    peers[d] = label(socket->peerAddress(), socket->peerPort(), d);
    sources[d] = sourceAddress(socket->peerAddress());
    socket->setReadBufferSize(qint64(maxFrameBeforeLogin) + CanalFrame::headerSize);
    connect(socket, &QTcpSocket::disconnected, this, &CanalSTcpServer::socketDisconnected);
    connect(socket, &QTcpSocket::readyRead, this, &CanalSTcpServer::socketReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &CanalSTcpServer::socketError);
    log(QStringLiteral("Попытка подключения: %1.").arg(peerText(d)));
    armLoginDeadline(d);
}

void CanalSTcpServer::forget(qintptr d)
{
    pendingLength.remove(d);
    canals.forget(d);
    rxSeen.remove(d);
    txSent.remove(d);
    socketKeyA.remove(d);
    socketKeyB.remove(d);
    challenges.remove(d);
    authenticated.remove(d);
    socketLogin.remove(d);
    failedLogins.remove(d);
    held.remove(d);
    loginDue.remove(d);
    peers.remove(d);
    sources.remove(d);
}

void CanalSTcpServer::socketReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    const qintptr d = descriptorOf(socket);
    if (!socket || d == -1)
        return;
    rxSeen[d] = true;
    readFrames(socket, d);
}

void CanalSTcpServer::socketDisconnected()
{
    peerGone(sender());
}

void CanalSTcpServer::socketError(QAbstractSocket::SocketError)
{
    peerGone(sender());
}

void CanalSTcpServer::peerGone(QObject *socket)
{
    const qintptr d = descriptorOf(socket);
    if (d != -1)
        deleteSocket(d);
}

// An owner's handler may remove the connection (a restore restarts the
// server), and a login step may hold it back, so every turn first checks that
// it is still the same connection and free to go on.
void CanalSTcpServer::readFrames(QTcpSocket *socket, qintptr d)
{
    const QPointer<QTcpSocket> guard(socket);
    while (isCurrent(d, guard) && !held.contains(d) && guard->bytesAvailable() > 0) {
        qint32 pending = pendingLength.value(d, -1);
        CanalFrame frame;
        const CanalFrame::ReadStatus status =
            CanalFrame::read(*guard, pending, frameLimit(d), frame);
        if (status == CanalFrame::ReadStatus::Corrupt) {
            log(QStringLiteral("Данные повреждены: <%1>.").arg(peerText(d)));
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

void CanalSTcpServer::deliver(qintptr d, const CanalFrame &frame)
{
    if (frame.canal != quint8(Canal::Control)) {
        deliverSealed(d, frame);
        return;
    }
    ControlMessage message(frame.payload);
    if (!message.isValid())
        return;
    switch (message.command()) {
    case ControlCommand::CanalList:
        subscribe(d, message.canals());
        break;
    case ControlCommand::Login: {
        QString name;
        message.fields() >> name;
        login(d, message.fields().status() == QDataStream::Ok ? name : QString());
        break;
    }
    case ControlCommand::Answer: {
        QByteArray sealed;
        message.fields() >> sealed;
        answer(d, sealed);
        break;
    }
    default:
        break;
    }
}

void CanalSTcpServer::deliverSealed(qintptr d, const CanalFrame &frame)
{
    const QPointer<ServerLink> link = canals.link(frame.canal);
    if (!authenticated.contains(d) || !link)
        return;
    const SealedPayload::Unsealed opened = unseal(frame.payload, d, true);
    if (!opened.ok) {
        log(QStringLiteral("Ошибка расшифровки:  %1.").arg(peerText(d)));
        deleteSocket(d);
        return;
    }
    const QScopedValueRollback<qintptr> requester(delivering, d);
    emit link->readyRead(d, opened.plain);
}

void CanalSTcpServer::subscribe(qintptr d, const QSet<quint8> &wanted)
{
    canals.subscribe(d, wanted, [this, d] { return sockets.contains(d); });
}

void CanalSTcpServer::login(qintptr d, const QString &name)
{
    if (name.isEmpty() || !loginKeys1.contains(name)) {
        log(QStringLiteral("Неверный логин:      %1 [%2].").arg(peerText(d), loggedLogin(name)));
        logOut(d);
        sendControl(d, ControlMessage::make(ControlCommand::Login, false));
        if (countFailure(d))
            dropAfterFailures(d);
        return;
    }
    log(QStringLiteral("Верный логин:        %1 [%2].").arg(peerText(d), loggedLogin(name)));
    // A challenge dropped for a new one counts as a failed attempt: one
    // connection must not draw challenges, and journal lines, without end.
    if (challenges.contains(d) && countFailure(d)) {
        dropAfterFailures(d);
        return;
    }
    socketKeyA[d] = loginKeys1.value(name);
    socketKeyB[d] = loginKeys2.value(name);
    socketLogin[d] = name;
    const QByteArray challenge = freshChallenge();
    challenges[d] = challenge;
    sendControl(d, ControlMessage::make(ControlCommand::Login, true, seal(challenge, d, false)));
}

// Answers are looked at no faster than the limiter allows; meanwhile the
// connection's later frames wait behind this one.
void CanalSTcpServer::answer(qintptr d, const QByteArray &sealed)
{
    const qint64 now = clock.elapsed();
    const qint64 due = limiter.checkTime(sources.value(d), now);
    if (due > now)
        holdFor(d, due - now, [this, d, sealed] { answer(d, sealed); });
    else
        checkAnswer(d, sealed);
}

void CanalSTcpServer::checkAnswer(qintptr d, const QByteArray &sealed)
{
    const bool right = isRightAnswer(d, sealed);
    // One answer per challenge: an answer seen once is worth nothing again.
    challenges.remove(d);
    if (right)
        acceptAnswer(d);
    else
        refuseAnswer(d);
}

bool CanalSTcpServer::isRightAnswer(qintptr d, const QByteArray &sealed) const
{
    const QString name = socketLogin.value(d);
    if (!challenges.contains(d) || !loginKeys1.contains(name))
        return false;
    // Keys copied before the pass phrases changed open nothing any more.
    if (socketKeyA.value(d) != loginKeys1.value(name) ||
        socketKeyB.value(d) != loginKeys2.value(name))
        return false;
    const QByteArray expected =
        QCryptographicHash::hash(challenges.value(d), QCryptographicHash::RealSha3_512);
    return SealedPayload::constantTimeEquals(unseal(sealed, d, false).plain, expected);
}

void CanalSTcpServer::acceptAnswer(qintptr d)
{
    log(QStringLiteral("Верный пароль:       %1.").arg(peerText(d)));
    limiter.succeeded(sources.value(d));
    authenticated.insert(d);
    loginDue.remove(d);
    if (const QPointer<QTcpSocket> socket = sockets.value(d))
        socket->setReadBufferSize(qint64(maxFrameAfterLogin) + CanalFrame::headerSize);
    sendControl(d, ControlMessage::make(ControlCommand::Answer, true));
    sendCanalList(d);
}

void CanalSTcpServer::refuseAnswer(qintptr d)
{
    log(QStringLiteral("Неверный пароль:     %1.").arg(peerText(d)));
    logOut(d);
    limiter.failed(sources.value(d), clock.elapsed());
    const bool last = countFailure(d);
    holdFor(d, timing.refusalDelayMs, [this, d, last] {
        sendControl(d, ControlMessage::make(ControlCommand::Answer, false));
        if (last)
            dropAfterFailures(d);
    });
}

void CanalSTcpServer::logOut(qintptr d)
{
    socketKeyA.remove(d);
    socketKeyB.remove(d);
    challenges.remove(d);
    socketLogin.remove(d);
    if (!authenticated.remove(d))
        return;
    if (const QPointer<QTcpSocket> socket = sockets.value(d))
        socket->setReadBufferSize(qint64(maxFrameBeforeLogin) + CanalFrame::headerSize);
    armLoginDeadline(d);
}

bool CanalSTcpServer::countFailure(qintptr d)
{
    return ++failedLogins[d] >= maxFailedLogins;
}

void CanalSTcpServer::dropAfterFailures(qintptr d)
{
    log(QStringLiteral("Превышено число попыток входа: %1.").arg(peerText(d)));
    // The refusal just written goes out before the connection closes.
    if (const QPointer<QTcpSocket> socket = sockets.value(d))
        socket->flush();
    deleteSocket(d);
}

void CanalSTcpServer::holdFor(qintptr d, qint64 ms, const std::function<void()> &then)
{
    const QPointer<QTcpSocket> socket = sockets.value(d);
    if (!socket)
        return;
    held.insert(d);
    QTimer::singleShot(int(ms), Qt::PreciseTimer, socket, [this, d, socket, then] {
        if (!isCurrent(d, socket))
            return;
        held.remove(d);
        then();
        if (isCurrent(d, socket))
            readFrames(socket, d);
    });
}

void CanalSTcpServer::armLoginDeadline(qintptr d)
{
    loginDue[d] = clock.elapsed() + timing.loginDeadlineMs;
    scheduleLoginCheck(d, timing.loginDeadlineMs);
}

void CanalSTcpServer::scheduleLoginCheck(qintptr d, qint64 ms)
{
    const QPointer<QTcpSocket> socket = sockets.value(d);
    if (!socket)
        return;
    QTimer::singleShot(int(ms), Qt::PreciseTimer, socket, [this, d, socket] {
        if (isCurrent(d, socket))
            checkLoginDeadline(d);
    });
}

// Whatever a connection sends, it may stay without a login only so long.
void CanalSTcpServer::checkLoginDeadline(qintptr d)
{
    if (!loginDue.contains(d))
        return;
    const qint64 left = loginDue.value(d) - clock.elapsed();
    if (left > 0) {
        scheduleLoginCheck(d, left);
        return;
    }
    log(QStringLiteral("Истекло время входа: %1.").arg(peerText(d)));
    deleteSocket(d);
}

void CanalSTcpServer::deleteSocket(qintptr d)
{
    if (!sockets.contains(d))
        return;
    log(QStringLiteral("Отключение:          %1.").arg(peerText(d)));
    const QPointer<QTcpSocket> socket = sockets.take(d);
    if (socket) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    forget(d);
    canals.drop(d);
}

void CanalSTcpServer::reg(ServerLink *obj, uchar canal)
{
    // Decided by the calling thread: a blocking call into the own thread
    // would never return.
    if (QThread::currentThread() == thread())
        slotReg(obj, canal);
    else
        emit signalReg(obj, canal);
}

void CanalSTcpServer::slotReg(ServerLink *obj, uchar canal)
{
    if (!canals.add(obj, canal, quint8(Canal::Control)))
        return;
    const Qt::ConnectionType type =
        obj->thread() == thread() ? Qt::AutoConnection : Qt::BlockingQueuedConnection;
    connect(obj, &ServerLink::sendData, this, &CanalSTcpServer::sendData,
            Qt::ConnectionType(type | Qt::UniqueConnection));
    const QList<qintptr> descriptors = sockets.keys();
    for (const qintptr d : descriptors) {
        const QPointer<QTcpSocket> socket = sockets.value(d);
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        sendCanalList(d);
        canals.announce(d, canal);
    }
}

void CanalSTcpServer::sendData(qintptr d, const QByteArray &data)
{
    const uchar canal = canals.canalOf(sender());
    if (canal != quint8(Canal::Control) && authenticated.contains(d))
        sendFrame(canal, d, seal(data, d, true));
}

void CanalSTcpServer::sendFrame(uchar canal, qintptr d, const QByteArray &payload)
{
    const QPointer<QTcpSocket> socket = sockets.value(d);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray frame = CanalFrame::encode(canal, payload);
    if (socket->bytesToWrite() + frame.size() > sendBacklogLimit) {
        dropForBacklog(d, socket);
        return;
    }
    socket->write(frame);
    txSent[d] = true;
}

// A client that does not read must not make the server hold its data without
// end. The owner may be in the middle of a round over its clients, so the
// connection is cut at once and its removal announced from the event loop.
void CanalSTcpServer::dropForBacklog(qintptr d, QTcpSocket *socket)
{
    socket->disconnect(this);
    socket->abort();
    const QPointer<QTcpSocket> guard(socket);
    QMetaObject::invokeMethod(
        this,
        [this, d, guard] {
            if (!isCurrent(d, guard))
                return;
            log(QStringLiteral("Переполнена очередь передачи: %1.").arg(peerText(d)));
            deleteSocket(d);
        },
        Qt::QueuedConnection);
}

void CanalSTcpServer::sendControl(qintptr d, const QByteArray &message)
{
    sendFrame(quint8(Canal::Control), d, message);
}

void CanalSTcpServer::sendCanalList(qintptr d)
{
    sendControl(d, ControlMessage::make(ControlCommand::CanalList, canals.live(),
                                        qint32(keepAliveTimeout)));
}

QByteArray CanalSTcpServer::seal(const QByteArray &data, qintptr d, bool withChecksum) const
{
    return SealedPayload::seal(data, socketKeyA.value(d), socketKeyB.value(d), withChecksum);
}

SealedPayload::Unsealed CanalSTcpServer::unseal(const QByteArray &data, qintptr d,
                                                bool withChecksum) const
{
    return SealedPayload::unseal(data, socketKeyB.value(d), socketKeyA.value(d), withChecksum);
}

qint32 CanalSTcpServer::frameLimit(qintptr d) const
{
    return authenticated.contains(d) ? maxFrameAfterLogin : maxFrameBeforeLogin;
}

int CanalSTcpServer::notLoggedIn() const
{
    return sockets.size() - authenticated.size();
}

bool CanalSTcpServer::isCurrent(qintptr d, const QTcpSocket *socket) const
{
    return socket && sockets.value(d) == socket;
}

qintptr CanalSTcpServer::descriptorOf(const QObject *socket) const
{
    for (auto it = sockets.cbegin(); it != sockets.cend(); ++it) {
        if (socket && it.value().data() == socket)
            return it.key();
    }
    return -1;
}

QString CanalSTcpServer::peerText(qintptr d) const
{
    return peers.value(d, label(QHostAddress(), 0, d));
}
