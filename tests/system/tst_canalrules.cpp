// The canal rules the configuration tool and other clients rely on, over the
// real server: a null byte array's header (length -1) is passed over on both
// channels, several operators behind one address are served at once, and
// canal data sent before the login is dropped while the connection stays.
#include "tests/support/FreePort.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/canal/TcpCanalClient.h"
#include "tests/support/system/AppRunner.h"

#include <QSettings>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {
constexpr int bound = 20000;
constexpr quint8 monitoringCanal = 2;
constexpr qint8 getEventCount = 8;
constexpr qint8 eventCount = 9;
const QByteArray nullArrayHeader = QByteArray::fromHex("bffaffffffff");

// The server in an application directory of its own, listening for TCP on a
// free port.
class Server {
public:
    bool start()
    {
        return app.startListening(port,
                                  [this](quint16 tcpPort) { return app.writeServerPort(tcpPort); });
    }

    bool reach(TcpCanalClient &client)
    {
        if (!app.waitFor(
                [&] {
                    return client.connectToServer(QHostAddress::LocalHost, port, QHostAddress(),
                                                  200);
                },
                bound))
            return false;
        // The installation's pass phrases are there once the server listens.
        QSettings installation(app.baseDir() + "/installation.ini", QSettings::IniFormat);
        installation.setIniCodec("UTF-8");
        client.setPassPhrases(installation.value("Login/DefaultPassPhrase1").toString(),
                              installation.value("Login/DefaultPassPhrase2").toString());
        client.keepSending(1000);
        return true;
    }

    bool reach(LocalCanalClient &client)
    {
        return app.waitFor([&] { return client.connectToServer(app.localServerName(), 200); },
                           bound);
    }

    bool stop()
    {
        app.sendSignal(SIGTERM);
        return app.waitForExit(bound) && app.exitStatus() == 0 && !app.hasFaultReport();
    }

    AppRunner app;
    quint16 port = FreePort::tcp();
};

// Asks the monitoring canal for the stored event count over TCP.
bool eventCountAnswered(TcpCanalClient &client)
{
    client.sendSealed(monitoringCanal, TcpCanalClient::message(getEventCount));
    QByteArray reply;
    return client.waitForSealedMessage(monitoringCanal, eventCount, reply, bound);
}
} // namespace

class TestCanalRules : public QObject {
    Q_OBJECT
private slots:
    void nullArrayHeaderPassedOver();
    void operatorsBehindOneAddressServed();
    void canalDataBeforeLoginDropped();
};

void TestCanalRules::nullArrayHeaderPassedOver()
{
    Server server;
    QVERIFY(server.start());

    LocalCanalClient local;
    QVERIFY(server.reach(local));
    local.subscribe({monitoringCanal});
    local.sendRaw(nullArrayHeader + LocalCanalClient::frame(
                                        monitoringCanal, LocalCanalClient::message(getEventCount)));
    QByteArray reply;
    QVERIFY(local.waitForMessage(monitoringCanal, eventCount, reply, bound));
    QVERIFY(local.isConnected());

    TcpCanalClient tcp;
    QVERIFY(server.reach(tcp));
    tcp.sendRaw(nullArrayHeader +
                TcpCanalClient::frame(0, TcpCanalClient::message(TcpCanalClient::loginCode,
                                                                 QStringLiteral("C2000PP"))));
    bool accepted = false;
    QByteArray challenge;
    QVERIFY(tcp.waitForLoginReply(accepted, challenge, bound));
    QVERIFY(accepted);
    tcp.sendAnswer(tcp.answerFor(challenge));
    QVERIFY(tcp.waitForAnswerReply(accepted, bound));
    QVERIFY(accepted);
    tcp.subscribe({monitoringCanal});
    tcp.sendRaw(
        nullArrayHeader +
        TcpCanalClient::frame(monitoringCanal, tcp.seal(TcpCanalClient::message(getEventCount))));
    QVERIFY(tcp.waitForSealedMessage(monitoringCanal, eventCount, reply, bound));
    QVERIFY(tcp.isConnected());

    QVERIFY(!server.app.logText("CanalLocalServer.log").contains("Данные повреждены"));
    QVERIFY(!server.app.logText("CanalSTcpServer.log").contains("Данные повреждены"));
    local.disconnectFromServer();
    tcp.disconnectFromServer();
    QVERIFY2(server.stop(), qPrintable(server.app.standardError()));
}

// An office behind one NAT address, or several tools on one workstation: all
// of them logged in at once, and each served.
void TestCanalRules::operatorsBehindOneAddressServed()
{
    Server server;
    QVERIFY(server.start());
    std::vector<std::unique_ptr<TcpCanalClient>> operators;
    for (int i = 0; i < 6; ++i) {
        operators.push_back(std::make_unique<TcpCanalClient>());
        QVERIFY(server.reach(*operators.back()));
        QVERIFY2(operators.back()->logIn(), qPrintable(QString::number(i)));
        operators.back()->subscribe({monitoringCanal});
    }
    for (const auto &client : operators) {
        QVERIFY(client->isConnected());
        QVERIFY(eventCountAnswered(*client));
    }
    QVERIFY(!server.app.logText("CanalSTcpServer.log").contains("Превышено число подключений"));
    for (const auto &client : operators)
        client->disconnectFromServer();
    QVERIFY2(server.stop(), qPrintable(server.app.standardError()));
}

// Before its login a connection's canal data goes nowhere, whatever it holds,
// and nothing is sent back; the connection stays and may log in.
void TestCanalRules::canalDataBeforeLoginDropped()
{
    Server server;
    QVERIFY(server.start());
    TcpCanalClient client;
    QVERIFY(server.reach(client));
    client.subscribe({1, monitoringCanal});
    client.sendSealed(monitoringCanal, TcpCanalClient::message(getEventCount));
    client.sendFrame(monitoringCanal, TcpCanalClient::message(getEventCount));
    client.sendFrame(1, QByteArray(64, '\x5a'));
    // The Login is handled after the frames before it: by its reply they
    // have all been read.
    bool accepted = false;
    QByteArray challenge;
    client.sendLogin();
    QVERIFY(client.waitForLoginReply(accepted, challenge, bound));
    QVERIFY(accepted);
    for (const TcpCanalClient::Frame &frame : client.pendingFrames())
        QCOMPARE(frame.canal, quint8(0));
    QVERIFY(client.isConnected());

    client.sendAnswer(client.answerFor(challenge));
    QVERIFY(client.waitForAnswerReply(accepted, bound));
    QVERIFY(accepted);
    QVERIFY(eventCountAnswered(client));
    QByteArray more;
    QVERIFY(!client.waitForSealedMessage(monitoringCanal, eventCount, more, 0));
    const QString journal = server.app.logText("CanalSTcpServer.log");
    QVERIFY(!journal.contains("Ошибка расшифровки"));
    QVERIFY(!journal.contains("Отключение"));
    client.disconnectFromServer();
    QVERIFY2(server.stop(), qPrintable(server.app.standardError()));
}

QTEST_GUILESS_MAIN(TestCanalRules)
#include "tst_canalrules.moc"
