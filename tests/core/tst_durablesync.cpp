// The sync thread of a record file: each request is answered by a sync that
// starts after it, requests that meet a sync under way share the next one,
// and a failure comes back with its reason; folders given with the file are
// synced after it until each has succeeded once. A stop waits for the sync under
// way a few seconds at most, and a sync left behind never answers.
#include "core/DurableSync.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

class TestDurableSync : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requestsMeetingASyncShareTheNext();
    void failureComesBackWithItsReason();
    void foldersSyncUntilEachSucceeds();
    void nothingAttachedNothingAsked();
    void stopWaitsForASyncThatEnds();
    void stopLeavesAHangingSyncBehind();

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

// A file created while the program runs: its name and the folders made for
// it are synced after the file. A folder that fails (here it is gone) makes
// the sync fail, with its name and reason, until it succeeds once; then it
// is not tried again.
void TestDurableSync::foldersSyncUntilEachSucceeds()
{
    const QString kept = dir->path();
    const QString gone = dir->filePath("made");
    DurableSync sync;
    std::atomic<int> syncs{0};
    sync.setSyncStep([&syncs](int fd) {
        ++syncs;
        return ::fdatasync(fd) == 0;
    });
    listen(sync);
    QVERIFY(sync.attach(int(file->handle()), {kept, gone}));

    QCOMPARE(sync.request(), quint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);
    const QString missing = gone + ": fsync: " + QString::fromLocal8Bit(std::strerror(ENOENT));
    QCOMPARE(answers.at(0), (QVariantList{quint64(1), false, missing}));

    QVERIFY(QDir().mkdir(gone));
    QCOMPARE(sync.request(), quint64(2));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 10000);
    QCOMPARE(answers.at(1), (QVariantList{quint64(2), true, QString()}));

    QVERIFY(QDir().rmdir(gone));
    QCOMPARE(sync.request(), quint64(3));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, 10000);
    QCOMPARE(answers.at(2), (QVariantList{quint64(3), true, QString()}));
    // The file itself was synced for each.
    QCOMPARE(syncs.load(), 3);
}

void TestDurableSync::nothingAttachedNothingAsked()
{
    DurableSync sync;
    QVERIFY(!sync.attach(-1));
    QCOMPARE(sync.request(), quint64(0));
}

// A slow disk: the sync under way ends within the bound and the stop waits
// for it.
void TestDurableSync::stopWaitsForASyncThatEnds()
{
    auto started = std::make_shared<QSemaphore>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        DurableSync sync;
        sync.setSyncStep([started, ended](int) {
            started->release();
            // The disk takes its time, well within the bound.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            *ended = true;
            return true;
        });
        QVERIFY(sync.attach(int(file->handle())));
        sync.request();
        QVERIFY(started->tryAcquire(1, 10000));
    }
    QVERIFY(ended->load());
}

// A dead disk: the sync never comes back while the stop waits. The stop ends
// after its bound; the sync, once it does come back, answers nobody, and the
// thread then lets go of everything it held.
void TestDurableSync::stopLeavesAHangingSyncBehind()
{
    auto disk = std::make_shared<QSemaphore>();
    auto syncing = std::make_shared<std::atomic<int>>(-1);
    std::weak_ptr<QSemaphore> heldByThread = disk;
    QElapsedTimer stopping;
    {
        DurableSync sync;
        listen(sync);
        sync.setSyncStep([disk, syncing](int fd) {
            *syncing = fd;
            disk->tryAcquire(1, 60000);
            return true;
        });
        QVERIFY(sync.attach(int(file->handle())));
        sync.request();
        QTRY_VERIFY_WITH_TIMEOUT(syncing->load() >= 0, 10000);
        stopping.start();
    }
    const qint64 stopMs = stopping.elapsed();
    QVERIFY2(stopMs < DurableSync::stopBoundMs + 5000, qPrintable(QString::number(stopMs)));
    const QString duplicate = QStringLiteral("/proc/self/fd/%1").arg(syncing->load());
    QCOMPARE(QFileInfo(duplicate).canonicalFilePath(), QFileInfo(*file).canonicalFilePath());

    disk->release();
    disk.reset();
    QTRY_VERIFY_WITH_TIMEOUT(heldByThread.expired(), 10000);
    QCoreApplication::processEvents();
    QVERIFY(answers.isEmpty());
    QVERIFY(QFileInfo(duplicate).canonicalFilePath() != QFileInfo(*file).canonicalFilePath());
}

QTEST_GUILESS_MAIN(TestDurableSync)
#include "tst_durablesync.moc"
