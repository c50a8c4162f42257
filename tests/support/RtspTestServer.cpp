/*
 * Starts the Python RTSP server in the chosen mode and learns its port from the first line it
 * prints. Later lines are counted by clients(), one for each "CLIENT". Refuse starts nothing and
 * only reserves a free port number.
 */
#include "tests/support/RtspTestServer.h"

#include "tests/support/FreePort.h"

#include <QElapsedTimer>

namespace {

// GStreamer loads its plug-ins at the first start of a fresh machine.
constexpr int startMs = 60000;

const char *modeName(RtspTestServer::Mode mode)
{
    switch (mode) {
    case RtspTestServer::Mode::Hang:
        return "hang";
    case RtspTestServer::Mode::Silent:
        return "silent";
    case RtspTestServer::Mode::Close:
        return "close";
    default:
        // Serve lands here; Refuse never does, because start() returns before naming a mode.
        return "serve";
    }
}

} // namespace

const QString RtspTestServer::user = QStringLiteral("camera");
const QString RtspTestServer::password = QStringLiteral("p@ss:w/rd");

RtspTestServer::~RtspTestServer()
{
    stop();
}

bool RtspTestServer::start(Mode mode)
{
    stop();
    // The old server is stopped first, so this one's output is read from its first line, and the
    // client count starts again from zero.
    clientCount = 0;
    if (mode == Mode::Refuse) {
        listenPort = FreePort::tcp();
        return listenPort != 0;
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"),
                  {ZELVAN_RTSP_SERVER_SCRIPT, "--mode", modeName(mode), "--user", user,
                   "--password", password});
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(startMs) && process.state() != QProcess::NotRunning) {
        if (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            // Only a first line such as "PORT 8554" yields a port; any other first line fails the
            // start.
            listenPort = line.startsWith("PORT ") ? line.mid(5).toUShort() : 0;
            return listenPort != 0;
        }
        process.waitForReadyRead(100);
    }
    return false;
}

void RtspTestServer::stop()
{
    listenPort = 0;
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QUrl RtspTestServer::url(const QString &path, const QString &userName,
                         const QString &userPassword) const
{
    QUrl url;
    url.setScheme(QStringLiteral("rtsp"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(listenPort);
    url.setPath(path);
    url.setUserName(userName);
    url.setPassword(userPassword);
    return url;
}

int RtspTestServer::clients()
{
    // Reads only the lines already buffered, without waiting, so the count can lag behind the
    // connections.
    while (process.canReadLine()) {
        if (process.readLine().trimmed() == "CLIENT")
            ++clientCount;
    }
    return clientCount;
}
