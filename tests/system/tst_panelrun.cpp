// The real server beside the panel simulator: the worker builds the root,
// loads the link settings, identifies the panel before anything else, reads
// and acknowledges an event, and still stops cleanly.
#include "tests/support/system/AppRunner.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>

namespace {
constexpr int bound = 20000;

void writePortIni(const QString &baseDir, quint16 port)
{
    QDir().mkpath(baseDir + "/Base");
    QFile file(baseDir + "/Base/port.ini");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[Port]\nOn=true\nType=2\nHost=127.0.0.1\nIPort=%1\nAddressPP=1\n")
                   .arg(port)
                   .toLatin1());
}

bool sawRequest(PanelSimulator &panel, int address)
{
    const auto entries = panel.log().entries();
    return std::any_of(entries.begin(), entries.end(),
                       [address](const RequestLog::Entry &e) { return e.address == address; });
}
} // namespace

class TestPanelRun : public QObject {
    Q_OBJECT
private slots:
    void eventReadAndAcknowledged();
    void fatalStartLeavesPanelAlone();
};

void TestPanelRun::eventReadAndAcknowledged()
{
    PanelSimulator panel;
    QVERIFY(panel.listenTcp());
    AppRunner app;
    writePortIni(app.baseDir(), panel.tcpPort());
    QVERIFY(app.start());

    QVERIFY(app.waitFor([&] { return sawRequest(panel, 46144); }, bound));
    const auto entries = panel.log().entries();
    QVERIFY(!entries.isEmpty());
    QCOMPARE(entries.first().address, 46152);
    QCOMPARE(int(entries.first().function), 3);

    PanelEvent event;
    event.code = 44;
    event.zone = 5;
    event.part = 1;
    panel.model().pushEvent(event);
    QVERIFY(app.waitFor([&] { return panel.model().acknowledgedCount() == 1; }, bound));
    QCOMPARE(panel.model().unread(), 0);
    QVERIFY(!panel.log().overlapSeen());
    QVERIFY(app.waitFor(
        [&] { return QFileInfo(app.baseDir() + "/Events/C2000PP.bin").size() == 17; }, bound));

    app.sendSignal(SIGTERM);
    QVERIFY(app.waitForExit(bound));
    QCOMPARE(app.exitStatus(), 0);
    QVERIFY2(!app.hasFaultReport(), qPrintable(app.standardError()));
    QVERIFY(app.logText("CanalLocalServer.log").contains(QStringLiteral("Останов сервера.")));
}

// A foreign event store stops the server at start; in that time the panel
// link must not come up, or events would be acknowledged that nobody stores.
void TestPanelRun::fatalStartLeavesPanelAlone()
{
    PanelSimulator panel;
    QVERIFY(panel.listenTcp());
    panel.model().pushEvent(PanelEvent{});
    AppRunner app;
    writePortIni(app.baseDir(), panel.tcpPort());
    QDir().mkpath(app.baseDir() + "/Events");
    QFile store(app.baseDir() + "/Events/C2000PP.bin");
    QVERIFY(store.open(QIODevice::WriteOnly));
    store.write(QByteArray(1, '\x06'));
    store.close();

    QVERIFY(app.start());
    QVERIFY(app.waitForExit(bound));
    QCOMPARE(app.exitStatus(), 255);
    QTest::qWait(300);
    QCOMPARE(panel.log().entries().size(), 0);
    QCOMPARE(panel.model().unread(), 1);
    QVERIFY2(!app.hasFaultReport(), qPrintable(app.standardError()));
}

QTEST_GUILESS_MAIN(TestPanelRun)
#include "tst_panelrun.moc"
