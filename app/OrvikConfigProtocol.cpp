#include "app/OrvikConfig.h"

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/StopRequest.h"
#include "service/settings/SettingsStreamReader.h"

#include <QSerialPortInfo>

namespace {

constexpr int streamVersion = QDataStream::Qt_5_13;

using Command = OrvikConfig::ConfigCommand;

template <typename... Fields> QByteArray message(Command code, const Fields &...fields)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    out << qint8(code);
    ((out << fields), ...);
    return bytes;
}

// A reply that has the form of a broadcast.
void writeMessage(QDataStream &out, const QByteArray &message)
{
    out.writeRawData(message.constData(), message.size());
}

// Every field was there and nothing is left over: a request of another
// shape is not one the tool sends, whatever Qt would make of it.
bool complete(const QDataStream &in)
{
    return in.status() == QDataStream::Ok && in.atEnd();
}

} // namespace

void OrvikConfig::processCommand(bool local, qintptr socketDescriptor, const QByteArray &data)
{
    QDataStream in(data);
    in.setVersion(streamVersion);
    quint8 code = 0;
    in >> code;
    QByteArray reply;
    QDataStream out(&reply, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    if (in.status() != QDataStream::Ok || !dispatch(local, socketDescriptor, code, in, out)) {
        qCritical("[OrvikConfig::processCommand] Запрос %u клиента %lld отброшен: неверный "
                  "формат (%d байт)",
                  code, qlonglong(socketDescriptor), data.size());
        return;
    }
    if (!reply.isEmpty())
        emit link(local).sendData(socketDescriptor, reply);
}

bool OrvikConfig::dispatch(bool local, qintptr socketDescriptor, quint8 code, QDataStream &in,
                           QDataStream &out)
{
    switch (Command(code)) {
    case Command::Quit:
        return quit(local, in);
    case Command::SetServer:
        return setServer(in);
    case Command::GetPort:
        if (!complete(in))
            return false;
        writeMessage(out, portSettingsMessage());
        return true;
    case Command::SetPort:
        return setPort(in);
    case Command::SetPanelConfig:
        return setPanelConfig(local, socketDescriptor, in);
    case Command::SetDescriptions:
        return setDescriptions(in);
    case Command::ReadPanelConfig:
        return readPanelConfig(in);
    case Command::Version:
        return version(in, out);
    case Command::SetAdcConfig:
        return setAdcConfig(in);
    case Command::GetAdcConfig:
        if (!complete(in))
            return false;
        writeMessage(out, adcConfigMessage());
        return true;
    case Command::Restore:
        return restore(in);
    case Command::Backup:
        if (!complete(in))
            return false;
        out << qint8(Command::Backup) << backup();
        return true;
    default:
        // Server-to-client codes and codes without a handler are ignored.
        return true;
    }
}

// The local socket is the only canal where a quit may come from.
bool OrvikConfig::quit(bool local, QDataStream &in)
{
    if (!local)
        return true;
    qint8 a = 0;
    in >> a;
    if (in.status() != QDataStream::Ok)
        return false;
    if (a != 0)
        return true;
    qint8 b = 0;
    in >> b;
    if (!complete(in))
        return false;
    if (b == 1)
        StopRequest::request(0);
    return true;
}

// Port 0 would make the server listen on a port nobody knows and announce
// it by discovery, locking every remote client out.
bool OrvikConfig::setServer(QDataStream &in)
{
    QString pwd1;
    QString pwd2;
    quint16 port = 0;
    in >> pwd1 >> pwd2 >> port;
    if (!complete(in) || port == 0)
        return false;
    serverSettings.store(pwd1, pwd2, port);
    emit addLogin(QString::fromLatin1(loginName), serverSettings.passPhrase1(),
                  serverSettings.passPhrase2());
    discoveryInfo.insert("Port", QVariant(int(port)));
    broadcastListener.setInfo(discoveryInfo);
    // A new port restarts the TCP server, which must not happen inside the
    // delivery of this very request.
    QMetaObject::invokeMethod(
        this, [this, port] { emit setAddress(QHostAddress::Any, port); }, Qt::QueuedConnection);
    return true;
}

bool OrvikConfig::setPort(QDataStream &in)
{
    bool on = false;
    in >> on;
    if (in.status() != QDataStream::Ok)
        return false;
    // Off reads nothing more: a tool that sends its whole form with it must
    // still be able to switch the link off.
    if (!on) {
        modbus.setOn(false);
        return true;
    }
    qint8 type = 0;
    QString name;
    qint32 baud = 0;
    qint8 parity = 0;
    qint8 stopBits = 0;
    quint16 port = 0;
    qint8 address = 0;
    in >> type >> name;
    if (type == Modbus::Serial)
        in >> baud >> parity >> stopBits >> address;
    else
        in >> port >> address;
    if (!complete(in))
        return false;
    if (type == Modbus::Serial) {
        modbus.setSerial(name, quint32(baud), quint8(parity), quint8(stopBits));
        modbus.setAddressPP(quint8(address));
        modbus.setOn(true);
    } else {
        modbus.setAddressPP(quint8(address));
        if (type == Modbus::C2000Ethernet)
            modbus.setC2000Ethernet(name, port);
        else if (type == Modbus::Tcp)
            modbus.setTcp(name, port);
        if (type == Modbus::C2000Ethernet || type == Modbus::Tcp)
            modbus.setOn(true);
    }
    sendToAll(portSettingsMessage());
    return true;
}

// The answer goes out before the new configuration is pushed, so the tool
// has it first. An incomplete image is refused and also counts as a
// malformed request.
bool OrvikConfig::setPanelConfig(bool local, qintptr socketDescriptor, QDataStream &in)
{
    ConfigC2000PP config;
    in >> config;
    if (config.image.isEmpty() || !in.atEnd()) {
        emit link(local).sendData(socketDescriptor,
                                  message(Command::SetPanelConfig, false, config.errorText));
        return false;
    }
    if (!config.save(baseDir() + Paths::configPP)) {
        emit link(local).sendData(socketDescriptor,
                                  message(Command::SetPanelConfig, false, config.errorText));
        return true;
    }
    const bool wasOn = modbus.on;
    if (wasOn)
        modbus.setOn(false);
    config.loadDescriptions(baseDir() + Paths::descriptions);
    c2000pp.config = config;
    c2000pp.applyConfiguration();
    emit link(local).sendData(socketDescriptor, message(Command::SetPanelConfig, true));
    emit signalNewConfigC2000PP();
    if (wasOn)
        modbus.setOn(true);
    return true;
}

// A failed write of the descriptions is not reported: the names in memory
// serve all the same.
bool OrvikConfig::setDescriptions(QDataStream &in)
{
    QList<QString> zones;
    QList<QString> relays;
    QList<QString> parts;
    QList<QString> users;
    SettingsStreamReader reader(in);
    if (!reader.read(zones) || !reader.read(relays) || !reader.read(parts) || !reader.read(users) ||
        !in.atEnd())
        return false;
    c2000pp.config.setDescriptions(
        QVector<QString>::fromList(zones), QVector<QString>::fromList(relays),
        QVector<QString>::fromList(parts), QVector<QString>::fromList(users));
    c2000pp.config.saveDescriptions(baseDir() + Paths::descriptions);
    emit signalNewDescriptions();
    return true;
}

bool OrvikConfig::readPanelConfig(QDataStream &in)
{
    bool start = false;
    in >> start;
    if (!complete(in))
        return false;
    c2000pp.readConfiguration(start);
    return true;
}

bool OrvikConfig::version(QDataStream &in, QDataStream &out)
{
    qint8 v = 0;
    in >> v;
    if (!complete(in))
        return false;
    if (v == 1)
        out << qint8(Command::Version) << qint8(2) << qint32(appVersion()) << false;
    return true;
}

bool OrvikConfig::setAdcConfig(QDataStream &in)
{
    HistorySettings received;
    SettingsStreamReader reader(in);
    if (!reader.read(received.thresholds) || !reader.read(received.periods) || !in.atEnd())
        return false;
    historySettings = received;
    historySettings.save();
    sendToAll(adcConfigMessage());
    return true;
}

bool OrvikConfig::restore(QDataStream &in)
{
    QByteArray blob;
    SettingsStreamReader reader(in);
    return reader.read(blob) && in.atEnd() && restoreSettings(blob);
}

QByteArray OrvikConfig::portSettingsMessage() const
{
    return message(Command::PortSettings, modbus.on, qint8(modbus.type), modbus.portName,
                   qint32(modbus.baudRate), qint8(modbus.parity), qint8(modbus.stopBits),
                   serialPortList(), modbus.host, modbus.port, qint8(modbus.addressPP));
}

QByteArray OrvikConfig::adcConfigMessage() const
{
    return message(Command::AdcConfig, historySettings.thresholds, historySettings.periods);
}

QMap<QString, QString> OrvikConfig::serialPortList()
{
    QMap<QString, QString> ports;
    const QList<QSerialPortInfo> available = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : available)
        ports.insert(info.portName(), info.description());
    return ports;
}

// The local clients first.
void OrvikConfig::sendToAll(const QByteArray &message)
{
    localLink.sendToEach(localClients, message);
    tcpLink.sendToEach(tcpClients, message);
}

// Negative values tell a cancelled or failed reading and go out unchanged.
void OrvikConfig::progressRelay(signed char percent)
{
    sendToAll(message(Command::ReadProgress, qint8(percent)));
}

ServerLink &OrvikConfig::link(bool local)
{
    return local ? localLink : tcpLink;
}
