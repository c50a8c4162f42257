#pragma once

#include "config/ChannelCommand.h"
#include "config/JournalCommands.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class ConfigProtocol;
class LogFile;
class MailSettings;
class Smtp;

// Configuration command 11: the mail settings (recipients with their filters
// and the SMTP account), a test mail, and the journal "smtp.log" of every
// mail's outcome, each line of which is pushed to the configuration clients
// as it is written. The record goes to clients as the file holds it, the
// account's password included, as the tool edits it; a status text never
// holds the password, since the mail component keeps it out of them.
class MailCommands : public QObject, public ChannelCommand {
    Q_OBJECT
public:
    enum class MailCommand : quint8 {
        Set = 1,
        Get = 2,
        Settings = 3,
        Test = 4,
        ClearLog = 5,
        GetLogCount = 6,
        LogCount = 7,
        GetLogLines = 8,
        LogLines = 9,
        Status = 10,
    };

    MailCommands(ConfigProtocol &protocol, MailSettings &settings, Smtp &smtp, LogFile &journal,
                 QObject *parent = nullptr);

    bool handle(const ConfigRequest &request) override;

    // Hands the stored account and gathering delay to the mail component,
    // only while mail is on; at a settings load and after a change.
    void applySettings();

    // The body of a test mail: which machine sent it.
    static QString testText();

public slots:
    // A status text of the mail component: a journal line, pushed to every
    // configuration client.
    void smtpStatusRelay(const QString &text);

private:
    bool set(const ConfigRequest &request);
    bool test(QDataStream &in);
    QByteArray settingsMessage() const;

    ConfigProtocol &protocol;
    MailSettings &settings;
    Smtp &smtp;
    JournalCommands journalCommands;
};
