/*
 * Serves the journal sub-commands of one channel command. The sub-command bytes come from the
 * codes given at construction. Its owner asks handles() first and passes matching requests to
 * handle(), which builds the messages through JournalLines and sends pushes through the protocol.
 */
#include "config/JournalCommands.h"

#include "config/ConfigProtocol.h"
#include "config/JournalLines.h"
#include "core/LogFile.h"
#include "core/WireMessage.h"

JournalCommands::JournalCommands(ConfigProtocol &protocol, quint8 code, const Codes &codes,
                                 LogFile &journal)
    : protocol(protocol), code(code), codes(codes), journal(journal)
{
}

bool JournalCommands::handles(quint8 sub) const
{
    // LogCount, LogLines and the line push travel from server to client, so they are not claimed
    // here.
    return sub == codes.clearLog || sub == codes.getLogCount || sub == codes.getLogLines;
}

bool JournalCommands::handle(const ConfigRequest &request)
{
    // GetLogLines carries its own fields, so it is handed on before the check for a request
    // without fields.
    if (request.sub == codes.getLogLines)
        return JournalLines::answer(request.in, request.out, code, codes.logLines, journal);
    if (!WireMessage::complete(request.in))
        return false;
    // A clear pushes the new count to every client, not only to the one that asked.
    if (request.sub == codes.clearLog) {
        journal.clear();
        protocol.sendToAll(countMessage());
    } else if (request.sub == codes.getLogCount) {
        WireMessage::append(request.out, countMessage());
    }
    return true;
}

void JournalCommands::write(const QString &text)
{
    protocol.sendToAll(JournalLines::write(code, codes.line, journal, text));
}

QByteArray JournalCommands::countMessage() const
{
    return JournalLines::count(code, codes.logCount, journal);
}
