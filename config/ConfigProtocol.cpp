/*
 * Parses each request that reaches the configuration canal of the local or the TCP channel server,
 * carries it out, and writes any answer back to the requester alone. The constructor routes both
 * canals' requests to processCommand. processCommand reads the first byte as the command code and
 * passes the rest of the stream to dispatch. Codes with sub-commands go on to the handlers
 * registered through addChannelCommand. A false from any handler throws away the reply built so
 * far and logs the request as malformed. Changes that concern every client, such as port settings,
 * history settings and reading progress, go out through sendToAll.
 */
#include "config/ConfigProtocol.h"

#include "core/AppGlobals.h"
#include "core/BoundedStreamReader.h"
#include "core/Paths.h"
#include "core/StopRequest.h"
#include "core/WireMessage.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "settings/HistorySettings.h"
#include "settings/ServerSettings.h"

#include <QSerialPortInfo>

namespace {

using Command = ConfigProtocol::ConfigCommand;
using WireMessage::complete;

// Builds one canal-1 message: the command code first, then the given fields in the order passed.
template <typename... Fields> QByteArray message(Command code, const Fields &...fields)
{
    return WireMessage::build(code, fields...);
}

} // namespace

// Both canals feed the same processCommand. The canal reference passed along lets a handler answer
// on the canal the request came from, and lets quit tell the local canal apart.
ConfigProtocol::ConfigProtocol(const ConfigInputs &inputs, QObject *parent)
    : QObject(parent), archive(inputs), inputs(inputs)
{
    connect(&local, &CanalClients::request, this,
            [this](qintptr socketDescriptor, const QByteArray &data) {
                processCommand(local, socketDescriptor, data);
            });
    connect(&tcp, &CanalClients::request, this,
            [this](qintptr socketDescriptor, const QByteArray &data) {
                processCommand(tcp, socketDescriptor, data);
            });
}

void ConfigProtocol::processCommand(CanalClients &canal, qintptr socketDescriptor,
                                    const QByteArray &data)
{
    QDataStream in(data);
    // Both streams use the version the messages are built with, so types such as QString are read
    // and written in one layout.
    in.setVersion(WireMessage::streamVersion);
    quint8 code = 0;
    in >> code;
    QByteArray reply;
    QDataStream out(&reply, QIODevice::WriteOnly);
    out.setVersion(WireMessage::streamVersion);
    // An empty request leaves the status at ReadPastEnd and is dropped before any dispatch. A
    // false from dispatch drops even a partly written reply.
    if (in.status() != QDataStream::Ok || !dispatch(canal, socketDescriptor, code, in, out)) {
        qCritical("[ConfigProtocol::processCommand] Запрос %u клиента %lld отброшен: неверный "
                  "формат (%d байт)",
                  code, qlonglong(socketDescriptor), data.size());
        return;
    }
    // Commands that answer nothing, or that answer through canal.send themselves, leave the reply
    // empty, so nothing more goes out.
    if (!reply.isEmpty())
        canal.send(socketDescriptor, reply);
}

bool ConfigProtocol::dispatch(CanalClients &canal, qintptr socketDescriptor, quint8 code,
                              QDataStream &in, QDataStream &out)
{
    // A code outside the enum reaches default. So do server-to-client codes such as PortSettings.
    switch (Command(code)) {
    case Command::Quit:
        return quit(canal, in);
    case Command::SetServer:
        return setServer(in);
    case Command::GetPort:
        // GetPort carries no field after the code, and its answer goes to the requester alone.
        if (!complete(in))
            return false;
        WireMessage::append(out, portSettingsMessage());
        return true;
    case Command::SetPort:
        return setPort(in);
    case Command::SetPanelConfig:
        return setPanelConfig(canal, socketDescriptor, in);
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
        WireMessage::append(out, adcConfigMessage());
        return true;
    case Command::Restore:
        return restore(in);
    case Command::Backup:
        if (!complete(in))
            return false;
        // The backup goes straight into the reply: the code as qint8 followed by the archive's
        // blob.
        out << qint8(Command::Backup) << archive.backup();
        return true;
    default:
        return dispatchChannel(canal, socketDescriptor, code, in, out);
    }
}

// The local socket is the only canal where a quit may come from.
bool ConfigProtocol::quit(CanalClients &canal, QDataStream &in)
{
    // A quit on the TCP canal is not even read. Returning true keeps it out of the malformed log.
    if (&canal != &local)
        return true;
    qint8 a = 0;
    in >> a;
    if (in.status() != QDataStream::Ok)
        return false;
    // Any first byte other than 0 ends the request without reading the second one.
    if (a != 0)
        return true;
    qint8 b = 0;
    in >> b;
    if (!complete(in))
        return false;
    // Only the pair (0, 1) asks for a stop; any other second byte is well formed and does nothing.
    if (b == 1)
        StopRequest::request(0);
    return true;
}

// Port 0 would make the server listen on a port nobody knows and announce
// it by discovery, locking every remote client out.
bool ConfigProtocol::setServer(QDataStream &in)
{
    QString pwd1;
    QString pwd2;
    quint16 port = 0;
    in >> pwd1 >> pwd2 >> port;
    if (!complete(in) || port == 0)
        return false;
    // The settings are stored first because addLogin reads the pass phrases back from them.
    inputs.serverSettings.store(pwd1, pwd2, port);
    emit addLogin(QString::fromLatin1(loginName), inputs.serverSettings.passPhrase1(),
                  inputs.serverSettings.passPhrase2());
    emit serverPortChanged(port);
    // A new port restarts the TCP server, which must not happen inside the
    // delivery of this very request.
    QMetaObject::invokeMethod(
        this, [this, port] { emit setAddress(QHostAddress::Any, port); }, Qt::QueuedConnection);
    return true;
}

bool ConfigProtocol::setPort(QDataStream &in)
{
    bool on = false;
    in >> on;
    if (in.status() != QDataStream::Ok)
        return false;
    // Off reads nothing more: a tool that sends its whole form with it must
    // still be able to switch the link off.
    if (!on) {
        inputs.modbus.setOn(false);
        return true;
    }
    // The fields start at zero or empty, so a field missing from the stream cannot leave them
    // undefined, and complete then refuses the request.
    qint8 type = 0;
    QString name;
    qint32 baud = 0;
    qint8 parity = 0;
    qint8 stopBits = 0;
    quint16 port = 0;
    qint8 address = 0;
    in >> type >> name;
    // The serial form carries baud rate, parity, stop bits and address. Every other type carries a
    // TCP port and the address.
    if (type == Modbus::Serial)
        in >> baud >> parity >> stopBits >> address;
    else
        in >> port >> address;
    if (!complete(in))
        return false;
    if (type == Modbus::Serial) {
        inputs.modbus.setSerial(name, quint32(baud), quint8(parity), quint8(stopBits));
        inputs.modbus.setAddressPP(quint8(address));
        inputs.modbus.setOn(true);
    } else {
        inputs.modbus.setAddressPP(quint8(address));
        // A type that is neither C2000Ethernet nor Tcp still sets the address, but it sets no
        // transport and does not touch the switch.
        if (type == Modbus::C2000Ethernet)
            inputs.modbus.setC2000Ethernet(name, port);
        else if (type == Modbus::Tcp)
            inputs.modbus.setTcp(name, port);
        if (type == Modbus::C2000Ethernet || type == Modbus::Tcp)
            inputs.modbus.setOn(true);
    }
    // This push is also the requester's answer, since the requester is one of the clients.
    sendToAll(portSettingsMessage());
    return true;
}

// The answer goes out before the new configuration is pushed, so the tool
// has it first. An incomplete image is refused and also counts as a
// malformed request.
bool ConfigProtocol::setPanelConfig(CanalClients &canal, qintptr socketDescriptor, QDataStream &in)
{
    ConfigC2000PP config;
    in >> config;
    if (config.image.isEmpty() || !in.atEnd()) {
        canal.send(socketDescriptor, message(Command::SetPanelConfig, false, config.errorText));
        return false;
    }
    // A failed save is answered with the configuration's error text. The request was well formed,
    // so true keeps it out of the log.
    if (!config.save(baseDir() + Paths::configPP)) {
        canal.send(socketDescriptor, message(Command::SetPanelConfig, false, config.errorText));
        return true;
    }
    // The link is switched off around applyConfiguration and switched back on only if it was on
    // before.
    const bool wasOn = inputs.modbus.on;
    if (wasOn)
        inputs.modbus.setOn(false);
    // The names are loaded from the stored descriptions file into the new configuration before it
    // replaces the panel's one.
    config.loadDescriptions(baseDir() + Paths::descriptions);
    inputs.panel.config = config;
    inputs.panel.applyConfiguration();
    canal.send(socketDescriptor, message(Command::SetPanelConfig, true));
    emit signalNewConfigC2000PP();
    if (wasOn)
        inputs.modbus.setOn(true);
    return true;
}

// A failed write of the descriptions is not reported: the names in memory
// serve all the same.
bool ConfigProtocol::setDescriptions(QDataStream &in)
{
    QList<QString> zones;
    QList<QString> relays;
    QList<QString> parts;
    QList<QString> users;
    // Each list is read through BoundedStreamReader. A failed read, or bytes left after the fourth
    // list, refuses the whole request and leaves the old names in place.
    BoundedStreamReader reader(in);
    if (!reader.read(zones) || !reader.read(relays) || !reader.read(parts) || !reader.read(users) ||
        !in.atEnd())
        return false;
    inputs.panel.config.setDescriptions(
        QVector<QString>::fromList(zones), QVector<QString>::fromList(relays),
        QVector<QString>::fromList(parts), QVector<QString>::fromList(users));
    inputs.panel.config.saveDescriptions(baseDir() + Paths::descriptions);
    emit signalNewDescriptions();
    return true;
}

bool ConfigProtocol::readPanelConfig(QDataStream &in)
{
    bool start = false;
    in >> start;
    if (!complete(in))
        return false;
    // The flag goes to the panel as it came, and the request gets no direct answer.
    inputs.panel.readConfiguration(start);
    return true;
}

bool ConfigProtocol::version(QDataStream &in, QDataStream &out)
{
    qint8 v = 0;
    in >> v;
    if (!complete(in))
        return false;
    // Only query 1 is answered: qint8 2, the application's version as qint32, and false. Any other
    // value is well formed but gets no answer.
    if (v == 1)
        out << qint8(Command::Version) << qint8(2) << qint32(appVersion()) << false;
    return true;
}

bool ConfigProtocol::setAdcConfig(QDataStream &in)
{
    HistorySettings received;
    BoundedStreamReader reader(in);
    // Only thresholds and periods come from the request, and nothing may follow them.
    if (!reader.read(received.thresholds) || !reader.read(received.periods) || !in.atEnd())
        return false;
    // The stored settings are replaced as a whole by this freshly constructed object and then
    // saved.
    inputs.historySettings = received;
    inputs.historySettings.save();
    sendToAll(adcConfigMessage());
    return true;
}

bool ConfigProtocol::restore(QDataStream &in)
{
    QByteArray blob;
    BoundedStreamReader reader(in);
    // The checks short-circuit in this order. A blob the archive cannot restore also counts as
    // malformed, and settingsRestored is emitted only after a restore succeeded.
    if (!reader.read(blob) || !in.atEnd() || !archive.restore(blob))
        return false;
    emit settingsRestored();
    return true;
}

QByteArray ConfigProtocol::portSettingsMessage() const
{
    const Modbus &modbus = inputs.modbus;
    // Both the serial and the TCP fields always go out, whatever the type, together with the
    // serial ports present now.
    return message(Command::PortSettings, modbus.on, qint8(modbus.type), modbus.portName,
                   qint32(modbus.baudRate), qint8(modbus.parity), qint8(modbus.stopBits),
                   serialPortList(), modbus.host, modbus.port, qint8(modbus.addressPP));
}

QByteArray ConfigProtocol::adcConfigMessage() const
{
    const HistorySettings &history = inputs.historySettings;
    return message(Command::AdcConfig, history.thresholds, history.periods);
}

QMap<QString, QString> ConfigProtocol::serialPortList()
{
    QMap<QString, QString> ports;
    const QList<QSerialPortInfo> available = QSerialPortInfo::availablePorts();
    // The map is keyed by port name. A name that appears twice keeps the description seen last.
    for (const QSerialPortInfo &info : available)
        ports.insert(info.portName(), info.description());
    return ports;
}

void ConfigProtocol::addChannelCommand(ConfigCommand code, ChannelCommand &handler)
{
    // The protocol keeps only a pointer, so the handler must outlive it. A second handler for the
    // same code replaces the first.
    channelCommands.insert(quint8(code), &handler);
}

// Server-to-client codes and codes without a handler are ignored.
bool ConfigProtocol::dispatchChannel(CanalClients &canal, qintptr socketDescriptor, quint8 code,
                                     QDataStream &in, QDataStream &out)
{
    ChannelCommand *handler = channelCommands.value(code);
    if (handler == nullptr)
        return true;
    // Every sub-commanded request carries its sub-command byte right after the code. A request
    // that lacks it is malformed.
    quint8 sub = 0;
    in >> sub;
    if (in.status() != QDataStream::Ok)
        return false;
    // The handler gets the canal and the client to answer, the sub-command, and both streams.
    return handler->handle({canal, socketDescriptor, sub, in, out});
}

// The local clients first.
void ConfigProtocol::sendToAll(const QByteArray &message)
{
    local.sendToAll(message);
    tcp.sendToAll(message);
}

// Negative values tell a cancelled or failed reading and go out unchanged.
void ConfigProtocol::progressRelay(signed char percent)
{
    // The percentage goes to every client as one signed byte after the ReadProgress code, for
    // example 100 at the end of a reading.
    sendToAll(message(Command::ReadProgress, qint8(percent)));
}
