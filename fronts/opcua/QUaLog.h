#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>

// The level of a line of the OPC UA server's log. Receivers must also take
// values outside the named ones.
enum class QUaLogLevel : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// One line of the OPC UA server's log as the stack wrote it.
struct QUaLog {
    QByteArray message;
    QUaLogLevel level = QUaLogLevel::Info;
    QByteArray category;
    QDateTime timestamp;
};

Q_DECLARE_METATYPE(QUaLogLevel)
Q_DECLARE_METATYPE(QUaLog)
