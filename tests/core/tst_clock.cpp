/*
 * Checks the two clocks that hand out timers: a fake clock whose monotonic and wall time move only
 * through advance and setNow, and a system clock that follows real time. Timers come from
 * createTimer with an owner and signal timeout; singleShot binds a callback to a context object.
 * The fake clock's tests count firings against exact millisecond offsets, while the system clock's
 * tests wait on the event loop and a worker thread with generous timeouts.
 */
#include "core/ClockTimer.h"
#include "core/SystemClock.h"
#include "tests/support/FakeClock.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

// The fake clock is what every unit test's timing rests on, so it must fire
// as the system's clock would: each timer at its own time, in order.
class tst_Clock : public QObject {
    Q_OBJECT
private slots:
    void timersFireInOrderAtTheirTimes();
    void repeatingTimerKeepsItsPace();
    void stoppedOrDestroyedTimerNeverFires();
    void singleShotNeedsItsContext();
    void wallTimeFollowsAndCanBeSet();
    void systemClockFires();
    void systemTimerMovesWithItsOwner();
};

void tst_Clock::timersFireInOrderAtTheirTimes()
{
    FakeClock clock;
    QObject owner;
    QList<QPair<QString, qint64>> fired;
    const qint64 start = clock.monotonicMs();
    auto add = [&](const QString &name, int ms) {
        ClockTimer *timer = clock.createTimer(&owner);
        timer->setSingleShot(true);
        // name is captured by value because each add call returns long before its timer fires.
        connect(timer, &ClockTimer::timeout, [&, name] {
            fired.append({name, clock.monotonicMs() - start});
        });
        timer->start(ms);
        return timer;
    };
    add("late", 300);
    ClockTimer *chained = add("first", 100);
    // Due at the same 100 ms as "first"; the expected order shows equal times fire in the order
    // they were started.
    add("same time, armed later", 100);
    // A timer started while another fires is due within the same advance.
    connect(chained, &ClockTimer::timeout, [&] { add("chained", 50); });

    // One millisecond short of the earliest timer, so nothing may fire yet.
    clock.advance(99);
    QVERIFY(fired.isEmpty());
    clock.advance(1000);
    // "chained" is started at 100 with 50 ms, so it is due at 150, still before "late" at 300.
    const QList<QPair<QString, qint64>> expected{
        {"first", 100}, {"same time, armed later", 100}, {"chained", 150}, {"late", 300}};
    QCOMPARE(fired, expected);
    QCOMPARE(clock.monotonicMs() - start, 1099);
    QCOMPARE(clock.runningTimers(), 0);
}

void tst_Clock::repeatingTimerKeepsItsPace()
{
    FakeClock clock;
    std::unique_ptr<ClockTimer> timer(clock.createTimer(nullptr));
    QSignalSpy spy(timer.get(), &ClockTimer::timeout);
    timer->start(250);
    clock.advance(1000);
    // A 250 ms interval over 1000 ms fires at 250, 500, 750 and 1000: four times.
    QCOMPARE(spy.count(), 4);
    QVERIFY(timer->isActive());
    // Restarting counts the interval from now.
    clock.advance(100);
    // Restarted at 1100 with the same 250 ms, it is due at 1350: nothing at 1300, the fifth firing
    // at 1350.
    timer->start();
    clock.advance(200);
    QCOMPARE(spy.count(), 4);
    clock.advance(50);
    QCOMPARE(spy.count(), 5);
}

void tst_Clock::stoppedOrDestroyedTimerNeverFires()
{
    FakeClock clock;
    auto stopped = std::unique_ptr<ClockTimer>(clock.createTimer(nullptr));
    QSignalSpy stoppedSpy(stopped.get(), &ClockTimer::timeout);
    stopped->start(10);
    stopped->stop();
    {
        // Leaving this block destroys the timer while it runs, and it must then drop out of
        // runningTimers.
        auto destroyed = std::unique_ptr<ClockTimer>(clock.createTimer(nullptr));
        destroyed->start(10);
    }
    QCOMPARE(clock.runningTimers(), 0);
    clock.advance(100);
    QCOMPARE(stoppedSpy.count(), 0);
    QVERIFY(!stopped->isActive());
}

void tst_Clock::singleShotNeedsItsContext()
{
    FakeClock clock;
    int calls = 0;
    auto kept = std::make_unique<QObject>();
    auto gone = std::make_unique<QObject>();
    clock.singleShot(100, kept.get(), [&] { ++calls; });
    clock.singleShot(100, gone.get(), [&] { calls += 10; });
    // With its context deleted before 100 ms, the second callback never runs, so calls ends at 1,
    // not 11.
    gone.reset();
    clock.advance(100);
    QCOMPARE(calls, 1);
    clock.advance(1000);
    QCOMPARE(calls, 1);
}

void tst_Clock::wallTimeFollowsAndCanBeSet()
{
    const QDateTime start(QDate(2026, 3, 2), QTime(23, 59, 59));
    FakeClock clock(start);
    clock.advance(1500);
    QCOMPARE(clock.now(), start.addMSecs(1500));
    const qint64 monotonic = clock.monotonicMs();
    const QDateTime set(QDate(2025, 1, 1), QTime(8, 0));
    // Setting the wall time leaves the monotonic time untouched.
    clock.setNow(set);
    QCOMPARE(clock.now(), set);
    QCOMPARE(clock.monotonicMs(), monotonic);
    clock.advance(10);
    QCOMPARE(clock.now(), set.addMSecs(10));
}

void tst_Clock::systemClockFires()
{
    SystemClock clock;
    const qint64 before = clock.monotonicMs();
    bool fired = false;
    QObject context;
    clock.singleShot(20, &context, [&] { fired = true; });
    QTRY_VERIFY_WITH_TIMEOUT(fired, 10000);
    // 19 rather than 20 leaves one millisecond of slack in how the monotonic time is measured.
    QVERIFY(clock.monotonicMs() - before >= 19);
    QVERIFY(qAbs(clock.now().msecsTo(QDateTime::currentDateTime())) < 5000);
}

// An object that keeps a timer and is moved to a worker thread of its own
// takes the timer along: it starts and fires there.
void tst_Clock::systemTimerMovesWithItsOwner()
{
    SystemClock clock;
    QThread thread;
    // No parent, because Qt moves only parentless objects between threads; deleteLater on finished
    // removes it on the worker.
    auto *owner = new QObject;
    ClockTimer *timer = clock.createTimer(owner);
    timer->setSingleShot(true);
    std::atomic<QThread *> firedIn{nullptr};
    QObject::connect(timer, &ClockTimer::timeout, timer,
                     [&] { firedIn = QThread::currentThread(); });
    owner->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, owner, &QObject::deleteLater);
    thread.start();
    // The timer now lives on the worker, so it is started there through invokeMethod rather than
    // from this thread.
    QMetaObject::invokeMethod(timer, [timer] { timer->start(10); });
    QTRY_VERIFY_WITH_TIMEOUT(firedIn.load() != nullptr, 10000);
    QCOMPARE(firedIn.load(), &thread);
    thread.quit();
    QVERIFY(thread.wait(10000));
}

QTEST_GUILESS_MAIN(tst_Clock)
#include "tst_clock.moc"
