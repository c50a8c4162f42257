#include "service/canal/CanalServer.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "service/canal/ControlMessage.h"

#include <QAbstractSocket>
#include <QLocalSocket>
#include <QThread>

#include <limits>
#include <type_traits>

namespace {

// The two socket kinds have the same operations without a common base that
// declares them. Any other device (a test's stand-in) is taken as it is.
template <typename Result, typename Action>
Result onSocket(QIODevice *device, Result otherwise, Action action)
{
    if (auto *tcp = qobject_cast<QAbstractSocket *>(device))
        return action(*tcp);
    if (auto *local = qobject_cast<QLocalSocket *>(device))
        return action(*local);
    return otherwise;
}

bool isConnected(QIODevice *device)
{
    return device && onSocket(device, device->isOpen(), [](auto &socket) {
               return socket.state() == std::decay_t<decltype(socket)>::ConnectedState;
           });
}

} // namespace

CanalServer::CanalServer(Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), journal(LogFile::defaultSizeLimit),
      restartTimer(clock.createTimer(this)), sendBacklogLimit(std::numeric_limits<qint64>::max())
{
    qRegisterMetaType<ServerLink *>("ServerLink*");
    restartTimer->setInterval(restartIntervalMs);
    connect(restartTimer, &ClockTimer::timeout, this, &CanalServer::checkListening);
    connect(this, &CanalServer::signalReg, this, &CanalServer::slotReg,
            Qt::BlockingQueuedConnection);
}

CanalServer::~CanalServer() = default;

void CanalServer::shutDown()
{
    disconnect(this, nullptr, this, nullptr);
    restartTimer->disconnect(this);
    flushAll();
    stopServer();
}

// The event loop has ended by now, and a socket deleted with bytes still
// waiting drops them: the last event pushed before a stop must reach the
// clients that are reading. A client that takes nothing must not keep the
// others from theirs, whatever its place: every socket first writes what the
// system takes at once, then those still behind share the bound, each in
// turn its part of the time left. While waited on, a socket may report its
// error or its end (a time-out is an error too); the server no longer
// listens to them, and the removal of every connection follows the flush.
void CanalServer::flushAll()
{
    QList<QPointer<QIODevice>> behind;
    for (const auto &entry : open) {
        const QPointer<QIODevice> socket = entry.second.socket;
        if (!socket)
            continue;
        socket->disconnect(this);
        if (isConnected(socket))
            writeAtOnce(socket);
        if (isConnected(socket) && socket->bytesToWrite() > 0)
            behind.append(socket);
    }
    const qint64 start = clock.monotonicMs();
    for (int i = 0; i < behind.size(); ++i) {
        const qint64 left = flushBoundMs - (clock.monotonicMs() - start);
        drain(behind.at(i), left / (behind.size() - i));
    }
}

void CanalServer::writeAtOnce(QIODevice *socket)
{
    onSocket(socket, false, [](auto &writing) { return writing.flush(); });
}

void CanalServer::drain(const QPointer<QIODevice> &socket, qint64 boundMs)
{
    const qint64 start = clock.monotonicMs();
    while (isConnected(socket) && socket->bytesToWrite() > 0) {
        const qint64 left = boundMs - (clock.monotonicMs() - start);
        if (left <= 0 || !socket->waitForBytesWritten(int(left)))
            return;
    }
}

void CanalServer::setLogFile(const QString &name)
{
    journal.open(name, false);
    log(QStringLiteral("===================="));
}

void CanalServer::reStartServer()
{
    stopServer();
    // Nothing to listen on before the settings have named an address.
    if (!canListen())
        return;
    QString error;
    if (openListener(error))
        lastError.clear();
    else
        logListenError(error);
    restartTimer->start();
}

void CanalServer::stopServer()
{
    restartTimer->stop();
    for (const qintptr d : descriptors())
        deleteSocket(d);
    closeListener();
}

void CanalServer::checkListening()
{
    QString failure;
    if (isServing(failure))
        return;
    if (!failure.isEmpty())
        logListenError(failure);
    reStartServer();
}

void CanalServer::logListenError(const QString &text)
{
    if (text == lastError)
        return;
    lastError = text;
    log(listenErrorLine(text));
}

QList<qintptr> CanalServer::descriptors() const
{
    QList<qintptr> list;
    for (const auto &entry : open)
        list.append(entry.first);
    return list;
}

bool CanalServer::admitted(QIODevice *socket, const QString &refusal)
{
    if (refusal.isEmpty())
        return true;
    log(refusal);
    delete socket;
    return false;
}

CanalSession &CanalServer::openSession(QIODevice *socket, qintptr d, const QString &label)
{
    // The number of a closed connection is handed out again: nothing of the
    // earlier connection may reach the new one.
    deleteSocket(d);
    canals.forget(d);
    CanalSession &fresh = open[d];
    fresh.socket = socket;
    fresh.label = label;
    connect(socket, &QIODevice::readyRead, this, &CanalServer::socketReadyRead);
    applyFrameLimit(d);
    return fresh;
}

CanalSession *CanalServer::session(qintptr d)
{
    const auto it = open.find(d);
    return it == open.end() ? nullptr : &it->second;
}

const CanalSession *CanalServer::session(qintptr d) const
{
    const auto it = open.find(d);
    return it == open.end() ? nullptr : &it->second;
}

CanalSession *CanalServer::current(qintptr d, const QIODevice *socket)
{
    CanalSession *found = session(d);
    return found && socket && found->socket == socket ? found : nullptr;
}

qintptr CanalServer::descriptorOf(const QObject *socket) const
{
    for (const auto &entry : open) {
        if (socket && entry.second.socket == socket)
            return entry.first;
    }
    return -1;
}

void CanalServer::socketReadyRead()
{
    const qintptr d = descriptorOf(sender());
    if (CanalSession *found = session(d)) {
        found->rxSeen = true;
        readFrames(d);
    }
}

void CanalServer::socketDisconnected()
{
    peerGone(sender());
}

void CanalServer::peerGone(QObject *socket)
{
    const qintptr d = descriptorOf(socket);
    const CanalSession *gone = session(d);
    if (!gone)
        return;
    if (reportCutFrames &&
        (gone->pendingLength >= 0 || (gone->socket && gone->socket->bytesAvailable() > 0)))
        logCorrupt(*gone);
    deleteSocket(d);
}

// An owner's handler may remove the connection (a restore restarts the
// server), and a login step may hold it back, so every turn first checks that
// it is still the same connection and free to go on.
void CanalServer::readFrames(qintptr d)
{
    const CanalSession *start = session(d);
    if (!start || !start->socket)
        return;
    const QPointer<QIODevice> socket = start->socket;
    CanalSession *reading = nullptr;
    while ((reading = current(d, socket)) && !reading->held && socket->bytesAvailable() > 0) {
        CanalFrame frame;
        const CanalFrame::ReadStatus status =
            CanalFrame::read(*socket, reading->pendingLength, frameLimit(*reading), frame);
        if (status == CanalFrame::ReadStatus::Corrupt) {
            logCorrupt(*reading);
            deleteSocket(d);
            return;
        }
        if (status == CanalFrame::ReadStatus::Incomplete)
            return;
        deliver(d, frame);
    }
}

void CanalServer::deliver(qintptr d, const CanalFrame &frame)
{
    if (frame.canal != quint8(Canal::Control)) {
        deliverCanal(d, frame);
        return;
    }
    ControlMessage message(frame.payload);
    if (!message.isValid())
        return;
    if (message.command() == ControlCommand::CanalList)
        canals.subscribe(d, message.canals(), [this, d] { return open.count(d) != 0; });
    else
        controlMessage(d, message);
}

void CanalServer::deliverCanal(qintptr d, const CanalFrame &frame)
{
    const QPointer<ServerLink> link = canals.link(frame.canal);
    if (link)
        emit link->readyRead(d, frame.payload);
}

void CanalServer::controlMessage(qintptr, ControlMessage &) {}

void CanalServer::applyFrameLimit(qintptr d)
{
    const CanalSession *found = session(d);
    if (!found || !found->socket)
        return;
    const qint64 size = qint64(frameLimit(*found)) + CanalFrame::headerSize;
    onSocket(found->socket.data(), false, [size](auto &socket) {
        socket.setReadBufferSize(size);
        return true;
    });
}

void CanalServer::holdFor(qintptr d, qint64 ms, const std::function<void()> &then)
{
    CanalSession *held = session(d);
    if (!held || !held->socket)
        return;
    held->held = true;
    const QPointer<QIODevice> socket = held->socket;
    clock.singleShot(
        int(ms), socket.data(),
        [this, d, socket, then] {
            CanalSession *waiting = current(d, socket);
            if (!waiting)
                return;
            waiting->held = false;
            then();
            if (current(d, socket))
                readFrames(d);
        },
        Qt::PreciseTimer);
}

void CanalServer::runLater(qintptr d, qint64 ms, const std::function<void()> &then)
{
    const CanalSession *found = session(d);
    if (!found || !found->socket)
        return;
    const QPointer<QIODevice> socket = found->socket;
    clock.singleShot(
        int(ms), socket.data(),
        [this, d, socket, then] {
            if (current(d, socket))
                then();
        },
        Qt::PreciseTimer);
}

void CanalServer::flush(qintptr d)
{
    if (const CanalSession *found = session(d))
        writeAtOnce(found->socket);
}

void CanalServer::deleteSocket(qintptr d)
{
    const auto it = open.find(d);
    if (it == open.end())
        return;
    log(QStringLiteral("Отключение:          %1.").arg(it->second.label));
    const QPointer<QIODevice> socket = it->second.socket;
    open.erase(it);
    if (socket) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    canals.drop(d);
}

void CanalServer::reg(ServerLink *obj, uchar canal)
{
    // Decided by the calling thread: a blocking call into the own thread
    // would never return.
    if (QThread::currentThread() == thread())
        slotReg(obj, canal);
    else
        emit signalReg(obj, canal);
}

void CanalServer::slotReg(ServerLink *obj, uchar canal)
{
    if (!canals.add(obj, canal, quint8(Canal::Control)))
        return;
    const Qt::ConnectionType type =
        obj->thread() == thread() ? Qt::AutoConnection : Qt::BlockingQueuedConnection;
    connect(obj, &ServerLink::sendData, this, &CanalServer::sendData,
            Qt::ConnectionType(type | Qt::UniqueConnection));
    for (const qintptr d : descriptors()) {
        const CanalSession *found = session(d);
        if (!found || !isConnected(found->socket))
            continue;
        sendCanalList(d);
        canals.announce(d, canal);
    }
}

void CanalServer::sendData(qintptr d, const QByteArray &data)
{
    const uchar canal = canals.canalOf(sender());
    if (canal != quint8(Canal::Control))
        sendPayload(canal, d, data);
}

void CanalServer::sendPayload(uchar canal, qintptr d, const QByteArray &data)
{
    sendFrame(canal, d, data);
}

void CanalServer::sendFrame(uchar canal, qintptr d, const QByteArray &payload)
{
    CanalSession *target = session(d);
    if (!target || !isConnected(target->socket))
        return;
    const QByteArray frame = CanalFrame::encode(canal, payload);
    if (target->socket->bytesToWrite() + frame.size() > sendBacklogLimit) {
        dropForBacklog(d, target->socket);
        return;
    }
    target->socket->write(frame);
    target->txSent = true;
}

// A client that does not read must not make the server hold its data without
// end. The owner may be in the middle of a round over its clients, so the
// connection is cut at once and its removal announced from the event loop.
void CanalServer::dropForBacklog(qintptr d, QIODevice *socket)
{
    socket->disconnect(this);
    onSocket(socket, false, [](auto &cut) {
        cut.abort();
        return true;
    });
    const QPointer<QIODevice> guard(socket);
    QMetaObject::invokeMethod(
        this,
        [this, d, guard] {
            const CanalSession *dropped = current(d, guard);
            if (!dropped)
                return;
            log(QStringLiteral("Переполнена очередь передачи: %1.").arg(dropped->label));
            deleteSocket(d);
        },
        Qt::QueuedConnection);
}

void CanalServer::sendCanalList(qintptr d)
{
    sendFrame(quint8(Canal::Control), d, canalListMessage());
}

QByteArray CanalServer::canalListMessage() const
{
    return ControlMessage::canalList(canals.live());
}

void CanalServer::logCorrupt(const CanalSession &corrupt)
{
    log(QStringLiteral("Данные повреждены: <%1>.").arg(corrupt.label));
}
