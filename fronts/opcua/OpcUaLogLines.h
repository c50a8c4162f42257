#pragma once

#include "fronts/opcua/QUaLog.h"

#include <QByteArray>
#include <QString>
#include <QTime>

// The lines in which the OPC UA server's log and its clients reach the
// configuration clients, stamped with the local time. Texts that come from
// outside (a client's application name, the stack's message) are put in
// whole: a "%1" in them stays as it is.
namespace OpcUaLogLines {

// "[hh:mm:ss][Level] text"; "[hh:mm:ss] text" for a level without a name.
// The text is the message up to its first zero byte, as UTF-8.
QString serverLine(QUaLogLevel level, const QByteArray &message, const QTime &time);
// Warnings and errors go to every configuration client, the rest only to
// those who asked for the log.
bool isAlert(QUaLogLevel level);
QString clientLine(bool connected, const QString &address, quint16 port,
                   const QString &applicationName, const QTime &time);

} // namespace OpcUaLogLines
