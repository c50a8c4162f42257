// The root's event store, opened at construction.
#include "app/OrvikConfig.h"
#include "core/AppGlobals.h"
#include "core/StopRequest.h"
#include "core/SystemClock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

QStringList g_messages;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg)
        g_messages << text;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestEventStore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void eventStoreOpenedAtConstruction();
    void eventStoreUnopenableIsReported();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void TestEventStore::init()
{
    dir = std::make_unique<QTemporaryDir>();
    AppGlobals::setBaseDir(dir->path());
    StopRequest::resetForTest();
    g_messages.clear();
    qInstallMessageHandler(collect);
}

void TestEventStore::cleanup()
{
    qInstallMessageHandler(nullptr);
}

void TestEventStore::eventStoreOpenedAtConstruction()
{
    SystemClock clock;
    OrvikConfig config(clock);
    QVERIFY(config.eventStore.isOpen());
    QCOMPARE(readAll(dir->path() + "/Events/C2000PP.bin"), QByteArray(1, '\x10'));
    QCOMPARE(config.eventStore.append(QByteArray(16, 'e')), 0);
    QVERIFY(g_messages.isEmpty());
}

void TestEventStore::eventStoreUnopenableIsReported()
{
    writeFile(dir->path() + "/Events", "not a directory");
    SystemClock clock;
    OrvikConfig config(clock);
    QVERIFY(!config.eventStore.isOpen());
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith("[SimpleFileDB::openFile] " + dir->path() +
                                          "/Events/C2000PP.bin: "));
    QCOMPARE(StopRequest::exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEventStore)
#include "tst_eventstore.moc"
