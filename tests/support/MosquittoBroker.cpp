/*
 * Runs a mosquitto broker as a child process for tests, from a configuration written into dir.
 * Accounts, TLS lines and listener addresses are set before start(). start() picks the port, and
 * tryStart() writes the configuration, starts the process and waits until the broker's log file
 * reports it running or the process has ended. stop() first terminates the broker and kills it
 * only if needed; the destructor calls it.
 */
#include "tests/support/MosquittoBroker.h"

#include "tests/support/FreePort.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

namespace {

constexpr int startMs = 10000;
constexpr int stopMs = 10000;
constexpr int portAttempts = 5;

QString executable(const QString &name)
{
    // The sbin folders are searched first, and PATH only when they do not hold the program.
    const QString found =
        QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), "/usr/local/sbin"});
    return found.isEmpty() ? QStandardPaths::findExecutable(name) : found;
}

} // namespace

MosquittoBroker::MosquittoBroker(const QString &dir) : dir(dir) {}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

void MosquittoBroker::useTls(const QString &caFile, const QString &certificate, const QString &key)
{
    // Written again after every listener line, so that each listener uses TLS.
    tlsLines = QStringList{"cafile " + caFile, "certfile " + certificate, "keyfile " + key};
}

void MosquittoBroker::setAddresses(const QStringList &list)
{
    addresses = list;
}

bool MosquittoBroker::addAccount(const QString &user, const QString &password)
{
    const QString file = dir + "/passwords";
    QStringList arguments{"-b", file, user, password};
    // -c creates the file; it is given only for the first account, and later ones are added to the
    // existing file.
    if (!QFile::exists(file))
        arguments.prepend("-c");
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(executable("mosquitto_passwd"), arguments);
    // Only the latest call's outcome is recorded; after a failed call, the configuration has no
    // password file and allows anonymous clients.
    accounts = tool.waitForFinished(startMs) && tool.exitStatus() == QProcess::NormalExit &&
               tool.exitCode() == 0;
    if (!accounts)
        qWarning("mosquitto_passwd: %s", tool.readAll().constData());
    return accounts;
}

bool MosquittoBroker::start()
{
    // A port drawn free may be taken by another program before the broker
    // binds it: the broker says so, and another port is tried. A port the
    // broker had before is kept, for the clients that know it.
    const bool drawn = listenPort == 0;
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        if (drawn)
            listenPort = FreePort::tcp();
        if (tryStart())
            return true;
        // A retry happens only for a drawn port whose failure the log calls "Address already in
        // use"; any other failure ends the attempts at once.
        if (!drawn || !log().contains(QLatin1String("Address already in use")))
            break;
    }
    qWarning("mosquitto: %s\n%s", process.readAll().constData(), qPrintable(log()));
    return false;
}

bool MosquittoBroker::tryStart()
{
    // Removing the old log keeps a " running" line from an earlier start from being read as this
    // one.
    QFile::remove(dir + "/broker.log");
    // A port of 0 means FreePort found none.
    if (listenPort == 0 || !writeConfiguration())
        return false;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(executable("mosquitto"), {"-c", dir + "/mosquitto.conf"});
    return process.waitForStarted(startMs) &&
           QTest::qWaitFor(
               [this] {
                   // The wait ends either when the broker says it is running or when it has
                   // exited; the state check after it tells the two apart.
                   return log().contains(" running") || process.state() == QProcess::NotRunning;
               },
               startMs) &&
           process.state() == QProcess::Running;
}

void MosquittoBroker::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Killed only if terminating has not finished it within stopMs.
    if (!process.waitForFinished(stopMs)) {
        process.kill();
        process.waitForFinished(stopMs);
    }
}

QString MosquittoBroker::log() const
{
    QFile file(dir + "/broker.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool MosquittoBroker::writeConfiguration() const
{
    QStringList lines{"persistence false", "log_dest file " + dir + "/broker.log", "log_type all",
                      // Run as root (in a container), the broker would otherwise drop to
                      // an account that cannot read the test's files.
                      "user root"};
    if (accounts)
        lines << "password_file " + dir + "/passwords";
    // Anonymous clients are refused only when an account was added successfully.
    lines << QString("allow_anonymous %1").arg(accounts ? "false" : "true");
    // Every address gets a listener on the same port, followed by the TLS lines; with no addresses
    // set, no listener is written.
    for (const QString &address : addresses)
        lines << QString("listener %1 %2").arg(listenPort).arg(address) << tlsLines;
    QFile file(dir + "/mosquitto.conf");
    // False when the file cannot be opened or nothing is written.
    return file.open(QIODevice::WriteOnly) && file.write(lines.join('\n').toUtf8() + '\n') > 0;
}
