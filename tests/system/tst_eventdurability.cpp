// The panel forgets an event once it is acknowledged, so the event must be
// in the store before the acknowledgement goes out, and an acknowledgement
// that does not get through must cost no event nor report it twice. The
// real server beside the panel simulator, with the acknowledgement refused
// by the panel, the connection cut on it or on the request right after the
// record read, or the server killed the moment it reaches the panel.
#include "panel/model/EventC2000PP.h"
#include "tests/support/system/ServerRig.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <csignal>

namespace {

constexpr int bound = ServerRig::bound;

QList<EventC2000PP> storedEvents(const QString &path)
{
    QFile file(path);
    QList<EventC2000PP> events;
    if (!file.open(QIODevice::ReadOnly))
        return events;
    const QByteArray bytes = file.readAll().mid(1);
    for (int at = 0; at + EventC2000PP::recordSize <= bytes.size();
         at += EventC2000PP::recordSize) {
        EventC2000PP event;
        event.fromByteArray(bytes.mid(at, EventC2000PP::recordSize));
        events << event;
    }
    return events;
}

qint64 storeSize(const ServerRig &rig)
{
    return QFileInfo(rig.storePath()).size();
}

} // namespace

class TestEventDurability : public QObject {
    Q_OBJECT
private slots:
    void acknowledgementInterrupted_data();
    void acknowledgementInterrupted();
};

void TestEventDurability::acknowledgementInterrupted_data()
{
    QTest::addColumn<QString>("interruption");
    // Records in the store once the panel's log is empty.
    QTest::addColumn<int>("records");
    // The panel refuses the write: the link stays up and knows the number
    // it read, so the record read again is acknowledged, not stored again.
    QTest::newRow("acknowledgement refused") << "refused" << 1;
    // A lost link keeps the number and record of the event whose
    // acknowledgement the panel has not taken: read first after the
    // reconnect, it is acknowledged, neither pushed nor stored again.
    QTest::newRow("connection dropped on the acknowledgement") << "dropped" << 1;
    QTest::newRow("connection dropped after the record read") << "dropped after the record" << 1;
    // A restart knows nothing of it: the event, still in the panel, comes
    // again as stored before the link came up, with the first copy on the
    // disk.
    QTest::newRow("server killed on the acknowledgement") << "killed" << 2;
}

void TestEventDurability::acknowledgementInterrupted()
{
    QFETCH(QString, interruption);
    QFETCH(int, records);
    const bool killed = interruption == QLatin1String("killed");
    const bool afterRecord = interruption == QLatin1String("dropped after the record");
    ServerRig rig(false);
    FaultPlan::Fault cut;
    cut.kind = interruption == QLatin1String("refused") ? FaultPlan::Kind::Exception
               : killed                                 ? FaultPlan::Kind::NoReply
                                                        : FaultPlan::Kind::DropConnection;
    cut.exceptionCode = 6;
    cut.function = afterRecord ? 0 : 6;
    cut.address = afterRecord ? -1 : 46163;
    cut.after = afterRecord ? PanelEvent::recordAddress : -1;
    cut.times = killed ? 0 : 1;
    rig.panel.faults().add(cut);
    // What the store held each time an acknowledgement reached the panel.
    QList<qint64> storedAtAck;
    connect(&rig.panel.log(), &RequestLog::requestReceived, this,
            [&](const RequestLog::Entry &entry) {
                if (entry.function != 6 || entry.address != 46163)
                    return;
                storedAtAck << storeSize(rig);
                if (killed && storedAtAck.size() == 1)
                    rig.app.sendSignal(SIGKILL);
            });
    QVERIFY(rig.start());
    // Identified, and the first unread count read: the event comes as new.
    QVERIFY(rig.app.waitFor([&] { return rig.panel.log().count(3, 46162) >= 2; }, bound));

    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 3;
    alarm.part = 1;
    alarm.user = 7;
    alarm.time = QDateTime(QDate(2025, 6, 15), QTime(13, 30, 45));
    rig.panel.model().pushEvent(alarm);
    if (killed) {
        QVERIFY(rig.app.waitFor([&] { return !storedAtAck.isEmpty(); }, bound));
        QVERIFY(rig.app.waitForExit(bound));
        QVERIFY(rig.app.crashed());
        QCOMPARE(storedEvents(rig.storePath()).size(), 1);
        QCOMPARE(rig.panel.model().unread(), 1);
        rig.panel.faults().clear();
        QVERIFY(rig.app.start());
    }
    QVERIFY(rig.app.waitFor([&] { return rig.panel.model().unread() == 0; }, bound));
    QVERIFY(rig.app.waitFor([&] { return storeSize(rig) >= 1 + 16 * records; }, bound));
    QVERIFY(rig.panel.faults().pending().isEmpty());
    if (!killed) {
        // The count's reply follows every push sent before it.
        QCOMPARE(rig.storedEvents(), records);
        const QList<LocalCanalClient::Frame> arrived = rig.pending();
        const int pushes = int(std::count_if(arrived.begin(), arrived.end(), [](const auto &f) {
            return f.canal == ServerRig::monitoringCanal && f.payload.startsWith('\x0c');
        }));
        QCOMPARE(pushes, 1);
    }

    const qint64 oneRecord = 1 + EventC2000PP::recordSize;
    QVERIFY(!storedAtAck.isEmpty());
    QCOMPARE(storedAtAck.first(), oneRecord);
    QCOMPARE(rig.panel.model().acknowledgedCount(), 1);
    const QList<EventC2000PP> events = storedEvents(rig.storePath());
    QCOMPARE(events.size(), records);
    for (int i = 0; i < events.size(); ++i) {
        const EventC2000PP &event = events.at(i);
        QCOMPARE(event.code, quint8(3));
        QCOMPARE(event.number, quint16(3));
        QCOMPARE(event.user, quint16(7));
        QCOMPARE(event.time, events.first().time);
        QCOMPARE(bool(event.flags & EventC2000PP::flagStoredBeforeLink), i > 0);
    }
    QVERIFY(rig.stop());
    QCOMPARE(storedEvents(rig.storePath()).size(), records);
}

QTEST_GUILESS_MAIN(TestEventDurability)
#include "tst_eventdurability.moc"
