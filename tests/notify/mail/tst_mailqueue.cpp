// The mail queue on its own clock: the order mail leaves in, the bound and
// what goes past it, and the pauses between the tries of a failing mail.
#include "notify/mail/MailQueue.h"
#include "tests/support/FakeClock.h"

#include <QtTest>

namespace {

// "a1" is an alarm, "o1" any other mail; the name travels as the body.
OutgoingMail mail(const QString &name)
{
    OutgoingMail m;
    m.to = QStringLiteral("r@test.local");
    m.body = name;
    m.alarm = name.startsWith(QLatin1Char('a'));
    return m;
}

// Moves the clock on to nowMs of its monotonic time.
void moveTo(FakeClock &clock, qint64 nowMs)
{
    clock.advance(nowMs - clock.monotonicMs());
}

QStringList drain(MailQueue &queue, FakeClock &clock, qint64 nowMs)
{
    moveTo(clock, nowMs);
    QStringList taken;
    while (const std::optional<OutgoingMail> next = queue.takeDue())
        taken.append(next->body);
    return taken;
}

} // namespace

class tst_MailQueue : public QObject {
    Q_OBJECT

private slots:
    void orderAndBound_data();
    void orderAndBound();
    void pauses_data();
    void pauses();
    void retriedMailWaitsForItsMoment();
};

void tst_MailQueue::orderAndBound_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<QStringList>("leaving");

    QTest::newRow("alarms first, each kind in order")
        << 10 << QStringList{"o1", "a1", "o2", "a2", "a3"} << QStringList()
        << QStringList{"a1", "a2", "a3", "o1", "o2"};
    QTest::newRow("an alarm pushes the oldest other mail out")
        << 3 << QStringList{"o1", "o2", "a1", "a2"} << QStringList{"o1"}
        << QStringList{"a1", "a2", "o2"};
    QTest::newRow("other mail never pushes an alarm out")
        << 2 << QStringList{"a1", "a2", "o1"} << QStringList{"o1"} << QStringList{"a1", "a2"};
    QTest::newRow("only alarms: the oldest goes")
        << 2 << QStringList{"a1", "a2", "a3", "a4"} << QStringList{"a1", "a2"}
        << QStringList{"a3", "a4"};
    QTest::newRow("a burst stays within the bound")
        << 3 << QStringList{"o1", "a1", "o2", "a2", "o3", "a3", "a4"}
        << QStringList{"o1", "o2", "o3", "a1"} << QStringList{"a2", "a3", "a4"};
}

void tst_MailQueue::orderAndBound()
{
    QFETCH(int, limit);
    QFETCH(QStringList, added);
    QFETCH(QStringList, dropped);
    QFETCH(QStringList, leaving);

    FakeClock clock;
    MailQueue queue(clock);
    queue.setLimit(limit);
    QStringList pushedOut;
    for (const QString &name : added) {
        if (const std::optional<OutgoingMail> out = queue.add(mail(name)))
            pushedOut.append(out->body);
        QVERIFY(queue.size() <= limit);
    }
    QCOMPARE(pushedOut, dropped);
    QCOMPARE(drain(queue, clock, 0), leaving);
    QCOMPARE(queue.size(), 0);
}

void tst_MailQueue::pauses_data()
{
    QTest::addColumn<QList<qint64>>("failures");
    QTest::addColumn<QList<qint64>>("due");

    // First pause 1 s, doubling up to 4 s, given up 10 s after the first
    // failure; -1: given up.
    QTest::newRow("growing, then the longest") << QList<qint64>{100, 1200, 3300, 7400, 9000}
                                               << QList<qint64>{1100, 3200, 7300, 11400, 13000};
    QTest::newRow("given up at the limit")
        << QList<qint64>{0, 5000, 9999, 10000} << QList<qint64>{1000, 7000, 13999, -1};
    QTest::newRow("a slow try counts its whole time")
        << QList<qint64>{30000, 40000} << QList<qint64>{31000, -1};
}

void tst_MailQueue::pauses()
{
    QFETCH(QList<qint64>, failures);
    QFETCH(QList<qint64>, due);

    FakeClock clock;
    MailQueue queue(clock);
    queue.setTiming({1000, 4000, 10000});
    OutgoingMail m = mail("a1");
    for (int i = 0; i < failures.size(); ++i) {
        m.tries += 1;
        moveTo(clock, failures.at(i));
        const bool again = queue.scheduleRetry(m);
        QCOMPARE(again, due.at(i) >= 0);
        if (again)
            QCOMPARE(m.dueMs, due.at(i));
    }
}

// A mail tried again goes before newer ones of its kind once it is due,
// not before; an alarm due later still leaves after other mail due now.
void tst_MailQueue::retriedMailWaitsForItsMoment()
{
    FakeClock clock;
    MailQueue queue(clock);
    queue.setTiming({1000, 4000, 10000});
    QVERIFY(!queue.nextDueMs());
    QVERIFY(!queue.add(mail("a1")));
    std::optional<OutgoingMail> first = queue.takeDue();
    QVERIFY(first);
    first->tries = 1;
    moveTo(clock, 500);
    QVERIFY(queue.scheduleRetry(*first));
    QVERIFY(!queue.add(*first));
    QVERIFY(!queue.add(mail("o1")));
    QCOMPARE(queue.nextDueMs(), std::optional<qint64>(0));
    QCOMPARE(drain(queue, clock, 600), QStringList{"o1"});
    QCOMPARE(queue.nextDueMs(), std::optional<qint64>(1500));
    QVERIFY(!queue.add(mail("a2")));
    QCOMPARE(drain(queue, clock, 1500), (QStringList{"a1", "a2"}));
}

QTEST_GUILESS_MAIN(tst_MailQueue)
#include "tst_mailqueue.moc"
