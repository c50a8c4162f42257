// The root's record files: the event store opened at construction, and the
// per-zone ADC and counter histories opened on demand, where reading never
// creates a file and one bad history file never stops the server.
#include "app/OrvikConfig.h"
#include "core/StopRequest.h"
#include "tests/support/AppFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

class TestHistoryFiles : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void historyPaths_data();
    void historyPaths();
    void readingNeverCreates();
    void openFailureRetriedLater();
    void wrongHeaderRefusedWithoutStop();

private:
    std::unique_ptr<AppFixture> app;
};

void TestHistoryFiles::init()
{
    app = std::make_unique<AppFixture>();
    QVERIFY(app->isValid());
    // Criticals are captured so failures can be counted and read.
    app->captureCriticals();
}

void TestHistoryFiles::cleanup()
{
    app.reset();
}

void TestHistoryFiles::historyPaths_data()
{
    QTest::addColumn<bool>("counter");
    QTest::addColumn<int>("zone");
    QTest::addColumn<QString>("name");
    QTest::addColumn<char>("header");
    // Zone numbers are padded to three digits. ADC files start with header 06, and counter files
    // with 0c.
    QTest::newRow("adc 7") << false << 7 << "ADC/adc007.bin" << '\x06';
    QTest::newRow("adc 512") << false << 512 << "ADC/adc512.bin" << '\x06';
    QTest::newRow("counter 7") << true << 7 << "ADC/cnt007.bin" << '\x0c';
    QTest::newRow("counter 512") << true << 512 << "ADC/cnt512.bin" << '\x0c';
}

void TestHistoryFiles::historyPaths()
{
    QFETCH(bool, counter);
    QFETCH(int, zone);
    QFETCH(QString, name);
    QFETCH(char, header);
    HistoryFiles config;
    auto open = [&](bool create) {
        return counter ? config.counterFile(quint16(zone), create)
                       : config.adcFile(quint16(zone), create);
    };
    // Opening with create makes the file with only its header byte, owned by the HistoryFiles
    // object.
    SimpleFileDB *file = open(true);
    QVERIFY(file);
    QCOMPARE(file->parent(), &config);
    QCOMPARE(app->read("/" + name), QByteArray(1, header));
    // Later calls, with or without create, return the same object rather than opening the file
    // again.
    QCOMPARE(open(false), file);
    QCOMPARE(open(true), file);
}

void TestHistoryFiles::readingNeverCreates()
{
    HistoryFiles config;
    // Without create, a missing file gives null, and not even the ADC directory is made.
    QCOMPARE(config.adcFile(7, false), nullptr);
    QCOMPARE(config.counterFile(7, false), nullptr);
    QVERIFY(!QFileInfo::exists(app->path("/ADC")));

    // A header followed by one 6-byte record opens as one record.
    QVERIFY(app->write("/ADC/adc007.bin", QByteArray(1, '\x06') + QByteArray(6, 'a')));
    SimpleFileDB *file = config.adcFile(7, false);
    QVERIFY(file);
    QCOMPARE(file->count, 1);
    // Finding a zone's ADC file does not open its counter file.
    QCOMPARE(config.counterFile(7, false), nullptr);
}

void TestHistoryFiles::openFailureRetriedLater()
{
    HistoryFiles config;
    // A plain file at /ADC blocks the directory.
    QVERIFY(app->write("/ADC", "blocks the directory"));
    QCOMPARE(config.adcFile(3, true), nullptr);
    QCOMPARE(app->criticals().size(), 1);
    QVERIFY(QFile::remove(app->path("/ADC")));
    // Once the blocker is gone, the same call succeeds, so a failed open is not remembered and is
    // tried again.
    SimpleFileDB *file = config.adcFile(3, true);
    QVERIFY(file);
    QCOMPARE(app->read("/ADC/adc003.bin"), QByteArray(1, '\x06'));
}

void TestHistoryFiles::wrongHeaderRefusedWithoutStop()
{
    const QString path = app->path("/ADC/cnt009.bin");
    // A counter file that carries the ADC header 06 and 18 bytes.
    const QByteArray content = QByteArray(1, '\x06') + QByteArray(18, 'z');
    QVERIFY(app->write("/ADC/cnt009.bin", content));
    HistoryFiles config;
    QCOMPARE(config.counterFile(9, false), nullptr);
    // Refused with and without create, one critical for each call, and the server keeps running.
    QCOMPARE(config.counterFile(9, true), nullptr);
    QCOMPARE(StopRequest::exitCode(), 0);
    QVERIFY(!StopRequest::requested());
    QCOMPARE(app->criticals().size(), 2);
    QCOMPARE(
        app->criticals().first(),
        QStringLiteral("[SimpleFileDB::openFile]: Не совпадает размер записи файла %1").arg(path));
    // Create does not overwrite a file it refused.
    QCOMPARE(app->read("/ADC/cnt009.bin"), content);
}

QTEST_GUILESS_MAIN(TestHistoryFiles)
#include "tst_historyfiles.moc"
