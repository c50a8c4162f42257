// The process's own connections on loopback: only those to the port named
// lose Nagle's algorithm, each once; the other connections, and the
// accepted ends of the same ones, keep it.
#include "notify/telegram/TcpLowDelay.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

class tst_TcpLowDelay : public QObject {
    Q_OBJECT

private slots:
    void onlyConnectionsToThePort();
};

namespace {

bool lowDelay(QAbstractSocket &socket)
{
    return socket.socketOption(QAbstractSocket::LowDelayOption).toInt() != 0;
}

std::unique_ptr<QTcpSocket> connectTo(QTcpServer &server)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
    return socket;
}

} // namespace

void tst_TcpLowDelay::onlyConnectionsToThePort()
{
    QTcpServer service;
    QTcpServer other;
    QVERIFY(service.listen(QHostAddress::LocalHost));
    QVERIFY(other.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> toService;
    toService.push_back(connectTo(service));
    toService.push_back(connectTo(service));
    const std::unique_ptr<QTcpSocket> toOther = connectTo(other);
    for (const auto &socket : toService)
        QVERIFY(socket->waitForConnected(5000));
    QVERIFY(toOther->waitForConnected(5000));
    QVERIFY(service.waitForNewConnection(5000));
    QTcpSocket *accepted = service.nextPendingConnection();
    QVERIFY(accepted != nullptr);
    QVERIFY(!lowDelay(*toService.front()));
    QCOMPARE(TcpLowDelay::connectionsTo(service.serverPort()).size(), 2);

    QCOMPARE(TcpLowDelay::apply(service.serverPort()), 2);
    for (const auto &socket : toService)
        QVERIFY(lowDelay(*socket));
    QVERIFY(!lowDelay(*toOther));
    QVERIFY(!lowDelay(*accepted));
    QCOMPARE(TcpLowDelay::apply(service.serverPort()), 0);
}

QTEST_GUILESS_MAIN(tst_TcpLowDelay)
#include "tst_tcplowdelay.moc"
