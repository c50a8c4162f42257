#include "config/GsmCommands.h"

#include "config/ConfigProtocol.h"
#include "config/SettingsSet.h"
#include "core/WireMessage.h"
#include "notify/gsm/GsmSMS.h"
#include "settings/GsmSettings.h"

namespace {

constexpr auto code = ConfigProtocol::ConfigCommand::Gsm;
using Sub = GsmCommands::GsmCommand;
using WireMessage::complete;

template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return WireMessage::build(code, qint8(sub), fields...);
}

// A request without fields, answered to the requester alone.
bool answer(const ConfigRequest &request, const QByteArray &reply)
{
    if (!complete(request.in))
        return false;
    WireMessage::append(request.out, reply);
    return true;
}

} // namespace

GsmCommands::GsmCommands(ConfigProtocol &protocol, GsmSettings &settings, GsmSMS &gsm,
                         LogFile &journal, QObject *parent)
    : QObject(parent), protocol(protocol), settings(settings), gsm(gsm),
      journalCommands(protocol, quint8(code),
                      {quint8(Sub::ClearLog), quint8(Sub::GetLogCount), quint8(Sub::LogCount),
                       quint8(Sub::GetLogLines), quint8(Sub::LogLines), quint8(Sub::SmsSent)},
                      journal),
      statusSubscribers(protocol.local, protocol.tcp)
{
}

bool GsmCommands::handle(const ConfigRequest &request)
{
    if (journalCommands.handles(request.sub))
        return journalCommands.handle(request);
    switch (Sub(request.sub)) {
    case Sub::Set:
        return set(request);
    case Sub::Get:
        return answer(request, settingsMessage());
    case Sub::GetPorts:
        return answer(request, portsMessage());
    case Sub::SetPort:
        return setPort(request);
    case Sub::SendSms:
        return sendSms(request.in);
    case Sub::SendUssd:
        return sendUssd(request);
    case Sub::Subscribe:
        return subscribe(request);
    default:
        return true;
    }
}

// A port that is refused leaves the one in force, while the recipients and
// the switch are taken.
bool GsmCommands::set(const ConfigRequest &request)
{
    SettingsSet::Steps<GsmSettings> steps;
    steps.admit = [this, &request](GsmSettings &received) {
        if (!portAccepted(request, received.port))
            received.port = settings.port;
        return SettingsSet::Admission::Take;
    };
    steps.apply = [this] { applySettings(); };
    steps.message = [this] { return settingsMessage(); };
    return SettingsSet::take(protocol, request, settings, steps);
}

// The port holds until the next start, restore or new record: it is not
// stored. It runs the modem whether or not SMS are on, so that a port can be
// tried before it is stored.
bool GsmCommands::setPort(const ConfigRequest &request)
{
    QString port;
    request.in >> port;
    if (!complete(request.in))
        return false;
    if (!portAccepted(request, port)) {
        WireMessage::append(request.out, portsMessage());
        return true;
    }
    settings.port = port;
    if (port.isEmpty()) {
        gsm.stop();
        gsm.changePort(port);
    } else {
        gsm.changePort(port);
        gsm.start();
    }
    protocol.sendToAll(portsMessage());
    return true;
}

void GsmCommands::applySettings()
{
    if (settings.enabled && !settings.port.isEmpty()) {
        gsm.changePort(settings.port);
        gsm.start();
    } else {
        gsm.stop();
    }
}

// The test SMS goes only to a number in full international form; the
// modem's outcome follows as a journal line.
bool GsmCommands::sendSms(QDataStream &in)
{
    QByteArray phone;
    QString text;
    in >> phone >> text;
    if (!complete(in))
        return false;
    if (!phone.isEmpty() && GsmSMS::isValidPhone(QString::fromLatin1(phone)))
        gsm.sendMsg(phone, text);
    return true;
}

// A request the modem driver refuses is answered to the requester alone, as
// an answer that tells why.
bool GsmCommands::sendUssd(const ConfigRequest &request)
{
    QByteArray text;
    request.in >> text;
    if (!complete(request.in))
        return false;
    const QString refusal = gsm.sendUSSD(text);
    if (!refusal.isEmpty())
        WireMessage::append(request.out, message(Sub::UssdReceived, refusal));
    return true;
}

// A new subscriber is told the whole status at once, and nobody else is.
bool GsmCommands::subscribe(const ConfigRequest &request)
{
    bool on = false;
    request.in >> on;
    if (!complete(request.in))
        return false;
    statusSubscribers.set(request.canal, request.client, on);
    if (!on)
        return true;
    const bool local = &request.canal == &protocol.local;
    for (Sub item : {Sub::Level, Sub::Model, Sub::Operator, Sub::LastError})
        sendGsmStatus(item, request.client, local);
    return true;
}

bool GsmCommands::portAccepted(const ConfigRequest &request, const QString &port) const
{
    if (port.isEmpty() || GsmSMS::isSerialDevice(port))
        return true;
    const QString error =
        QStringLiteral("Порт %1 не принят: нет такого последовательного устройства").arg(port);
    qWarning("[GsmCommands::portAccepted] %s", qUtf8Printable(error));
    request.canal.send(request.client, message(Sub::LastError, error));
    return false;
}

void GsmCommands::sendGsmStatus(GsmCommand item, qintptr descriptor, bool local)
{
    const QByteArray status = statusMessage(item);
    if (descriptor != 0)
        (local ? protocol.local : protocol.tcp).send(descriptor, status);
    else
        statusSubscribers.send(status);
}

QByteArray GsmCommands::statusMessage(GsmCommand item) const
{
    switch (item) {
    case Sub::Level:
        return message(item, qint8(level));
    case Sub::Model:
        return message(item, manufacturer, model, imei);
    case Sub::Operator:
        return message(item, qint8(registration), operatorName);
    default:
        // LastError: no other item is a status.
        return message(Sub::LastError, lastError);
    }
}

QByteArray GsmCommands::settingsMessage() const
{
    return message(Sub::Settings) + settings.toBytes();
}

QByteArray GsmCommands::portsMessage() const
{
    return message(Sub::Ports, ConfigProtocol::serialPortList(), settings.port);
}

// The number as text ends at its first zero byte.
void GsmCommands::slotSMSsent(const QByteArray &phone, bool ok)
{
    const QString number = QString::fromLatin1(phone.constData());
    journalCommands.write(
        (ok ? QStringLiteral("Отправлено: ") : QStringLiteral("Не отправлено: ")) + number);
}

void GsmCommands::slotSMSreceived(const QByteArray &phone, const QDateTime &dateTime,
                                  const QString &msg)
{
    protocol.sendToAll(message(Sub::SmsReceived, phone, dateTime, msg));
}

void GsmCommands::slotUSSDreceived(const QString &msg)
{
    protocol.sendToAll(message(Sub::UssdReceived, msg));
}

void GsmCommands::slotGSMLevel(uchar value)
{
    level = value;
    sendGsmStatus(Sub::Level);
}

void GsmCommands::slotGSMModel(const QByteArray &newManufacturer, const QByteArray &newModel,
                               const QByteArray &newImei)
{
    manufacturer = newManufacturer;
    model = newModel;
    imei = newImei;
    sendGsmStatus(Sub::Model);
}

void GsmCommands::slotGSMOperator(uchar state, const QString &name)
{
    registration = state;
    operatorName = name;
    sendGsmStatus(Sub::Operator);
}

void GsmCommands::slotGSMLastError(const QString &err)
{
    lastError = err;
    sendGsmStatus(Sub::LastError);
}
