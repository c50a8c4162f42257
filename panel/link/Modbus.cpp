#include "panel/link/Modbus.h"

#include "core/AppGlobals.h"
#include "core/Clock.h"
#include "core/Paths.h"
#include "core/SettingsSync.h"
#include "panel/link/C2000PP.h"
#include "panel/link/ModbusRequests.h"
#include "panel/link/ModbusRtuC2000EthernetMaster.h"

#include <QDataStream>
#include <QModbusReply>
#include <QModbusRtuSerialMaster>
#include <QModbusTcpClient>
#include <QSerialPort>
#include <QSerialPortInfo>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <type_traits>
#include <utility>

namespace {

constexpr quint16 rs485AdapterVendor = 0x04E2;

// Adapters of this vendor leave RS-485 mode off until asked. Nothing here may
// wait on the device, and a port that refuses is used as it is.
void prepareRs485(const QString &portName)
{
    const QSerialPortInfo info(portName);
    if (!info.hasVendorIdentifier() || info.vendorIdentifier() != rs485AdapterVendor)
        return;
    const int fd = ::open(info.systemLocation().toLocal8Bit().constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED;
    ::ioctl(fd, TIOCSRS485, &rs485);
    ::close(fd);
}

// Qt's own clients keep the function code of an exception response sign
// extended (0xFFFFFF83), outside the range of its enum, and every inline
// accessor of the response then loads an invalid enum value. Qt's stream form
// writes the code as the byte it is, so a round trip through it repairs it.
QModbusResponse withByteFunctionCode(const QModbusResponse &response)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << response;
    if (bytes.isEmpty())
        return response;
    return QModbusResponse(QModbusPdu::FunctionCode(quint8(bytes.at(0))), bytes.mid(1));
}

template <typename T> QVariant settingValue(const T &value)
{
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, QString>)
        return QVariant(value);
    else
        return QVariant(uint(value));
}

} // namespace

Modbus::Modbus(Clock &clock, QObject *parent)
    : QObject(parent), settings(baseDir() + QLatin1String(Paths::portIni), QSettings::IniFormat),
      clock(clock)
{
}

Modbus::~Modbus()
{
    dropClient();
}

// Only a changed key is written, so unchanged settings leave the file alone.
template <typename T> void Modbus::store(T &field, const T &value, const char *key)
{
    if (field == value)
        return;
    field = value;
    settings.setValue(QLatin1String(key), settingValue(value));
}

void Modbus::loadSettings()
{
    if (on) {
        if (device)
            device->disconnectDevice();
        on = false;
    }
    // A restore may have replaced the file behind this object.
    SettingsSync::sync(settings);
    const bool storedOn = settings.value(QStringLiteral("Port/On"), on).toBool();
    type = quint8(settings.value(QStringLiteral("Port/Type"), type).toUInt());
    portName = settings.value(QStringLiteral("Port/Name"), portName).toString();
    baudRate = settings.value(QStringLiteral("Port/BaudRate"), baudRate).toUInt();
    parity = quint8(settings.value(QStringLiteral("Port/Parity"), parity).toUInt());
    stopBits = quint8(settings.value(QStringLiteral("Port/StopBits"), stopBits).toUInt());
    host = settings.value(QStringLiteral("Port/Host"), host).toString();
    port = quint16(settings.value(QStringLiteral("Port/IPort"), port).toUInt());
    addressPP = quint8(settings.value(QStringLiteral("Port/AddressPP"), addressPP).toUInt());
    switch (type) {
    case Serial:
        setSerial(portName, baudRate, parity, stopBits);
        break;
    case C2000Ethernet:
        setC2000Ethernet(host, port);
        break;
    case Tcp:
        setTcp(host, port);
        break;
    default:
        // The client of another kind must not come back with the switch.
        dropClient();
        break;
    }
    on = storedOn;
    if (on && device) {
        warnBroadcastAddress();
        connectClient();
    }
}

void Modbus::setSerial(const QString &portName, unsigned baudRate, quint8 parity, quint8 stopBits)
{
    store(type, quint8(Serial), "Port/Type");
    store(this->portName, portName, "Port/Name");
    store(this->baudRate, quint32(baudRate), "Port/BaudRate");
    store(this->parity, parity, "Port/Parity");
    store(this->stopBits, stopBits, "Port/StopBits");
    SettingsSync::sync(settings);
    auto *client = new QModbusRtuSerialMaster(this);
    client->setConnectionParameter(QModbusDevice::SerialPortNameParameter, portName);
    client->setConnectionParameter(QModbusDevice::SerialBaudRateParameter, baudRate);
    client->setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
    client->setConnectionParameter(QModbusDevice::SerialParityParameter, parity);
    client->setConnectionParameter(QModbusDevice::SerialStopBitsParameter, stopBits);
    client->setTimeout(responseTimeout);
    client->setInterFrameDelay(slowInterFrameDelay);
    replaceClient(client);
}

void Modbus::setC2000Ethernet(const QString &host, quint16 port)
{
    store(type, quint8(C2000Ethernet), "Port/Type");
    store(this->host, host, "Port/Host");
    store(this->port, port, "Port/IPort");
    SettingsSync::sync(settings);
    auto *client = new ModbusRtuC2000EthernetMaster(clock, this);
    client->setTimeout(responseTimeout);
    client->setConnectionParameter(QModbusDevice::NetworkAddressParameter, host);
    client->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    replaceClient(client);
}

void Modbus::setTcp(const QString &host, quint16 port)
{
    store(type, quint8(Tcp), "Port/Type");
    store(this->host, host, "Port/Host");
    store(this->port, port, "Port/IPort");
    SettingsSync::sync(settings);
    auto *client = new QModbusTcpClient(this);
    client->setConnectionParameter(QModbusDevice::NetworkAddressParameter, host);
    client->setConnectionParameter(QModbusDevice::NetworkPortParameter, port);
    replaceClient(client);
}

void Modbus::setAddressPP(quint8 address)
{
    store(addressPP, address, "Port/AddressPP");
    SettingsSync::sync(settings);
}

void Modbus::setOn(bool on)
{
    store(this->on, on, "Port/On");
    SettingsSync::sync(settings);
    if (!device)
        return;
    if (on) {
        warnBroadcastAddress();
        connectClient();
    } else {
        connectWhenClosed = false;
        device->disconnectDevice();
    }
}

void Modbus::attachC2000PP(QObject *object)
{
    auto *c2000pp = qobject_cast<C2000PP *>(object);
    if (!c2000pp || attached.contains(c2000pp))
        return;
    attached.append(c2000pp);
    connect(c2000pp, &C2000PP::sendReadRequest, this, &Modbus::sendReadRequest);
    connect(c2000pp, &C2000PP::sendWriteRequest, this, &Modbus::sendWriteRequest);
    connect(c2000pp, &C2000PP::versionChanged, this, &Modbus::versionChanged);
    connect(this, &Modbus::extErrorOccurred, c2000pp, &C2000PP::extErrorOccurred);
    if (device) {
        connect(device, &QModbusDevice::stateChanged, c2000pp, &C2000PP::stateChanged,
                Qt::UniqueConnection);
    }
}

void Modbus::restart()
{
    restartPending = false;
    if (on)
        connectClient();
}

void Modbus::reconnect()
{
    if (!on)
        return;
    setOn(false);
    setOn(true);
}

void Modbus::sendReadRequest(const QModbusDataUnit &modbusDataUnit)
{
    sendRequest(modbusDataUnit, false);
}

void Modbus::sendWriteRequest(const QModbusDataUnit &modbusDataUnit)
{
    sendRequest(modbusDataUnit, true);
}

void Modbus::versionChanged(ushort ver)
{
    auto *serial = qobject_cast<QModbusRtuSerialMaster *>(device);
    if (!serial)
        return;
    // -1 lets the client take the shortest delay for its baud rate.
    serial->setInterFrameDelay(ver == 0 || ver == 200 ? slowInterFrameDelay : -1);
}

void Modbus::replaceClient(QModbusClient *client)
{
    dropClient();
    device = client;
    connect(device, &QModbusDevice::errorOccurred, this, &Modbus::deviceError);
    connect(device, &QModbusDevice::stateChanged, this, &Modbus::deviceStateChanged);
    for (const QPointer<C2000PP> &c2000pp : qAsConst(attached)) {
        if (c2000pp) {
            connect(device, &QModbusDevice::stateChanged, c2000pp, &C2000PP::stateChanged,
                    Qt::UniqueConnection);
        }
    }
}

// Disconnected first, so that the panel protocol sees the link leave the
// connected state before the client is gone.
void Modbus::dropClient()
{
    connectWhenClosed = false;
    QModbusClient *old = std::exchange(device, nullptr);
    if (!old)
        return;
    old->disconnect(this);
    old->disconnectDevice();
    delete old;
}

void Modbus::connectClient()
{
    switch (device->state()) {
    case QModbusDevice::UnconnectedState:
        if (type == Serial)
            prepareRs485(portName);
        device->connectDevice();
        break;
    case QModbusDevice::ClosingState:
        // A TCP client still flushing its socket after a disconnect.
        connectWhenClosed = true;
        break;
    default:
        break;
    }
}

void Modbus::warnBroadcastAddress() const
{
    if (type == Serial && addressPP == 0) {
        qCritical("[Modbus::warnBroadcastAddress] адрес 0 на последовательной линии — "
                  "широковещательный, интерфейс пульта на него не отвечает; задайте адрес "
                  "интерфейса пульта (от 1 до 247)");
    }
}

void Modbus::deviceError(QModbusDevice::Error error)
{
    if (error != lastError) {
        lastError = error;
        lastErrorText = device->errorString();
        emit extErrorOccurred(error, lastErrorText);
    }
    if (restartPending)
        return;
    restartPending = true;
    device->disconnectDevice();
    clock.singleShot(restartDelay, this, [this] { restart(); });
}

void Modbus::deviceStateChanged(QModbusDevice::State state)
{
    if (state == QModbusDevice::ConnectedState) {
        lastError = QModbusDevice::NoError;
        lastErrorText.clear();
    } else if (state == QModbusDevice::UnconnectedState && connectWhenClosed) {
        connectWhenClosed = false;
        // Not from inside the client's own state change.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (on && device)
                    connectClient();
            },
            Qt::QueuedConnection);
    }
}

void Modbus::sendRequest(const QModbusDataUnit &unit, bool write)
{
    const QPointer<C2000PP> target = qobject_cast<C2000PP *>(sender());
    if (!target || !device)
        return;
    QModbusReply *reply = clientRequest(unit, write);
    if (!reply)
        return;
    reply->setProperty("startAddress", unit.startAddress());
    if (reply->isFinished()) {
        // Answered later like any other reply, or the panel protocol, which
        // waits for exactly one reply, would send nothing more.
        const QPointer<QModbusReply> guard = reply;
        QMetaObject::invokeMethod(
            this,
            [this, guard, unit, write, target] {
                if (guard)
                    deliver(guard, unit, write, target);
            },
            Qt::QueuedConnection);
        return;
    }
    connect(reply, &QModbusReply::finished, this,
            [this, reply, unit, write, target] { deliver(reply, unit, write, target); });
}

QModbusReply *Modbus::clientRequest(const QModbusDataUnit &unit, bool write)
{
    if (auto *udp = qobject_cast<ModbusRtuC2000EthernetMaster *>(device))
        return write ? udp->sendWriteRequest(unit, addressPP)
                     : udp->sendReadRequest(unit, addressPP);
    return write ? device->sendWriteRequest(unit, addressPP)
                 : device->sendReadRequest(unit, addressPP);
}

// Hands the finished reply to the C2000PP, the reply being the sender as the
// panel protocol expects, exactly once. A reply that "succeeded" without
// answering the request (a serial broadcast to unit 0 returns no data; a late
// answer carries other values) reaches it as a failure. A read answered with
// fewer values than asked, even none, reaches it with exactly those values:
// the panel protocol decides what the missing ones mean.
void Modbus::deliver(QModbusReply *reply, const QModbusDataUnit &unit, bool write,
                     const QPointer<C2000PP> &target)
{
    reply->disconnect(this);
    if (!target) {
        reply->deleteLater();
        return;
    }
    const auto slot = write ? &C2000PP::readyWrite : &C2000PP::readyRead;
    const QMetaObject::Connection handover =
        connect(reply, &QModbusReply::finished, target.data(), slot);
    reply->setRawResult(withByteFunctionCode(reply->rawResult()));
    const QModbusRequest request =
        write ? ModbusRequests::writeRequest(unit) : ModbusRequests::readRequest(unit);
    const QModbusResponse answer = reply->rawResult();
    const bool answered = ModbusRequests::answers(request, answer);
    const QModbusDevice::Error error = reply->error();
    if (error == QModbusDevice::NoError && !answered) {
        reply->setError(QModbusDevice::UnknownError,
                        tr("The response does not match the request."));
    } else if (!write && answered &&
               (error == QModbusDevice::NoError || error == QModbusDevice::UnknownError)) {
        reply->setResult(QModbusDataUnit(unit.registerType(), unit.startAddress(),
                                         ModbusRequests::readValues(request, answer)));
        reply->setError(QModbusDevice::NoError, QString());
    } else {
        reply->setFinished(true);
    }
    disconnect(handover);
}
