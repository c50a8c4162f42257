/*
 * Runs a server next to the panel simulator and drives its main client. start opens the
 * simulator's TCP listener, lets AppRunner::startListening write settings and start the server (it
 * may replace port), then connects the main client. Local and TCP connections both subscribe to
 * the configuration and monitoring canals and then wait for the version reply that ends setup.
 * send, take and pending use the main client, chosen by overTcp; takeOther uses the other one.
 * restart drops both clients, stops the server, starts it over the files it left, and reconnects.
 */
#include "tests/support/system/ServerRig.h"

#include "core/Paths.h"
#include "panel/model/ConfigC2000PP.h"
#include "tests/support/FreePort.h"
#include "tools/fixtures/FixtureImage.h"

#include <QFile>
#include <QSettings>

#include <csignal>

namespace {

// The version request and the reply awaited share this code.
constexpr qint8 versionCode = 10;

// Answered once every frame sent before it has been handled, the canal
// list among them: from then on the client hears every broadcast.
QByteArray versionRequest()
{
    return LocalCanalClient::message(versionCode, qint8(1));
}

} // namespace

ServerRig::ServerRig(bool tcp, const QString &directory)
    : overTcp(tcp), port(FreePort::tcp()), configImage(FixtureImage().image()), app(directory)
{
}

bool ServerRig::start()
{
    if (!panel.listenTcp() ||
        !app.startListening(port, [this](quint16) { return writeSettings(); }))
        return false;
    return overTcp ? connectTcp(tcp) : connectLocal(local);
}

bool ServerRig::writeSettings()
{
    ConfigC2000PP config = FixtureImage::configWith(configImage);
    return app.writeLinkSettings(panel.tcpPort(), port) &&
           (portSettings.isEmpty() ||
            app.writeFile(QStringLiteral("/Base/port.ini"), portSettings.toLatin1())) &&
           config.save(basePath(Paths::configPP));
}

QString ServerRig::localServerName() const
{
    return app.localServerName();
}

bool ServerRig::connectLocal(LocalCanalClient &client)
{
    // Each connect try takes 200 ms and is repeated up to bound, because the local server may not
    // be listening yet.
    if (!app.waitFor([&] { return client.connectToServer(localServerName(), 200); }, bound))
        return false;
    QByteArray reply;
    // The subscription is sent before the version request, so the reply also means the
    // subscription was handled.
    client.subscribe({configCanal, monitoringCanal});
    client.sendFrame(configCanal, versionRequest());
    return client.waitForMessage(configCanal, versionCode, reply);
}

QString ServerRig::defaultPassPhrase(int n) const
{
    // An unset key gives an empty pass phrase.
    QSettings installation(app.baseDir() + "/installation.ini", QSettings::IniFormat);
    installation.setIniCodec("UTF-8");
    return installation.value(QStringLiteral("Login/DefaultPassPhrase%1").arg(n)).toString();
}

bool ServerRig::connectTcp(TcpCanalClient &client)
{
    // The installation's pass phrases are there once the server listens.
    if (!reach(client, port))
        return false;
    // The defaults are used only when both members are empty; if either is set, both come from the
    // members.
    return passPhrase1.isEmpty() && passPhrase2.isEmpty()
               ? logIn(client, defaultPassPhrase(1), defaultPassPhrase(2))
               : logIn(client, passPhrase1, passPhrase2);
}

bool ServerRig::connectOther()
{
    // The other client is of the opposite kind to the main one.
    return overTcp ? connectLocal(local) : connectTcp(tcp);
}

bool ServerRig::connectTcp(TcpCanalClient &client, quint16 tcpPort, const QString &pwd1,
                           const QString &pwd2)
{
    return reach(client, tcpPort) && logIn(client, pwd1, pwd2);
}

bool ServerRig::reach(TcpCanalClient &client, quint16 tcpPort)
{
    if (app.waitFor(
            [&] {
                // The connection has no fixed source address and each try has 200 ms.
                return client.connectToServer(QHostAddress::LocalHost, tcpPort, QHostAddress(),
                                              200);
            },
            bound))
        return true;
    qWarning("no TCP connection to port %u", tcpPort);
    return false;
}

bool ServerRig::logIn(TcpCanalClient &client, const QString &pwd1, const QString &pwd2)
{
    client.setPassPhrases(pwd1, pwd2);
    if (!client.logIn()) {
        qWarning("login on port %u refused or unanswered (%s)", client.socket().peerPort(),
                 client.isConnected() ? "still connected" : "disconnected");
        return false;
    }
    // Keep-alives start right after login, before any wait, so the server does not drop the
    // connection during setup.
    client.keepSending(1000);
    client.subscribe({configCanal, monitoringCanal});
    client.sendSealed(configCanal, versionRequest());
    QByteArray reply;
    // Over TCP the version reply arrives sealed and is unsealed before its code is matched.
    if (client.waitForSealedMessage(configCanal, versionCode, reply))
        return true;
    qWarning("no version reply after the login");
    return false;
}

void ServerRig::send(quint8 canal, const QByteArray &payload)
{
    // The same payload goes sealed over TCP and as a plain frame over the local socket.
    if (overTcp)
        tcp.sendSealed(canal, payload);
    else
        local.sendFrame(canal, payload);
}

bool ServerRig::take(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs)
{
    return overTcp ? tcp.waitForSealedMessage(canal, code, payload, timeoutMs)
                   : local.waitForMessage(canal, code, payload, timeoutMs);
}

QList<LocalCanalClient::Frame> ServerRig::pending() const
{
    return overTcp ? tcp.pendingPlain() : local.pendingFrames();
}

bool ServerRig::takeOther(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs)
{
    return overTcp ? local.waitForMessage(canal, code, payload, timeoutMs)
                   : tcp.waitForSealedMessage(canal, code, payload, timeoutMs);
}

qint32 ServerRig::storedEvents()
{
    constexpr qint8 getEventCount = 8;
    constexpr qint8 eventCount = 9;
    send(monitoringCanal, LocalCanalClient::message(getEventCount));
    QByteArray reply;
    qint8 code = 0;
    qint32 count = -1;
    // -1 when no reply comes within replyBound or it does not read as a code and a 32-bit count.
    if (!take(monitoringCanal, eventCount, reply) ||
        !LocalCanalClient::readMessage(reply, code, count))
        return -1;
    return count;
}

QList<EventC2000PP> ServerRig::storedRecords() const
{
    QFile file(storePath());
    QList<EventC2000PP> events;
    if (!file.open(QIODevice::ReadOnly))
        return events;
    // The file's first byte is skipped, and a trailing partial record is ignored: with records of
    // R bytes, 2R + 5 bytes after it give two events.
    const QByteArray bytes = file.readAll().mid(1);
    for (int at = 0; at + EventC2000PP::recordSize <= bytes.size();
         at += EventC2000PP::recordSize) {
        EventC2000PP event;
        event.fromByteArray(bytes.mid(at, EventC2000PP::recordSize));
        events << event;
    }
    return events;
}

bool ServerRig::stop()
{
    app.sendSignal(SIGTERM);
    // A stop succeeds only with an exit within bound, status 0 and no fault report in standard
    // error.
    return app.waitForExit(bound) && app.exitStatus() == 0 && !app.hasFaultReport();
}

bool ServerRig::restart()
{
    local.disconnectFromServer();
    tcp.disconnectFromServer();
    // app.start is used instead of startListening, so the settings are not rewritten and port
    // stays the same.
    if (!stop() || !app.start())
        return false;
    return overTcp ? connectTcp(tcp) : connectLocal(local);
}
