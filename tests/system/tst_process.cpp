// The real server binary, started in application directories of its own:
// one copy per installation, orderly stops, and a fatal stop that neither
// aborts nor touches the file that caused it.
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/system/AppRunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>

#include <csignal>

namespace {
constexpr int startBound = 15000;
constexpr int stopBound = 15000;

bool isUp(AppRunner &app)
{
    return app.waitFor([&] { return QFile::exists(app.baseDir() + "/Events/C2000PP.bin"); },
                       startBound) &&
           app.isRunning();
}

void stopNormally(AppRunner &app)
{
    app.sendSignal(SIGTERM);
    QVERIFY(app.waitForExit(stopBound));
    QCOMPARE(app.exitStatus(), 0);
    QVERIFY2(!app.hasFaultReport(), qPrintable(app.standardError()));
}

// A signal mask of the process from its status ("SigBlk" held back,
// "SigCgt" handled); 0 when it cannot be read.
quint64 signalMask(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = field + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestProcess : public QObject {
    Q_OBJECT
private slots:
    void stopsInOrderOnSignal_data();
    void stopsInOrderOnSignal();
    void signalStormStopsOnce();
    void signalDuringSetUpStopsInOrder();
    void secondCopyIsRefused();
    void killedCopyDoesNotBlockNextStart();
    void copyInAnotherDirectoryRunsBeside();
    void badEventStoreHeaderStopsWithoutAbort();
};

void TestProcess::stopsInOrderOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestProcess::stopsInOrderOnSignal()
{
    QFETCH(int, signalNumber);
    AppRunner app;
    QVERIFY(app.start());
    QVERIFY(isUp(app));
    app.sendSignal(signalNumber);
    QVERIFY(app.waitForExit(stopBound));
    QCOMPARE(app.exitStatus(), 0);
    QVERIFY2(!app.hasFaultReport(), qPrintable(app.standardError()));
    QCOMPARE(app.logText("Fatal.log"), QString());
}

void TestProcess::signalStormStopsOnce()
{
    AppRunner app;
    QVERIFY(app.start());
    QVERIFY(isUp(app));
    for (int i = 0; i < 500 && app.isRunning(); ++i)
        app.sendSignal(i % 2 ? SIGINT : SIGTERM);
    QVERIFY(app.waitForExit(stopBound));
    QCOMPARE(app.exitStatus(), 0);
    QVERIFY2(!app.hasFaultReport(), qPrintable(app.standardError()));
}

// A stop asked for while the process is still being set up, before it can
// handle the signal, is held until it can, and ends in order. The set-up is
// short: a start whose window the test misses is stopped and the next one
// watched; one of them shows the signal held.
void TestProcess::signalDuringSetUpStopsInOrder()
{
    constexpr quint64 term = quint64(1) << (SIGTERM - 1);
    AppRunner app;
    for (int attempt = 0; attempt < 10; ++attempt) {
        QVERIFY(app.start());
        bool held = false;
        QElapsedTimer watching;
        watching.start();
        while (!held && watching.elapsed() < startBound) {
            held = signalMask(app.pid(), "SigBlk") & term;
            if (!held && (signalMask(app.pid(), "SigCgt") & term))
                break;
            QThread::usleep(200);
        }
        if (!held) {
            QVERIFY(isUp(app));
            stopNormally(app);
            continue;
        }
        stopNormally(app);
        return;
    }
    QFAIL("the signal was handled, never held, while the process was set up");
}

void TestProcess::secondCopyIsRefused()
{
    AppRunner first;
    QVERIFY(first.start());
    QVERIFY(isUp(first));

    AppRunner second(first.baseDir());
    QVERIFY(second.start());
    QVERIFY(second.waitForExit(startBound));
    QCOMPARE(second.exitStatus(), 255);
    const QString message = QStringLiteral("Попытка запустить вторую копию программы");
    QVERIFY(second.standardError().contains("Critical: " + message));
    QVERIFY(first.logText("Critical.log").contains("] " + message));
    QVERIFY2(!second.hasFaultReport(), qPrintable(second.standardError()));

    QTest::qWait(200);
    QVERIFY(first.isRunning());
    stopNormally(first);
}

void TestProcess::killedCopyDoesNotBlockNextStart()
{
    AppRunner first;
    QVERIFY(first.start());
    QVERIFY(isUp(first));
    first.sendSignal(SIGKILL);
    QVERIFY(first.waitForExit(stopBound));

    AppRunner next(first.baseDir());
    QVERIFY(next.start());
    QVERIFY(!next.waitFor([&] { return !next.isRunning(); }, 1500));
    // Serving, not merely running: a start held up on the dead copy's
    // traces would neither serve nor stop.
    LocalCanalClient client;
    QVERIFY(next.waitFor([&] { return client.connectToServer(next.localServerName(), 200); },
                         startBound));
    client.disconnectFromServer();
    QVERIFY(!next.logText("Critical.log").contains(QStringLiteral("вторую копию")));
    stopNormally(next);
}

void TestProcess::copyInAnotherDirectoryRunsBeside()
{
    AppRunner first;
    AppRunner other;
    QVERIFY(first.start());
    QVERIFY(isUp(first));
    QVERIFY(other.start());
    QVERIFY(isUp(other));
    QVERIFY(!other.waitFor([&] { return !other.isRunning(); }, 1000));
    stopNormally(other);
    stopNormally(first);
}

void TestProcess::badEventStoreHeaderStopsWithoutAbort()
{
    AppRunner app;
    const QString store = app.baseDir() + "/Events/C2000PP.bin";
    QVERIFY(QDir().mkpath(app.baseDir() + "/Events"));
    const QByteArray content = QByteArray::fromHex("06") + QByteArray(12, 'x');
    {
        QFile file(store);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QVERIFY(app.start());
    QVERIFY(app.waitForExit(startBound));
    QCOMPARE(app.exitStatus(), 255);
    QVERIFY2(!app.hasFaultReport(), qPrintable(app.standardError()));
    const QString expected =
        QStringLiteral("[SimpleFileDB::openFile]: Не совпадает размер записи файла %1").arg(store);
    QVERIFY(app.logText("Fatal.log").contains(expected));
    QVERIFY(app.standardError().contains("Fatal: " + expected));
    QCOMPARE(fileBytes(store), content);
}

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
