#pragma once

#include "config/ChannelCommand.h"

#include <QByteArray>
#include <QString>

class ConfigProtocol;
class LogFile;

// The journal of a channel as its configuration command shows it: a clear
// (the new count to every client), the count and a run of lines (to the
// requester), and each line pushed to every client as it is written. Mail,
// SMS and the bot each keep such a journal under sub-commands of their own.
class JournalCommands : public ChannelCommand {
public:
    struct Codes {
        quint8 clearLog;
        quint8 getLogCount;
        quint8 logCount;
        quint8 getLogLines;
        quint8 logLines;
        // The push of a line just written.
        quint8 line;
    };

    JournalCommands(ConfigProtocol &protocol, quint8 code, const Codes &codes, LogFile &journal);

    // The sub-command is one of the journal's.
    bool handles(quint8 sub) const;
    bool handle(const ConfigRequest &request) override;

    // One stamped line, pushed to every configuration client.
    void write(const QString &text);

private:
    QByteArray countMessage() const;

    ConfigProtocol &protocol;
    const quint8 code;
    const Codes codes;
    LogFile &journal;
};
