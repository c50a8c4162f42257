// The root's event store, opened at construction.
#include "app/OrvikConfig.h"
#include "core/StopRequest.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeClock.h"

#include <QTest>

#include <memory>

class TestEventStore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void eventStoreOpenedAtConstruction();
    void eventStoreUnopenableIsReported();

private:
    std::unique_ptr<AppFixture> app;
};

void TestEventStore::init()
{
    app = std::make_unique<AppFixture>();
    QVERIFY(app->isValid());
    // Criticals are captured so the tests can count and read them.
    app->captureCriticals();
}

void TestEventStore::cleanup()
{
    app.reset();
}

void TestEventStore::eventStoreOpenedAtConstruction()
{
    FakeClock clock;
    OrvikConfig config(clock);
    QVERIFY(config.eventStore.isOpen());
    // Constructing the root opens the store, creating its file with the single header byte 10 and
    // no records.
    QCOMPARE(app->read("/Events/C2000PP.bin"), QByteArray(1, '\x10'));
    // The first 16-byte record appended gets 0, and no critical is raised.
    QCOMPARE(config.eventStore.append(QByteArray(16, 'e')), 0);
    QVERIFY(app->criticals().isEmpty());
}

void TestEventStore::eventStoreUnopenableIsReported()
{
    // A plain file at /Events blocks the store's directory.
    QVERIFY(app->write("/Events", "not a directory"));
    FakeClock clock;
    OrvikConfig config(clock);
    QVERIFY(!config.eventStore.isOpen());
    // The failure is one critical naming the file. The exit code stays 0, so the server goes on
    // without the store.
    QCOMPARE(app->criticals().size(), 1);
    QVERIFY(app->criticals().first().startsWith("[SimpleFileDB::openFile] " +
                                                app->path("/Events/C2000PP.bin: ")));
    QCOMPARE(StopRequest::exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEventStore)
#include "tst_eventstore.moc"
