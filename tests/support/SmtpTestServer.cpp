/*
 * Runs the Python SMTP server on a free port with the test's certificate, credentials and fault
 * arguments. What it received is read back from files it writes in the test's directory: a JSON
 * and an .eml file for each accepted message, and stats.json for sessions. The readers parse the
 * files on each call, so they show the state at that moment.
 */
#include "tests/support/SmtpTestServer.h"

#include "tests/support/FreePort.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

constexpr int attempts = 3;
constexpr int startMs = 15000;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList strings(const QJsonArray &array)
{
    QStringList list;
    for (const QJsonValue &value : array)
        list.append(value.toString());
    return list;
}

} // namespace

const QString SmtpTestServer::user = QStringLiteral("sender@test.local");
const QString SmtpTestServer::password = QStringLiteral("пароль-Secret-42");

SmtpTestServer::SmtpTestServer(const QString &dir, const TestCertificates &certificates)
    : dir(dir), certificate(certificates.serverCertificate()), key(certificates.serverKey())
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

SmtpTestServer::~SmtpTestServer()
{
    stop();
}

bool SmtpTestServer::start(const QStringList &arguments)
{
    // There are up to three tries, each on a fresh port, and the process is stopped between tries
    // so the next one can start.
    for (int i = 0; i < attempts; ++i) {
        if (tryStart(arguments))
            return true;
        stop();
    }
    return false;
}

// A port found free may be taken before the server binds it; the server then
// says so and another port is tried.
bool SmtpTestServer::tryStart(const QStringList &arguments)
{
    listenPort = FreePort::tcp();
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{ZELVAN_SMTP_SERVER_SCRIPT, "--port", QString::number(listenPort),
                              "--cert", certificate, "--key", key, "--dir", dir, "--user", user,
                              "--password", password} +
                      arguments);
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(startMs) && process.state() != QProcess::NotRunning) {
        // The server's first line decides: "ready" means it listens, and anything else, such as a
        // failed bind, fails this try.
        if (process.canReadLine())
            return process.readLine().trimmed() == "ready";
        process.waitForReadyRead(100);
    }
    return false;
}

void SmtpTestServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QList<SmtpTestServer::Mail> SmtpTestServer::mails() const
{
    QList<Mail> found;
    for (int i = 1;; ++i) {
        // Mails are numbered from 1 with four digits, so the seventh is mail-0007.json with
        // mail-0007.eml beside it. The first missing or empty JSON ends the list.
        const QString base = dir + QStringLiteral("/mail-%1").arg(i, 4, 10, QLatin1Char('0'));
        const QJsonObject meta = QJsonDocument::fromJson(readFile(base + ".json")).object();
        if (meta.isEmpty())
            return found;
        // A missing .eml gives empty content rather than dropping the mail.
        found.append({readFile(base + ".eml"), meta.value("from").toString(),
                      strings(meta.value("to").toArray()), meta.value("login").toString()});
    }
}

QJsonObject SmtpTestServer::stats() const
{
    // A missing or unreadable stats.json gives an empty object, so sessions() is empty and both
    // counts are 0.
    return QJsonDocument::fromJson(readFile(dir + "/stats.json")).object();
}

QList<QStringList> SmtpTestServer::sessions() const
{
    QList<QStringList> found;
    const QJsonArray all = stats().value("sessions").toArray();
    for (const QJsonValue &session : all)
        found.append(strings(session.toArray()));
    return found;
}

int SmtpTestServer::openSessions() const
{
    return stats().value("open").toInt();
}

int SmtpTestServer::maxOpen() const
{
    return stats().value("max_open").toInt();
}
