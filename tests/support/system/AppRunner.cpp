/*
 * Runs the server executable as a child process from a directory of its own and reports how the
 * run went. The constructor copies the binary in and sets the sanitizer options. start launches
 * the process, and startListening wraps it: it writes settings, starts, then reads the TCP journal
 * from the size it had before the start until the port is reported open or taken. On taken it
 * stops the server and retries on a new port. waitFor polls with event processing; waitForExit
 * dumps gdb thread stacks on a time-out; standardError gathers stderr into errors, which
 * hasFaultReport scans.
 */
#include "tests/support/system/AppRunner.h"

#include "tests/support/FreePort.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace {

// startListening makes at most this many starts, and only a Taken outcome uses up another one.
constexpr int portAttempts = 5;
// The TCP channel server starts with the worker thread, seconds after the
// process under the sanitizers on a busy machine.
constexpr int listenerMs = 60000;
// How long a server stopped between attempts may take to exit before startListening gives up.
constexpr int exitMs = 20000;
// The journal below log/ZELVAN that listenerIn searches for the listener's outcome.
const QString tcpJournal = QStringLiteral("CanalSTcpServer.log");

} // namespace

AppRunner::AppRunner(const QString &directory)
{
    // The QTemporaryDir is held by the unique_ptr, so the directory lives exactly as long as the
    // runner.
    if (directory.isEmpty()) {
        temporary = std::make_unique<QTemporaryDir>();
        dir = temporary->path();
    } else {
        dir = directory;
        QDir().mkpath(dir);
    }
    // A copy, not a link: the server finds its directory through the real
    // path of its executable.
    QFile::remove(executable());
    QFile::copy(QStringLiteral(ZELVAN_BINARY), executable());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString suppressions = QStringLiteral(ZELVAN_SOURCE_DIR "/tests/lsan.supp");
    env.insert("LSAN_OPTIONS", "suppressions=" + suppressions);
    // halt_on_error ends the server at its first sanitizer report, which exitStatus, crashed and
    // hasFaultReport then show.
    env.insert("ASAN_OPTIONS", "fast_unwind_on_malloc=0:halt_on_error=1:detect_leaks=1");
    env.insert("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1");
    process.setProcessEnvironment(env);
    // Relative paths the server opens resolve inside the application directory.
    process.setWorkingDirectory(dir);
}

AppRunner::~AppRunner()
{
    // The server is killed rather than signalled, and waited for up to 5 s, so it does not outlive
    // the runner.
    if (isRunning()) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString AppRunner::localServerName() const
{
    // SHA3-256 gives 32 bytes, so the name is "db", 64 hex digits and "db", 68 characters. It
    // depends on the exact spelling of dir.
    return "db" + QCryptographicHash::hash(dir.toUtf8(), QCryptographicHash::Sha3_256).toHex() +
           "db";
}

QString AppRunner::logPath(const QString &name) const
{
    return dir + "/log/ZELVAN/" + name;
}

QString AppRunner::logText(const QString &name) const
{
    QFile file(logPath(name));
    // An empty string when the log does not exist or cannot be opened.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool AppRunner::writeFile(const QString &relative, const QByteArray &bytes) const
{
    // relative is appended as it is, so "/Base/port.ini" gives dir + "/Base/port.ini".
    const QString path = dir + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // True only when the whole byte array was written over any earlier contents.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

bool AppRunner::writeBotEndpoint(const QString &apiUrl, const QString &caFile) const
{
    // Both placeholders are filled in one arg call, so a '%' inside apiUrl is not taken as a
    // placeholder.
    const QString installation =
        QStringLiteral("[Telegram]\nApiUrl=%1\n[Tls]\nCaFile=%2\n").arg(apiUrl, caFile);
    return writeFile(QStringLiteral("/installation.ini"), installation.toUtf8());
}

bool AppRunner::writeLinkSettings(quint16 panelPort, quint16 serverPort) const
{
    const QString portIni =
        QStringLiteral("[Port]\nOn=true\nType=2\nHost=127.0.0.1\nIPort=%1\nAddressPP=1\n"
                       "Name=ttyUSB7\nBaudRate=19200\nParity=2\nStopBits=2\n")
            .arg(panelPort);
    // server.ini is written only after port.ini succeeded.
    return writeFile(QStringLiteral("/Base/port.ini"), portIni.toLatin1()) &&
           writeServerPort(serverPort);
}

bool AppRunner::writeServerPort(quint16 port) const
{
    return writeFile(QStringLiteral("/Base/server.ini"),
                     QStringLiteral("[Connection]\nPort=%1\n").arg(port).toLatin1());
}

// A line such as "VmRSS:    1234 kB" is cut after the key, simplified to "1234 kB", and its first
// word gives 1234. A missing field or unreadable file gives -1.
qint64 AppRunner::memoryKiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool AppRunner::start()
{
    // Standard error gathered from an earlier run of this runner is dropped, so hasFaultReport
    // judges this run alone.
    errors.clear();
    process.start(executable(), QStringList());
    return process.waitForStarted(10000);
}

bool AppRunner::startListening(quint16 &port, const std::function<bool(quint16)> &writeSettings)
{
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        // The journal's size before this start (0 when it does not exist yet) keeps lines from
        // earlier runs and earlier ports from counting.
        const qint64 journalFrom = QFileInfo(logPath(tcpJournal)).size();
        // Settings are written for the current port before each start; a failure here ends every
        // attempt.
        if (!writeSettings(port) || !start())
            return false;
        const Listener listener = awaitListener(port, journalFrom);
        // Open gives true; Unheard, on a time-out or an exit before any journal line, gives false.
        if (listener != Listener::Taken)
            return listener == Listener::Open;
        qWarning("port %u is taken by another program; the server starts again on another one",
                 port);
        sendSignal(SIGTERM);
        // The retry needs the server to have stopped cleanly with status 0 first.
        if (!waitForExit(exitMs) || exitStatus() != 0)
            return false;
        // port is the caller's reference, so the caller learns which port the server finally used.
        port = FreePort::tcp();
    }
    return false;
}

AppRunner::Listener AppRunner::awaitListener(quint16 port, qint64 journalFrom)
{
    Listener listener = Listener::Unheard;
    waitFor(
        [&] {
            listener = listenerIn(journalFrom, port);
            // Polling also ends when the process has gone, leaving the outcome Unheard.
            return listener != Listener::Unheard || !isRunning();
        },
        listenerMs);
    if (listener == Listener::Unheard)
        qWarning("the server journals no TCP listener on port %u", port);
    return listener;
}

AppRunner::Listener AppRunner::listenerIn(qint64 journalFrom, quint16 port) const
{
    QFile journal(logPath(tcpJournal));
    if (!journal.open(QIODevice::ReadOnly))
        return Listener::Unheard;
    // A journal begun anew is read from its start.
    journal.seek(journal.size() < journalFrom ? 0 : journalFrom);
    // For port 8080, an Open line must end in ":8080." and a Taken line must hold ":8080, ", so
    // port 80801 matches neither.
    const QString portEnd = QStringLiteral(":%1").arg(port);
    const QStringList lines = QString::fromUtf8(journal.readAll()).split('\n');
    for (const QString &line : lines) {
        // Lines are checked in journal order, and the first one that matches decides.
        if (line.contains(QStringLiteral("Запущен сервер TCP: ")) && line.endsWith(portEnd + '.'))
            return Listener::Open;
        if (line.contains(QStringLiteral("Не удается создать TCP сервер: ")) &&
            line.contains(portEnd + ", ") && line.contains(QLatin1String("already in use")))
            return Listener::Taken;
    }
    return Listener::Unheard;
}

bool AppRunner::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before the timer, so one that already holds returns true even with
    // a time-out of 0.
    while (!condition()) {
        // The condition was last checked before this test, so a false result means it never held
        // within timeoutMs.
        if (timer.elapsed() > timeoutMs)
            return false;
        // Events are processed while waiting, so sockets and timers of clients in this thread keep
        // receiving and sending; each round takes about 40 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

bool AppRunner::waitForExit(int timeoutMs)
{
    // A process that has already ended counts as exited at once.
    if (process.state() == QProcess::NotRunning)
        return true;
    if (process.waitForFinished(timeoutMs))
        return true;
    qWarning("the server did not exit within %d ms; its threads:\n%s", timeoutMs,
             qPrintable(threadStacks()));
    return false;
}

// A server that hangs is gone with the test; what it was doing is not.
QString AppRunner::threadStacks() const
{
    QProcess gdb;
    // gdb attaches to the server in batch mode without init files and prints up to 30 frames of
    // every thread.
    gdb.start(QStringLiteral("gdb"),
              {"-p", QString::number(pid()), "-batch", "-nx", "-ex", "thread apply all bt 30"});
    // gdb itself is bounded: after 60 s it is killed.
    if (!gdb.waitForFinished(60000)) {
        gdb.kill();
        gdb.waitForFinished(5000);
    }
    // gdb's own messages are kept beside the stacks.
    return QString::fromLocal8Bit(gdb.readAllStandardOutput() + gdb.readAllStandardError());
}

void AppRunner::sendSignal(int signalNumber)
{
    // No signal is sent once the child has ended.
    if (isRunning())
        ::kill(pid_t(process.processId()), signalNumber);
}

bool AppRunner::isRunning() const
{
    return process.state() != QProcess::NotRunning;
}

qint64 AppRunner::pid() const
{
    return process.processId();
}

int AppRunner::exitStatus() const
{
    // A crash gives -1, so 0 always means a normal exit with code 0.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool AppRunner::crashed() const
{
    return process.exitStatus() == QProcess::CrashExit;
}

QString AppRunner::standardError()
{
    // Each read empties QProcess's buffer, so the new text is appended and the whole standard
    // error since start is returned.
    errors += process.readAllStandardError();
    return QString::fromLocal8Bit(errors);
}

bool AppRunner::hasFaultReport()
{
    const QString text = standardError();
    // Any one of the markers is enough.
    for (const char *marker : {"Sanitizer", "runtime error:", "QThread: Destroyed", "ASSERT"})
        if (text.contains(QLatin1String(marker)))
            return true;
    return false;
}
