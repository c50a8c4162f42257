// The sync thread of a record file: each request is answered by a sync that
// starts after it, requests that meet a sync under way share the next one,
// and a failure comes back with its reason.
#include "core/DurableSync.h"

#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>

class TestDurableSync : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requestsMeetingASyncShareTheNext();
    void failureComesBackWithItsReason();
    void nothingAttachedNothingAsked();

private:
    // The answers as the owner's thread receives them.
    void listen(DurableSync &sync);

    QList<QVariantList> answers;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QFile> file;
};

void TestDurableSync::init()
{
    dir = std::make_unique<QTemporaryDir>();
    file = std::make_unique<QFile>(dir->filePath("store.bin"));
    QVERIFY(file->open(QIODevice::ReadWrite));
}

void TestDurableSync::listen(DurableSync &sync)
{
    answers.clear();
    connect(&sync, &DurableSync::synced, this,
            [this](quint64 ticket, bool ok, const QString &error) {
                answers.append({ticket, ok, error});
            });
}

void TestDurableSync::cleanup()
{
    file.reset();
    dir.reset();
}

void TestDurableSync::requestsMeetingASyncShareTheNext()
{
    DurableSync sync;
    QSemaphore release;
    std::atomic<int> syncs{0};
    sync.setSyncStep([&](int fd) {
        ++syncs;
        release.tryAcquire(1, 20000);
        return fd >= 0;
    });
    listen(sync);
    QVERIFY(sync.attach(int(file->handle())));
    QCOMPARE(sync.request(), quint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(syncs.load(), 1, 10000);
    // Written after the first sync started: not covered by it.
    QCOMPARE(sync.request(), quint64(2));
    QCOMPARE(sync.request(), quint64(3));
    release.release(2);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 10000);
    QCOMPARE(syncs.load(), 2);
    QCOMPARE(answers.at(0), (QVariantList{quint64(1), true, QString()}));
    QCOMPARE(answers.at(1), (QVariantList{quint64(3), true, QString()}));
}

void TestDurableSync::failureComesBackWithItsReason()
{
    DurableSync sync;
    sync.setSyncStep([](int) {
        errno = EIO;
        return false;
    });
    listen(sync);
    QVERIFY(sync.attach(int(file->handle())));
    // The file may close first: the thread syncs its own descriptor.
    file->close();
    QCOMPARE(sync.request(), quint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);
    QCOMPARE(answers.at(0),
             (QVariantList{quint64(1), false, QString::fromLocal8Bit(std::strerror(EIO))}));
}

void TestDurableSync::nothingAttachedNothingAsked()
{
    DurableSync sync;
    QVERIFY(!sync.attach(-1));
    QCOMPARE(sync.request(), quint64(0));
}

QTEST_GUILESS_MAIN(TestDurableSync)
#include "tst_durablesync.moc"
