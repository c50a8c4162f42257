#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// Runs the real server binary in an application directory of its own (a
// temporary directory holding a copy of the executable, which makes it the
// server's baseDir), and collects what it leaves behind.
class AppRunner {
public:
    // An empty directory means a fresh temporary one.
    explicit AppRunner(const QString &directory = QString());
    ~AppRunner();

    QString baseDir() const { return dir; }
    QString executable() const { return dir + "/zelvan"; }
    // The name the server's local channel listens under: it hashes the
    // application directory as the server sees it.
    QString localServerName() const;
    QString logPath(const QString &name) const;
    QString logText(const QString &name) const;

    // A file below the application directory (relative begins with '/'),
    // with the folders on the way.
    bool writeFile(const QString &relative, const QByteArray &bytes) const;
    // The panel link over Modbus TCP to a panel on loopback at panelPort,
    // and the TCP channel server on serverPort.
    bool writeLinkSettings(quint16 panelPort, quint16 serverPort) const;
    // The TCP channel server on port, and nothing else in "/Base/server.ini".
    bool writeServerPort(quint16 port) const;
    // The installation's Bot API endpoint and the authority its certificate
    // is signed by.
    bool writeBotEndpoint(const QString &apiUrl, const QString &caFile) const;
    // A field of the running server's /proc status in KiB ("VmRSS",
    // "VmHWM"); -1 when it cannot be read.
    qint64 memoryKiB(const char *field) const { return memoryKiB(pid(), field); }
    static qint64 memoryKiB(qint64 pid, const char *field);

    bool start();
    // Starts the server with its TCP channel server on the port that
    // writeSettings writes. A port drawn free may have been taken by another
    // program before the server binds it: then the server is stopped, and
    // started again on a port drawn anew, a few times.
    bool startListening(quint16 &port, const std::function<bool(quint16)> &writeSettings);
    // Polls the condition while the process runs, up to timeoutMs.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs);
    // On a time-out, the server's thread stacks go to the test's output.
    bool waitForExit(int timeoutMs);
    void sendSignal(int signalNumber);
    bool isRunning() const;
    qint64 pid() const;

    // The status the operating system reports (0..255); -1 after a crash.
    int exitStatus() const;
    bool crashed() const;
    QString standardError();
    // A sanitizer report or a Qt abort in standard error.
    bool hasFaultReport();

private:
    enum class Listener { Open, Taken, Unheard };

    // What the TCP channel server journals about the port past the first
    // journalFrom bytes of its journal: waited for, or read as it is now.
    Listener awaitListener(quint16 port, qint64 journalFrom);
    Listener listenerIn(qint64 journalFrom, quint16 port) const;
    QString threadStacks() const;

    std::unique_ptr<QTemporaryDir> temporary;
    QString dir;
    QProcess process;
    QByteArray errors;
};
