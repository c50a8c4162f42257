/*
 * Formats the server's log and client events as text lines stamped hh:mm:ss from the given time.
 */
#include "fronts/opcua/OpcUaLogLines.h"

namespace OpcUaLogLines {

namespace {

QString stamp(const QTime &time)
{
    return time.toString(QStringLiteral("hh:mm:ss"));
}

QString pattern(QUaLogLevel level)
{
    switch (level) {
    case QUaLogLevel::Trace:
        return QStringLiteral("[%1][Trace] %2");
    case QUaLogLevel::Debug:
        return QStringLiteral("[%1][Debug] %2");
    case QUaLogLevel::Info:
        return QStringLiteral("[%1][Info] %2");
    case QUaLogLevel::Warning:
        return QStringLiteral("[%1][Warning] %2");
    case QUaLogLevel::Error:
        return QStringLiteral("[%1][Error] %2");
    case QUaLogLevel::Fatal:
        return QStringLiteral("[%1][Fatal] %2");
    }
    return QStringLiteral("[%1] %2");
}

} // namespace

QString serverLine(QUaLogLevel level, const QByteArray &message, const QTime &time)
{
    // Only the text before the first zero byte is kept, so "abc\0xyz" becomes "abc".
    const int end = message.indexOf('\0');
    const QString text = QString::fromUtf8(end < 0 ? message : message.left(end));
    return pattern(level).arg(stamp(time), text);
}

bool isAlert(QUaLogLevel level)
{
    return level == QUaLogLevel::Warning || level == QUaLogLevel::Error;
}

QString clientLine(bool connected, const QString &address, quint16 port,
                   const QString &applicationName, const QTime &time)
{
    // The port is %4 so that it can follow the address while being passed last; all four go in
    // through one arg call, so a placeholder inside the name stays as it is. Connected, "host",
    // 4840, "Client" gives "[10:15:00] Connected host:4840, Client".
    const QString line = connected ? QStringLiteral("[%1] Connected %2:%4, %3")
                                   : QStringLiteral("[%1] Disconnected %2:%4, %3");
    return line.arg(stamp(time), address, applicationName, QString::number(port));
}

} // namespace OpcUaLogLines
