/*
 * Handles configuration command 11. It stores the mail settings through SettingsSet and applies
 * them to Smtp, answers the settings to the requester, and sends a test mail using the values in
 * the request. It also keeps the mail journal: each status text from Smtp becomes a stamped line,
 * pushed to every client under the Status sub-command. Journal sub-commands are tried first,
 * before the switch, and unknown sub-commands are ignored as well formed.
 */
#include "config/MailCommands.h"

#include "config/ConfigProtocol.h"
#include "config/SettingsSet.h"
#include "core/WireMessage.h"
#include "notify/mail/Smtp.h"
#include "settings/MailSettings.h"

#include <QSysInfo>

namespace {

constexpr auto code = ConfigProtocol::ConfigCommand::Mail;
using Sub = MailCommands::MailCommand;
using WireMessage::complete;

} // namespace

MailCommands::MailCommands(ConfigProtocol &protocol, MailSettings &settings, Smtp &smtp,
                           LogFile &journal, QObject *parent)
    : QObject(parent), protocol(protocol), settings(settings), smtp(smtp),
      journalCommands(protocol, quint8(code),
                      {quint8(Sub::ClearLog), quint8(Sub::GetLogCount), quint8(Sub::LogCount),
                       quint8(Sub::GetLogLines), quint8(Sub::LogLines), quint8(Sub::Status)},
                      journal)
{
}

bool MailCommands::handle(const ConfigRequest &request)
{
    if (journalCommands.handles(request.sub))
        return journalCommands.handle(request);
    switch (Sub(request.sub)) {
    case Sub::Set:
        return set(request);
    case Sub::Get:
        if (!complete(request.in))
            return false;
        WireMessage::append(request.out, settingsMessage());
        return true;
    case Sub::Test:
        return test(request.in);
    default:
        return true;
    }
}

bool MailCommands::set(const ConfigRequest &request)
{
    SettingsSet::Steps<MailSettings> steps;
    // There is no admit step, so every well-formed record is taken as it came.
    steps.apply = [this] { applySettings(); };
    steps.message = [this] { return settingsMessage(); };
    return SettingsSet::take(protocol, request, settings, steps);
}

// A negative delay from the tool would hold alarm mail for minutes as an
// unsigned one; it is taken as no gathering.
void MailCommands::applySettings()
{
    // With mail off, Smtp keeps whatever account and delay it was given last.
    if (!settings.enabled)
        return;
    smtp.setAddress(QString(), settings.sender, settings.password, settings.subject, settings.host,
                    quint16(settings.port));
    // For example, a delay of -5 becomes 0, while 30 stays 30.
    smtp.setDelay(uchar(qMax<qint8>(0, settings.delay)));
}

// The test mail goes with the values of the request, not the stored ones,
// so that an account can be tried before it is stored.
bool MailCommands::test(QDataStream &in)
{
    QString subject;
    QString recipient;
    QString sender;
    QString password;
    QString host;
    quint16 port = 0;
    in >> subject >> recipient >> sender >> password >> host >> port;
    if (!complete(in))
        return false;
    // A test with any of these fields empty, or with port 0, is well formed but sends nothing.
    if (!recipient.isEmpty() && !sender.isEmpty() && !password.isEmpty() && !host.isEmpty() &&
        port != 0)
        smtp.send(recipient, sender, password, subject, testText(), host, port);
    return true;
}

QString MailCommands::testText()
{
    // The four placeholders take the system's product name, its kernel version, its CPU
    // architecture and its host name.
    return QStringLiteral("Проверка отправки почты программой ZELVAN.\n%1, %2, %3, %4")
        .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion(),
             QSysInfo::currentCpuArchitecture(), QSysInfo::machineHostName());
}

void MailCommands::smtpStatusRelay(const QString &text)
{
    // Each status text from Smtp becomes a stamped journal line, pushed to every configuration
    // client.
    journalCommands.write(text);
}

QByteArray MailCommands::settingsMessage() const
{
    // The header holds only the code and the Settings byte. The settings' own bytes are appended
    // after it as they are.
    return WireMessage::build(code, qint8(Sub::Settings)) + settings.toBytes();
}
