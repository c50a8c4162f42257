// The real server's channels: a monitoring client over the local socket, and
// one that logs in over TCP with the installation's pass phrases and speaks
// sealed messages.
#include "tests/support/FreePort.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/canal/TcpCanalClient.h"
#include "tests/support/system/AppRunner.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTest>

#include <csignal>

namespace {
constexpr int bound = 20000;
constexpr qint8 getEventCount = 8;
constexpr qint8 eventCount = 9;
constexpr qint8 getVersion = 6;
constexpr qint8 version = 7;

void stop(AppRunner &app)
{
    app.sendSignal(SIGTERM);
    QVERIFY(app.waitForExit(bound));
    QCOMPARE(app.exitStatus(), 0);
    QVERIFY2(!app.hasFaultReport(), qPrintable(app.standardError()));
}
} // namespace

class TestChannels : public QObject {
    Q_OBJECT
private slots:
    void localMonitoringClient();
    void sealedTcpClient_data();
    void sealedTcpClient();
    void hostileSettingsLeaveServerRunning();
};

void TestChannels::localMonitoringClient()
{
    AppRunner app;
    QVERIFY(app.start());
    LocalCanalClient client;
    QVERIFY(app.waitFor([&] { return client.connectToServer(app.localServerName(), 200); }, bound));
    client.subscribe({1, 2});
    client.sendMessage(2, getEventCount);
    QByteArray reply;
    QVERIFY(client.waitForMessage(2, eventCount, reply, bound));
    qint8 code = 0;
    qint32 count = -1;
    QVERIFY(LocalCanalClient::readMessage(reply, code, count));
    QCOMPARE(count, 0);
    client.disconnectFromServer();
    stop(app);
}

// The port drawn for the server may be taken by another program before the
// server listens: the server is then started on another one.
void TestChannels::sealedTcpClient_data()
{
    QTest::addColumn<bool>("taken");
    QTest::newRow("free port") << false;
    QTest::newRow("drawn port taken") << true;
}

void TestChannels::sealedTcpClient()
{
    QFETCH(bool, taken);
    AppRunner app;
    const quint16 drawn = FreePort::tcp();
    quint16 port = drawn;
    QTcpServer other;
    QVERIFY(!taken || other.listen(QHostAddress::Any, drawn));
    QVERIFY(
        app.startListening(port, [&app](quint16 tcpPort) { return app.writeServerPort(tcpPort); }));
    QCOMPARE(port != drawn, taken);
    TcpCanalClient client;
    QVERIFY(app.waitFor(
        [&] { return client.connectToServer(QHostAddress::LocalHost, port, QHostAddress(), 200); },
        bound));
    QSettings installation(app.baseDir() + "/installation.ini", QSettings::IniFormat);
    installation.setIniCodec("UTF-8");
    const QString pwd1 = installation.value("Login/DefaultPassPhrase1").toString();
    const QString pwd2 = installation.value("Login/DefaultPassPhrase2").toString();
    QCOMPARE(pwd1.size(), 20);
    QVERIFY(!app.logText("Critical.log").contains(pwd1));
    QVERIFY(!app.logText("CanalSTcpServer.log").contains(pwd1));

    client.setPassPhrases(pwd1, pwd2);
    QVERIFY(client.logIn());
    client.subscribe({1, 2});
    client.sendSealed(2, TcpCanalClient::message(getVersion));
    QByteArray reply;
    QVERIFY(client.waitForSealed(2, reply, bound));
    QCOMPARE(qint8(reply.at(0)), version);
    // The server's own version over the configuration canal.
    client.sendSealed(1, QByteArray::fromHex("0a01"));
    QVERIFY(client.waitForSealed(1, reply, bound));
    QCOMPARE(reply, QByteArray::fromHex("0a020003020000"));
    client.disconnectFromServer();
    stop(app);
}

// Every settings file damaged or crafted with huge counts: each is reported
// and replaced by its defaults, and the server serves on.
void TestChannels::hostileSettingsLeaveServerRunning()
{
    AppRunner app;
    const QByteArray hugeCount = QByteArray::fromHex("ffffffff") + QByteArray(64, '\x7f');
    QDir().mkpath(app.baseDir() + "/Base");
    for (const char *name : {"configADC.bin", "mail.bin", "gsm.bin", "tlgBot.bin", "tlgBotId.bin",
                             "tlgBotRTSP.bin", "mqtt.bin", "opcua.bin", "descriptions.bin"}) {
        QFile file(app.baseDir() + "/Base/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(hugeCount);
    }
    {
        QFile ini(app.baseDir() + "/Base/server.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Connection]\nPort=abc\nPWD1=!!notbase64!!\nPWD2=AAAA\n");
        QFile text(app.baseDir() + "/Base/configPP.cnu");
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(QByteArray(5000, '\xff'));
    }
    QVERIFY(app.start());
    LocalCanalClient client;
    QVERIFY(app.waitFor([&] { return client.connectToServer(app.localServerName(), 200); }, bound));
    client.subscribe({2});
    client.sendMessage(2, getEventCount);
    QByteArray reply;
    QVERIFY(client.waitForMessage(2, eventCount, reply, bound));
    const QString critical = app.logText("Critical.log");
    QVERIFY(critical.contains("mail.bin"));
    QVERIFY(critical.contains("opcua.bin"));
    client.disconnectFromServer();
    stop(app);
}

QTEST_GUILESS_MAIN(TestChannels)
#include "tst_channels.moc"
