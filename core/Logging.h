#pragma once

#include <QString>
#include <QtGlobal>

// Process-wide messages: info, critical and fatal go to standard error and to
// their process log; debug and warning are dropped.
namespace Logging {

// Signal handling, the log directory, the three process logs and the handler.
void installLogging();

// Puts Qt's default handler back and closes the process logs, so that a
// late message never reaches a destroyed log.
void uninstallLogging();

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);

// The program's own fatal messages: written like qFatal's, then an orderly
// stop with exit code -1. qFatal itself would abort after the handler.
void fatalMessage(const QString &text);

// "<baseDir>/log/ZELVAN".
QString logDirectory();
bool makePath(const QString &path);

} // namespace Logging
