#include "panel/link/ModbusRtuC2000EthernetMaster.h"

#include "core/Clock.h"
#include "core/ClockTimer.h"
#include "panel/link/ModbusRequests.h"

#include <QModbusReply>
#include <QNetworkDatagram>
#include <QSignalBlocker>
#include <QUdpSocket>

#include <utility>

namespace {

constexpr char headerMark = 0x10;
// The longest datagram that can pass the header test, plus one: anything
// longer is cut to a length that fails it.
constexpr qint64 maxDatagramSize = ModbusRtuC2000EthernetMaster::headerSize + 256;

// The converter's header: the mark, the frame length, two sequence bytes
// that the system does not use, and a byte whose low four bits are 0.
bool isConverterDatagram(const QByteArray &datagram)
{
    const int headerSize = ModbusRtuC2000EthernetMaster::headerSize;
    return datagram.size() > headerSize && datagram.at(0) == headerMark &&
           quint8(datagram.at(1)) + headerSize == datagram.size() &&
           (quint8(datagram.at(4)) & 0x0F) == 0;
}

} // namespace

ModbusRtuC2000EthernetMaster::ModbusRtuC2000EthernetMaster(Clock &clock, QObject *parent)
    : QModbusClient(parent), timer(clock.createTimer(this)), socket(new QUdpSocket(this))
{
    timer->setSingleShot(true);
    connect(timer, &ClockTimer::timeout, this, &ModbusRtuC2000EthernetMaster::queueStep);
    connect(socket, &QUdpSocket::readyRead, this, &ModbusRtuC2000EthernetMaster::onReadyRead);
    connect(socket, &QAbstractSocket::errorOccurred, this,
            &ModbusRtuC2000EthernetMaster::onSocketError);
    connect(socket, &QIODevice::bytesWritten, this, &ModbusRtuC2000EthernetMaster::onBytesWritten);
    connect(socket, &QIODevice::aboutToClose, timer, &ClockTimer::stop);
}

QModbusReply *ModbusRtuC2000EthernetMaster::sendReadRequest(const QModbusDataUnit &read,
                                                            int serverAddress)
{
    return enqueue(ModbusRequests::readRequest(read), read, serverAddress);
}

QModbusReply *ModbusRtuC2000EthernetMaster::sendWriteRequest(const QModbusDataUnit &write,
                                                             int serverAddress)
{
    return enqueue(ModbusRequests::writeRequest(write), write, serverAddress);
}

bool ModbusRtuC2000EthernetMaster::open()
{
    if (state() == ConnectedState)
        return true;
    masterState = Idle;
    const auto port = quint16(connectionParameter(NetworkPortParameter).toUInt());
    if (!socket->bind(port)) {
        setError(socket->errorString(), ConnectionError);
        return false;
    }
    socket->connectToHost(connectionParameter(NetworkAddressParameter).toString(), port,
                          QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    setState(ConnectedState);
    return true;
}

void ModbusRtuC2000EthernetMaster::close()
{
    if (state() == UnconnectedState)
        return;
    setState(ClosingState);
    if (socket->isOpen())
        socket->close();
    // Taken off the queue first: a reply's handler may close again or queue
    // a new request while the others are still being aborted.
    QQueue<QueueElement> pending;
    pending.swap(queue);
    pending.enqueue(std::exchange(current, QueueElement()));
    for (const QueueElement &element : qAsConst(pending)) {
        if (element.reply && !element.reply->isFinished()) {
            element.reply->setError(ReplyAbortedError,
                                    tr("Reply aborted due to connection closure."));
        }
    }
    setState(UnconnectedState);
}

QModbusReply *ModbusRtuC2000EthernetMaster::enqueue(const QModbusRequest &request,
                                                    const QModbusDataUnit &unit, int serverAddress)
{
    if (!socket->isOpen() || state() != ConnectedState) {
        setError(tr("Device not connected."), ConnectionError);
        return nullptr;
    }
    if (!request.isValid()) {
        setError(tr("Invalid Modbus request."), ProtocolError);
        return nullptr;
    }
    auto *reply = new QModbusReply(QModbusReply::Common, serverAddress, this);
    QueueElement element;
    element.reply = reply;
    element.request = request;
    element.unit = unit;
    element.attemptsLeft = numberOfRetries() + 1;
    element.adu = ModbusRtuFrame::frame(quint8(serverAddress), request);
    queue.enqueue(element);
    if (masterState == Idle) {
        masterState = Schedule;
        queueStep();
    }
    return reply;
}

void ModbusRtuC2000EthernetMaster::queueStep()
{
    switch (masterState) {
    case Schedule:
        scheduleNext();
        break;
    case Send:
        sendTimedOut();
        break;
    case Receive:
        receiveTimedOut();
        break;
    case Idle:
        break;
    }
}

void ModbusRtuC2000EthernetMaster::scheduleNext()
{
    current = QueueElement();
    while (!queue.isEmpty()) {
        current = queue.dequeue();
        if (current.reply) {
            masterState = Send;
            writeCurrent();
            return;
        }
    }
    current = QueueElement();
    masterState = Idle;
}

// The datagram could not be written before the time-out.
void ModbusRtuC2000EthernetMaster::sendTimedOut()
{
    if (current.reply && current.attemptsLeft > 0) {
        writeCurrent();
        return;
    }
    failCurrent(tr("Request timeout."));
}

// No full response came before the time-out; a short one is the answer.
void ModbusRtuC2000EthernetMaster::receiveTimedOut()
{
    if (current.reply && current.shortAnswer.isValid()) {
        serveCurrent(current.shortAnswer);
        return;
    }
    if (current.reply && current.attemptsLeft > 0) {
        masterState = Send;
        writeCurrent();
        return;
    }
    failCurrent(tr("Response timeout."));
}

void ModbusRtuC2000EthernetMaster::failCurrent(const QString &text)
{
    // The reply's handler may queue the next request, or close the device,
    // before this returns: the served element is gone from `current` by then.
    const QPointer<QModbusReply> reply = std::exchange(current, QueueElement()).reply;
    masterState = Schedule;
    if (reply)
        reply->setError(TimeoutError, text);
    queueStep();
}

void ModbusRtuC2000EthernetMaster::writeCurrent()
{
    dropPendingDatagrams();
    --current.attemptsLeft;
    current.bytesWritten = 0;
    ++sequenceNumber;
    QByteArray datagram;
    datagram.reserve(headerSize + current.adu.size());
    datagram.append(headerMark)
        .append(char(quint8(current.adu.size())))
        .append(char(sequenceNumber >> 8))
        .append(char(sequenceNumber & 0xFF))
        .append(headerMark)
        .append(current.adu);
    // The write's own result moves the state on: a datagram socket reports
    // written bytes inside the write, but not in every case.
    if (socket->write(datagram) == datagram.size())
        enterReceive();
    timer->start(timeout());
}

void ModbusRtuC2000EthernetMaster::enterReceive()
{
    if (masterState != Send || !current.reply)
        return;
    masterState = Receive;
    timer->stop();
}

void ModbusRtuC2000EthernetMaster::onBytesWritten(qint64 bytes)
{
    current.bytesWritten += bytes - headerSize;
    if (current.bytesWritten == current.adu.size())
        enterReceive();
}

// Datagram by datagram: two responses pending together would not pass the
// length test as one. At least one read on every wake-up, even when nothing
// seems pending: Qt signals readyRead again only after a read, and a
// datagram that the converter's host refused (a converter still starting or
// rebooting) wakes the socket with nothing to read. Without that read the
// socket would stay silent for good, the converter's replies piling up
// unread.
void ModbusRtuC2000EthernetMaster::onReadyRead()
{
    do {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        const QNetworkDatagram datagram = receiveDatagram();
        if (datagram.isValid())
            handleDatagram(datagram.data());
    } while (socket->hasPendingDatagrams());
}

// A refusal comes back as a failed read, or as a read with nothing to read
// once the look for pending datagrams has taken it. Either is the kernel's
// word on a datagram nobody took, not a fault of the socket, so it is not
// reported: the request times out and is sent again like any unanswered
// one, and the converter's answer to a later attempt is read as usual.
QNetworkDatagram ModbusRtuC2000EthernetMaster::receiveDatagram()
{
    const QSignalBlocker quiet(socket);
    return socket->receiveDatagram(maxDatagramSize);
}

// Whatever waits on the socket before a request leaves answers an earlier
// one (a duplicate, or an answer after its time-out): with no transaction id
// in the frame it would pass for the answer to this request.
void ModbusRtuC2000EthernetMaster::dropPendingDatagrams()
{
    int dropped = 0;
    while (socket->state() == QAbstractSocket::ConnectedState && socket->hasPendingDatagrams()) {
        if (receiveDatagram().isValid())
            ++dropped;
    }
    if (dropped > 0)
        qWarning("[ModbusRtuC2000EthernetMaster] %d датаграмм(ы) от прежних запросов отброшено",
                 dropped);
}

void ModbusRtuC2000EthernetMaster::onSocketError()
{
    // Replies still queued would otherwise be served by the next connection.
    if (socket->state() == QAbstractSocket::UnconnectedState && state() == ConnectedState)
        close();
    setError(tr("UDP socket error (%1).").arg(socket->errorString()), ConnectionError);
}

std::optional<ModbusRtuFrame::Response>
ModbusRtuC2000EthernetMaster::decodeDatagram(const QByteArray &datagram)
{
    if (!isConverterDatagram(datagram))
        return std::nullopt;
    return ModbusRtuFrame::decodeResponse(datagram.mid(headerSize));
}

// A full answer, an exception or a matching echo is taken at once. A read
// answered short is kept while the time-out runs: a late answer to an
// earlier, smaller read looks the same, and the real answer may follow.
// Anything else answers another request and is dropped.
void ModbusRtuC2000EthernetMaster::handleDatagram(const QByteArray &datagram)
{
    const std::optional<ModbusRtuFrame::Response> response = decodeDatagram(datagram);
    if (!response)
        return;
    const QModbusResponse &pdu = response->pdu;
    if (masterState == Receive && matchesCurrent(*response)) {
        if (pdu.isException() || ModbusRequests::answersFully(current.request, pdu)) {
            serveCurrent(pdu);
            return;
        }
        if (mayAnswerShort(pdu)) {
            if (!current.shortAnswer.isValid())
                current.shortAnswer = pdu;
            return;
        }
    }
    qWarning("[ModbusRtuC2000EthernetMaster] ответ не на текущий запрос отброшен (устройство "
             "%u, функция %u, %d байт данных)",
             unsigned(response->serverAddress), unsigned(pdu.functionCode()), int(pdu.dataSize()));
}

bool ModbusRtuC2000EthernetMaster::matchesCurrent(const ModbusRtuFrame::Response &response) const
{
    return current.reply && response.serverAddress == current.reply->serverAddress() &&
           response.pdu.functionCode() == current.request.functionCode();
}

// Fewer bytes than a full answer to the read in flight: the panel's own short
// answer, or one to another read.
bool ModbusRtuC2000EthernetMaster::mayAnswerShort(const QModbusResponse &response) const
{
    const int full = ModbusRequests::readByteCount(current.request);
    return full > 0 && response.dataSize() > 0 && quint8(response.data().at(0)) < full;
}

// By value: the response may be the one kept in the element served.
void ModbusRtuC2000EthernetMaster::serveCurrent(QModbusResponse response)
{
    timer->stop();
    const QueueElement served = std::exchange(current, QueueElement());
    masterState = Schedule;
    deliver(served.reply, response, served.unit);
    queueStep();
}

void ModbusRtuC2000EthernetMaster::deliver(QModbusReply *reply, const QModbusResponse &response,
                                           QModbusDataUnit unit)
{
    reply->setRawResult(response);
    if (response.isException()) {
        reply->setError(ProtocolError, tr("Modbus Exception Response."));
        return;
    }
    if (!processResponse(response, &unit)) {
        reply->setError(UnknownError, tr("An invalid response has been received."));
        return;
    }
    reply->setResult(unit);
    reply->setFinished(true);
}
