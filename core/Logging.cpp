/*
 * Routes Qt's info, critical and fatal messages to stderr and to one file each in the log
 * directory, all under one process-wide lock. installLogging opens the files before installing the
 * handler, and uninstallLogging removes the handler before closing them. A fatal message, once
 * written, also passes -1 to StopRequest::request.
 */
#include "core/Logging.h"

#include "core/AppGlobals.h"
#include "core/MessageLogFile.h"
#include "core/SignalHandlers.h"
#include "core/StopRequest.h"

#include <QDir>

#include <cstdio>
#include <mutex>

namespace {

// Process-wide for the whole life of the process; used only under g_lock.
std::mutex g_lock;
MessageLogFile g_info;
MessageLogFile g_critical;
MessageLogFile g_fatal;

struct Target {
    const char *prefix;
    MessageLogFile *file;
};

// Debug and warning messages match no target and are dropped, even from stderr.
bool targetOf(QtMsgType type, Target &target)
{
    switch (type) {
    case QtInfoMsg:
        target = {"Info", &g_info};
        return true;
    case QtCriticalMsg:
        target = {"Critical", &g_critical};
        return true;
    case QtFatalMsg:
        target = {"Fatal", &g_fatal};
        return true;
    default:
        return false;
    }
}

} // namespace

void Logging::installLogging()
{
    installSignalHandlers();
    const QString dir = logDirectory();
    makePath(dir);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_info.open(QFile::encodeName(dir + "/Info.log"));
        g_critical.open(QFile::encodeName(dir + "/Critical.log"));
        g_fatal.open(QFile::encodeName(dir + "/Fatal.log"));
    }
    // Installed last, once the three files are open.
    qInstallMessageHandler(messageHandler);
}

void Logging::uninstallLogging()
{
    // Removed before the files close, so later messages take Qt's default output.
    qInstallMessageHandler(nullptr);
    std::lock_guard<std::mutex> guard(g_lock);
    g_info.close();
    g_critical.close();
    g_fatal.close();
}

void Logging::messageHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    Target target{};
    if (!targetOf(type, target))
        return;
    // Converted before the lock: a conversion that logs must not re-enter it.
    const QByteArray local = text.toLocal8Bit();
    const QByteArray utf8 = text.toUtf8();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Stderr gets the local encoding and the file gets UTF-8, both under the lock, so lines
        // from different threads do not interleave.
        std::fprintf(stderr, "%s: %s\n", target.prefix, local.constData());
        std::fflush(stderr);
        target.file->write(utf8);
    }
    // Only fatal messages request a stop, and only after the lock is released.
    if (type == QtFatalMsg)
        StopRequest::request(-1);
}

void Logging::fatalMessage(const QString &text)
{
    // Calls the handler directly, with an empty context, without going through qFatal.
    messageHandler(QtFatalMsg, QMessageLogContext(), text);
}

QString Logging::logDirectory()
{
    // For example, a base directory of /opt/app gives /opt/app/log/ZELVAN.
    return QStringLiteral("%1/log/%2").arg(baseDir(), AppGlobals::applicationName);
}

bool Logging::makePath(const QString &path)
{
    // mkpath also creates missing parents, and it succeeds when the folder already exists.
    return QDir().mkpath(path);
}
