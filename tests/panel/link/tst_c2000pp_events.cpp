// The panel's event log: unread count, record decoding, the reads an event
// implies, reporting and acknowledgement, and the records that do not read
// properly.

#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

using Fault = FakePanelLink::Fault;
using Record = QVector<quint16>;

// Converts a local wall-clock date and time to seconds since the epoch, the unit of
// EventC2000PP::time, so the decode rows can state their expected times as dates.
quint32 localTime(int year, int month, int day, int hour, int minute, int second)
{
    return quint32(QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime)
                       .toSecsSinceEpoch());
}

// Gives the text of every request the fake link logged, in the order sent, so a test can filter on
// a register prefix such as "wh46163".
QStringList sentTexts(const FakePanelLink &link)
{
    QStringList texts;
    for (const FakePanelLink::Request &r : link.log)
        texts << r.text();
    return texts;
}

// Formats runs as "firstxcount" items joined by spaces, so zone reads holding {5,1} give "5x1". An
// empty list gives an empty string, which is why the expected rows read "relays " with nothing
// after it.
template <typename T> QString runs(const QList<T> &list)
{
    QStringList items;
    for (const T &run : list)
        items << QString("%1x%2").arg(run.first).arg(run.count);
    return items.join(' ');
}

// Collects the event code from each eventReceived emission the spy caught, in the order emitted.
QList<quint8> codes(const QSignalSpy &spy)
{
    QList<quint8> list;
    for (const QVariantList &args : spy)
        list << args.at(0).value<EventC2000PP>().code;
    return list;
}

} // namespace

// Lifts onAcknowledged and relayCountdown into public view, so a test can call the one and preset
// the other.
class C2000PPEventProbe : public C2000PPProbe {
public:
    using C2000PP::onAcknowledged;
    using C2000PP::relayCountdown;
    using C2000PPProbe::C2000PPProbe;
};

class TestC2000PPEvents : public QObject {
    Q_OBJECT
private slots:
    void decode_data();
    void decode();
    void cycleInOrder();
    void eventsReportedAndAcknowledgedInOrder();
    void unreadCountRemovesQueuedCountReads();
    void storedBeforeLinkImplyNoReads();
    void impliedReads_data();
    void impliedReads();
    void unusableRecord_data();
    void unusableRecord();
    void unusableTimeEndsWithTheRecord();
    void shortRecordIsReadAgain();
    void repeatedNumberAcknowledgedAgain();
    void heldAcknowledgement_data();
    void heldAcknowledgement();
    void acknowledgementFollowsTheRecord_data();
    void acknowledgementFollowsTheRecord();
    void acknowledgementLostWithTheLink_data();
    void acknowledgementLostWithTheLink();
    void acknowledgementBeforeABusyResult();
    void eventNumber65535IsNew();
    void countersNeverGoBelowZero();
};

// Each row gives a record as the panel returns it and the fields it must decode to. lastHour is
// what pp.lastHour holds afterwards; decode() seeds it to 10. Word 0 is the number that gets
// acknowledged and word 1 the code. The tagged fields follow, and each tag word carries a byte
// length in its low byte: 0x0302 then 0x0005 gives number 5, and 0x0102 then 0x0007 gives user 7.
void TestC2000PPEvents::decode_data()
{
    QTest::addColumn<Record>("record");
    QTest::addColumn<quint16>("firmware");
    QTest::addColumn<quint16>("number");
    QTest::addColumn<quint16>("user");
    QTest::addColumn<quint8>("part");
    QTest::addColumn<quint8>("flags");
    QTest::addColumn<quint32>("time");
    QTest::addColumn<int>("lastHour");

    // Expected time for the time registers 0x8D1E, 0x2D0F, 0x0619. With hour byte 0x8D the row
    // expects flags 1; the next row's 0x4D, at the same time, expects flags 2.
    const quint32 june15 = localTime(2025, 6, 15, 13, 30, 45);
    QTest::newRow("zone and user")
        << Record{0x0102, 0x0018, 0x0302, 0x0005, 0x0102, 0x0007} << quint16(310) << quint16(5)
        << quint16(7) << quint8(0) << quint8(0) << 0u << 10;
    QTest::newRow("time") << Record{0x0001, 0x0018, 0x0B06, 0x8D1E, 0x2D0F, 0x0619} << quint16(310)
                          << quint16(0) << quint16(0) << quint8(0) << quint8(1) << june15 << 10;
    QTest::newRow("time flag bit 1")
        << Record{0x0001, 0x0018, 0x0B06, 0x4D1E, 0x2D0F, 0x0619} << quint16(310) << quint16(0)
        << quint16(0) << quint8(0) << quint8(2) << june15 << 10;
    QTest::newRow("relay and its state")
        << Record{0x0002, 0x0080, 0x0502, 0x0103, 0x0702, 0x0001} << quint16(310) << quint16(3)
        << quint16(0) << quint8(1) << quint8(4) << 0u << 10;
    QTest::newRow("partition after relay clears the relay flag")
        << Record{0x0003, 0x0018, 0x0502, 0x0003, 0x0202, 0x0104} << quint16(310) << quint16(3)
        << quint16(0) << quint8(4) << quint8(0) << 0u << 10;
    QTest::newRow("unknown tag skipped")
        << Record{0x0004, 0x0018, 0x0904, 0xAAAA, 0xBBBB, 0x0302, 0x0009} << quint16(310)
        << quint16(9) << quint16(0) << quint8(0) << quint8(0) << 0u << 10;
    // Tag 0x0100 has length 0 yet consumes one register, 0x0011, as the user. The following 0x0302
    // therefore still lands on number 6.
    QTest::newRow("length 0 counts one register")
        << Record{0x0005, 0x0018, 0x0100, 0x0011, 0x0302, 0x0006} << quint16(310) << quint16(6)
        << quint16(0x11) << quint8(0) << quint8(0) << 0u << 10;
    QTest::newRow("time of length 0 counts three")
        << Record{0x0006, 0x0018, 0x0B00, 0x8D1E, 0x2D0F, 0x0619, 0x0302, 0x0003} << quint16(310)
        << quint16(3) << quint16(0) << quint8(0) << quint8(1) << june15 << 10;
    // A tag with nothing after it reads as 0, and the event is still reported.
    QTest::newRow("field beyond the record reads 0")
        << Record{0x0007, 0x0018, 0x0302} << quint16(310) << quint16(0) << quint16(0) << quint8(0)
        << quint8(0) << 0u << 10;
    // A time tag claiming six bytes with only one register present gives neither a time nor a
    // flag.
    QTest::newRow("time with one register inside is skipped")
        << Record{0x0008, 0x0018, 0x0B06, 0x8D1E} << quint16(310) << quint16(0) << quint16(0)
        << quint8(0) << quint8(0) << 0u << 10;
    // The third time register is missing and reads 0, so the month is 0. The time becomes 0, but
    // flag 1 from hour byte 0x8D is kept.
    QTest::newRow("month 0 gives time 0, flags kept")
        << Record{0x0009, 0x0018, 0x0B06, 0x8D1E, 0x2D0F} << quint16(310) << quint16(0)
        << quint16(0) << quint8(0) << quint8(1) << 0u << 10;
    QTest::newRow("month 13") << Record{0x000A, 0x0018, 0x0B06, 0x0D1E, 0x2D0F, 0x0D19}
                              << quint16(310) << quint16(0) << quint16(0) << quint8(0) << quint8(0)
                              << 0u << 10;
    QTest::newRow("hour 25") << Record{0x000B, 0x0018, 0x0B06, 0x191E, 0x2D0F, 0x0619}
                             << quint16(310) << quint16(0) << quint16(0) << quint8(0) << quint8(0)
                             << 0u << 10;
    QTest::newRow("day 31 of June")
        << Record{0x000C, 0x0018, 0x0B06, 0x0D1E, 0x2D1F, 0x0619} << quint16(310) << quint16(0)
        << quint16(0) << quint8(0) << quint8(0) << 0u << 10;
    // The same record is decoded under two firmware numbers. Under 132 the time registers are read
    // shifted and give 10:05:30 with flags 6. Under 133 the time gives 0 and the flags stay 4. The
    // expected hour 10 is the lastHour seeded by decode(), and lastHour is left at 10.
    const Record oldRelay{0x000D, 0x0080, 0x0502, 0x0003, 0x0702,
                          0x0001, 0x0B06, 0x051E, 0x0F06, 0x1900};
    QTest::newRow("firmware 132, relay time shifted")
        << oldRelay << quint16(132) << quint16(3) << quint16(0) << quint8(1) << quint8(6)
        << localTime(2025, 6, 15, 10, 5, 30) << 10;
    QTest::newRow("firmware 133, same record decoded normally")
        << oldRelay << quint16(133) << quint16(3) << quint16(0) << quint8(1) << quint8(4) << 0u
        << 10;
    // Under firmware 132 a zone event with an ordinary time keeps hour 13 and moves pp.lastHour
    // from 10 to 13.
    QTest::newRow("firmware 132, zone event keeps its hour")
        << Record{0x000E, 0x0018, 0x0302, 0x0001, 0x0B06, 0x8D1E, 0x2D0F, 0x0619} << quint16(132)
        << quint16(1) << quint16(0) << quint8(0) << quint8(1) << june15 << 13;
}

void TestC2000PPEvents::decode()
{
    QFETCH(Record, record);
    QFETCH(quint16, firmware);
    QFETCH(quint16, number);
    QFETCH(quint16, user);
    QFETCH(quint8, part);
    QFETCH(quint8, flags);
    QFETCH(quint32, time);
    QFETCH(int, lastHour);
    C2000PPProbe pp;
    pp.lastHour = 10;
    FakePanelLink link(pp);
    link.model.firmware = firmware;
    // The last count is the record length in bytes. Twice the record's register count makes the
    // record read cover exactly this record.
    link.model.counts = {0, 0, 0, 0, 0, 0, quint16(2 * record.size())};
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    // The record arrives after identify. Records already in the log at the link carry flags 8 (see
    // storedBeforeLinkImplyNoReads), and that would spoil the expected flags.
    link.model.events = {record};
    link.settle();

    QCOMPARE(events.size(), 1);
    const EventC2000PP event = events.first().at(0).value<EventC2000PP>();
    QCOMPARE(event.code, quint8(record.at(1)));
    QCOMPARE(event.number, number);
    QCOMPARE(event.user, user);
    QCOMPARE(event.part, part);
    QCOMPARE(event.flags, flags);
    QCOMPARE(event.time, time);
    // receivedTime is taken from the probe's clock at the report, not from the record.
    QCOMPARE(event.receivedTime, quint32(pp.now().toSecsSinceEpoch()));
    QCOMPARE(int(pp.lastHour), lastHour);
    // An empty model log shows the record was acknowledged and removed by the panel.
    QVERIFY(link.model.events.isEmpty());
}

// The reads an event implies are queued before the event is reported, and
// the acknowledgement is the very next request.
void TestC2000PPEvents::cycleInOrder()
{
    C2000PPProbe pp;
    pp.configure({{5, 1, 1, 1}});
    FakePanelLink link(pp);
    link.identify();
    QStringList queuedAtReport;
    // Snapshots the queued zone reads at the moment of the report, proving zone 5's read was
    // queued before the signal.
    connect(&pp, &C2000PP::eventReceived, &pp,
            [&](const EventC2000PP &) { queuedAtReport << runs(pp.zoneReads); });
    link.model.events = {{0x0102, 0x0018, 0x0302, 0x0005, 0x0102, 0x0007}};
    // The record read comes first, then the acknowledgement of number 258 (0x0102), then zone 5's
    // read, and finally the 46162 read.
    QCOMPARE(link.run(4), (QStringList{"rh46264x16", "wh46163=258", "rh40004x1", "rh46162x1"}));
    QCOMPARE(queuedAtReport, QStringList{"5x1"});
    // unread falls to 0 once the only record is acknowledged.
    QCOMPARE(pp.unread, qint16(0));
}

void TestC2000PPEvents::eventsReportedAndAcknowledgedInOrder()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    // The three codes must be reported in log order, with one acknowledgement per number and none
    // repeated.
    link.model.events = {{1, 3}, {2, 24}, {3, 109}};
    link.settle();
    QCOMPARE(codes(events), (QList<quint8>{3, 24, 109}));
    QCOMPARE(sentTexts(link).filter("wh46163"),
             (QStringList{"wh46163=1", "wh46163=2", "wh46163=3"}));
}

void TestC2000PPEvents::unreadCountRemovesQueuedCountReads()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    // Preloads three queued reads, two of them of 46162.
    pp.codeQueue = {46162, 46166, 46162};
    link.model.events = {{1, 24}, {2, 24}, {3, 24}};
    // Neither queued 46162 read is among the two requests. The 46166 entry goes out as rh46165x3
    // ahead of the record read, and unread takes the panel's count of 3.
    QCOMPARE(link.run(2), (QStringList{"rh46165x3", "rh46264x16"}));
    QCOMPARE(pp.unread, qint16(3));
}

void TestC2000PPEvents::storedBeforeLinkImplyNoReads()
{
    C2000PPProbe pp;
    pp.configure({{5, 1, 1, 1}});
    FakePanelLink link(pp);
    // Both records are in the panel before identify, so they count as stored before the link.
    link.model.events = {{1, 24, 0x0302, 5}, {2, 24, 0x0302, 5}};
    QList<QPair<int, bool>> reported;
    // Records each report's flags and whether zone 5's read was already queued when the signal
    // fired.
    connect(&pp, &C2000PP::eventReceived, &pp, [&](const EventC2000PP &e) {
        reported << qMakePair(int(e.flags), pp.zoneReads.contains(C2000PP::Run{5, 1}));
    });
    link.identify();
    // Both stored records were consumed while identifying, so the stored counter is back to 0.
    QCOMPARE(pp.storedAtLink, qint16(0));
    link.model.events = {{3, 24, 0x0302, 5}};
    link.settle();
    // The two stored records carry flags 8 and queue no zone read. The record added after the link
    // has flags 0 and queues zone 5.
    QCOMPARE(reported, (QList<QPair<int, bool>>{{8, false}, {8, false}, {0, true}}));
}

void TestC2000PPEvents::impliedReads_data()
{
    QTest::addColumn<Record>("record");
    QTest::addColumn<bool>("clockFlag");
    QTest::addColumn<QStringList>("expected");
    // Zones: 1 on device 0; 3, 4 (type 6) on device 3; 12 on device 4; 6
    // (type 6) on device 5. Relays 1 and 2.
    QTest::newRow("250, device 3")
        << Record{1, 250, 0x0302, 3} << true
        << QStringList{"zones 3x1 4x1", "relays ", "adc 3x2 6x1", "codes ", "lost 0", "event"};
    // With the clock flag clear, code 250 on device 0 first emits shStateChanged(0, 0) and sets
    // deviceZeroLost. It then queues every configured zone and both relays.
    QTest::newRow("250, device 0, clock flag clear")
        << Record{1, 250, 0x0302, 1} << false
        << QStringList{"state 0=0",  "zones 1x1 3x1 4x1 6x1 12x1",
                       "relays 1x2", "adc 3x2 6x1",
                       "codes ",     "lost 1",
                       "event"};
    // Code 251 queues zones 3 and 4 as one run, 3x2, and moves 3x2 behind 6x1 in the ADC reads.
    // Code 250 lists them as two single runs instead.
    QTest::newRow("251, device 3")
        << Record{1, 251, 0x0302, 4} << true
        << QStringList{"zones 3x2", "relays ", "adc 6x1 3x2", "codes ", "lost 0", "event"};
    QTest::newRow("252, device 0, clock flag clear")
        << Record{1, 252, 0x0302, 1} << false
        << QStringList{
               "zones 1x1 3x2 6x1 12x1", "relays 1x2", "adc 3x2 6x1", "codes ", "lost 0", "event"};
    // Only this row fills the code queue: code 203 for number 1 with the clock flag set queues
    // 46165, the register the lifecycle tests write the time to.
    QTest::newRow("203, device 0")
        << Record{1, 203, 0x0302, 1} << true << QStringList{"zones 1x1 3x2 6x1 12x1",
                                                            "relays 1x2",
                                                            "adc 3x2 6x1",
                                                            "codes 46165",
                                                            "lost 0",
                                                            "event"};
    QTest::newRow("203, device 4")
        << Record{1, 203, 0x0302, 12} << true
        << QStringList{"zones 12x1", "relays ", "adc 3x2 6x1", "codes ", "lost 0", "event"};
    // Code 187 emits an ADC value of -1 for zone 12 before the report, then queues the zone read.
    QTest::newRow("187, zone link lost")
        << Record{1, 187, 0x0302, 12} << true
        << QStringList{"adc 12=-1", "zones 12x1", "relays ", "adc 3x2 6x1",
                       "codes ",    "lost 0",     "event"};
    // Code 188 on type-6 zone 4 appends 4x1 to the ADC reads as well as queueing the zone.
    QTest::newRow("188 on a type-6 zone")
        << Record{1, 188, 0x0302, 4} << true
        << QStringList{"zones 4x1", "relays ", "adc 3x2 6x1 4x1", "codes ", "lost 0", "event"};
    QTest::newRow("relay event") << Record{1, 128, 0x0502, 2, 0x0702, 1} << true
                                 << QStringList{"zones ", "relays 2x1", "adc 3x2 6x1",
                                                "codes ", "lost 0",     "event"};
    QTest::newRow("arming") << Record{1, 24, 0x0302, 4} << true
                            << QStringList{"zones 4x1", "relays ", "adc 3x2 6x1",
                                           "codes ",    "lost 0",  "event"};
}

void TestC2000PPEvents::impliedReads()
{
    QFETCH(Record, record);
    QFETCH(bool, clockFlag);
    QFETCH(QStringList, expected);
    C2000PPEventProbe pp;
    pp.configure({{1, 0, 1, 1}, {3, 3, 1, 6}, {4, 3, 1, 6}, {12, 4, 1, 1}, {6, 5, 1, 6}}, {1, 2},
                 {}, true);
    FakePanelLink link(pp);
    // With firmware 200 the panel's clock-flag answer decides clockWritable, as the comparison
    // after identify checks.
    link.model.firmware = 200;
    link.model.clockAllowed = clockFlag;
    link.model.zones = {{1, 24}, {3, 24}, {4, 24}, {6, 24}, {12, 24}};
    link.identify();
    QCOMPARE(pp.clockWritable, clockFlag);
    // These are set after identify so the event's own effect on them shows: the preset 3x2 and 6x1
    // survive in every row.
    pp.adcReads = {{3, 2}, {6, 1}};
    pp.zoneCountdown = {{4, 3}, {6, 3}};
    pp.relayCountdown = {{2, 3}};

    QStringList seen;
    connect(&pp, &C2000PP::shStateChanged, &pp,
            [&](ushort z, uchar s) { seen << QString("state %1=%2").arg(z).arg(s); });
    connect(&pp, &C2000PP::shOneADC, &pp,
            [&](ushort z, short v) { seen << QString("adc %1=%2").arg(z).arg(v); });
    // Each report snapshots every queue and deviceZeroLost and ends with "event". Signals emitted
    // before the report therefore sit ahead of the snapshot in seen.
    connect(&pp, &C2000PP::eventReceived, &pp, [&](const EventC2000PP &) {
        seen << "zones " + runs(pp.zoneReads) << "relays " + runs(pp.relayReads)
             << "adc " + runs(pp.adcReads);
        QStringList codeTexts;
        for (quint16 c : pp.codeQueue)
            codeTexts << QString::number(c);
        seen << "codes " + codeTexts.join(' ') << QString("lost %1").arg(pp.deviceZeroLost)
             << "event";
    });
    link.model.events = {record};
    // The first step answers the count read and leaves the record read pending. The second step
    // answers it and triggers the report.
    link.run(1);
    QCOMPARE(link.pending.first().text(), QString("rh46264x16"));
    link.run(1);
    QCOMPARE(seen, expected);
    // The event's own countdown gives way to the read it implies.
    const quint8 code = quint8(record.at(1));
    // Countdowns are checked only for rows that imply a single-zone read: tag 0x0302, a code below
    // 250 and a number other than 1.
    const bool zoneRead = record.at(2) == 0x0302 && code < 250 && record.at(3) != 1;
    if (zoneRead)
        QVERIFY(!pp.zoneCountdown.contains(record.at(3)));
    if (record.at(2) == 0x0502)
        QVERIFY(pp.relayCountdown.isEmpty());
}

void TestC2000PPEvents::unusableRecord_data()
{
    QTest::addColumn<Record>("bad");
    QTest::addColumn<qint64>("readsRightAfterMs");
    QTest::addColumn<quint8>("code");
    QTest::addColumn<quint16>("zone");
    // Code 0 makes the record read wrong. readsRightAfterMs is when the model starts returning the
    // corrected record, or -1 for never. The expected code is 24 when the correction comes in time
    // and 0 when the record is taken as it reads.
    const Record zeroCode{7, 0, 0x0302, 5};
    QTest::newRow("code 0 for three seconds")
        << zeroCode << qint64(3000) << quint8(24) << quint16(5);
    QTest::newRow("code 0 for 59 seconds") << zeroCode << qint64(59000) << quint8(24) << quint16(5);
    QTest::newRow("code 0 for good") << zeroCode << qint64(-1) << quint8(0) << quint16(5);
}

// A record that reads wrong is read again for as long as a glitch of the
// panel may last: reported once if it reads right meanwhile, else taken as
// it reads once the minute is up, so that neither it nor the events behind
// it are lost.
void TestC2000PPEvents::unusableRecord()
{
    QFETCH(Record, bad);
    QFETCH(qint64, readsRightAfterMs);
    QFETCH(quint8, code);
    QFETCH(quint16, zone);
    // boundMs is the minute a wrong record is retried for. Each step advances the test clock 250
    // ms.
    constexpr qint64 boundMs = 60000;
    constexpr qint64 requestMs = 250;
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    qint64 reportedAt = -1;
    connect(&pp, &C2000PP::eventReceived, &pp, [&] {
        if (reportedAt < 0)
            reportedAt = pp.clockMs();
    });
    // Record 8 sits behind the bad one to show that the events behind it still come through.
    link.model.events = {bad, {8, 109}};
    // The corrected record keeps number 7 and zone 5 but has code 24. resize(4) keeps the tagged
    // field and drops nothing else.
    Record good = bad;
    good.resize(4);
    good[1] = 24;
    // The critical message naming record 7 is expected only when the record never reads right.
    if (readsRightAfterMs < 0)
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("запись события 7 читается неверно"));

    const qint64 start = pp.clockMs();
    // Steps until the first report, capped at two minutes so that a record that is never taken
    // ends the loop instead of hanging it.
    while (reportedAt < 0 && pp.clockMs() - start < 2 * boundMs) {
        // Once the test clock reaches readsRightAfterMs, the model returns the corrected record.
        if (readsRightAfterMs >= 0 && pp.clockMs() - start >= readsRightAfterMs)
            link.model.events.first() = good;
        pp.testClock.advance(requestMs);
        QVERIFY(link.step());
    }
    link.settle();

    // Record 7 is reported once, with its corrected or its raw code, then 109 follows. Each number
    // is acknowledged once.
    QCOMPARE(codes(events), (QList<quint8>{code, 109}));
    QCOMPARE(events.first().at(0).value<EventC2000PP>().number, zone);
    QCOMPARE(sentTexts(link).filter("wh46163"), (QStringList{"wh46163=7", "wh46163=8"}));
    QVERIFY(link.model.events.isEmpty());
    const qint64 waited = reportedAt - start;
    // The report must come within two seconds of the right read or of the minute running out. For
    // readsRightAfterMs 3000 that means 3000 <= waited < 5000.
    if (readsRightAfterMs >= 0) {
        QVERIFY2(waited >= readsRightAfterMs && waited < readsRightAfterMs + 2000,
                 qPrintable(QString::number(waited)));
    } else {
        QVERIFY2(waited >= boundMs && waited < boundMs + 2000, qPrintable(QString::number(waited)));
    }
}

// The minute counts from the first wrong read of the record in front; once
// the panel has nothing unread, a later record that reads wrong gets a whole
// minute of its own.
void TestC2000PPEvents::unusableTimeEndsWithTheRecord()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    // Advances the test clock in 250 ms steps, one link step each, until ms have passed.
    const auto runFor = [&](qint64 ms) {
        for (const qint64 end = pp.clockMs() + ms; pp.clockMs() < end;) {
            pp.testClock.advance(250);
            QVERIFY(link.step());
        }
    };
    // Record 7 reads wrong for 50 s, short of the minute, and then leaves the log without ever
    // being taken.
    link.model.events = {{7, 0}};
    runFor(50000);
    link.model.events.clear();
    runFor(5000);
    // 85 s have passed since record 7 first read wrong, yet record 9 has had only its own 30 s, so
    // nothing is reported or acknowledged.
    link.model.events = {{9, 0}, {10, 24}};
    runFor(30000);
    QCOMPARE(events.size(), 0);
    QCOMPARE(sentTexts(link).filter("wh46163"), QStringList());

    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("запись события 9 читается неверно"));
    // 32 s more puts record 9 at 62 s of its own. It is taken with code 0, and record 10 follows
    // with 24.
    runFor(32000);
    QCOMPARE(codes(events), (QList<quint8>{0, 24}));
}

void TestC2000PPEvents::shortRecordIsReadAgain()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    link.model.events = {{7, 24}};
    link.run(1);
    QCOMPARE(link.pending.first().text(), QString("rh46264x16"));
    // Answers the 16-register read with a single register. The short record is not reported, and
    // settle reads it again in full.
    link.reply({7});
    QCOMPARE(events.size(), 0);
    link.settle();
    QCOMPARE(events.size(), 1);
    QCOMPARE(sentTexts(link).filter("rh46264").size(), 2);
}

// An acknowledgement that did not get through leaves the record in front:
// it is acknowledged again but not reported twice.
void TestC2000PPEvents::repeatedNumberAcknowledgedAgain()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    // The first write to 46163 gets exception 4, so the acknowledgement of 7 fails once and the
    // record stays in front.
    link.faults[46163] = {{Fault::Exception, 4}};
    link.model.events = {{7, 3}, {8, 109}};
    link.settle();
    QCOMPARE(codes(events), (QList<quint8>{3, 109}));
    QCOMPARE(sentTexts(link).filter("wh46163"),
             (QStringList{"wh46163=7", "wh46163=7", "wh46163=8"}));
    QCOMPARE(pp.unread, qint16(0));
    QVERIFY(link.model.events.isEmpty());
}

void TestC2000PPEvents::heldAcknowledgement_data()
{
    // Each entry is the outcome of one keeping attempt: false answers eventNotStored and true
    // answers eventStored. Every row ends with true.
    QTest::addColumn<QList<bool>>("keptEachTime");
    QTest::newRow("kept") << QList<bool>{true};
    QTest::newRow("not kept, then kept") << QList<bool>{false, true};
    QTest::newRow("not kept twice, then kept") << QList<bool>{false, false, true};
}

// With acknowledgements held, the link goes on polling while the record is
// being kept and writes the acknowledgement only when told it is stored. A
// record that was not kept stays in the panel: it is read again after a
// pause, reported as read again (not as a new event), and acknowledged once
// it is kept.
void TestC2000PPEvents::heldAcknowledgement()
{
    QFETCH(QList<bool>, keptEachTime);
    C2000PPProbe pp;
    pp.configure({{5, 1, 1, 1}});
    pp.holdAcknowledgements(true);
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    QSignalSpy readAgain(&pp, &C2000PP::eventReadAgain);
    link.model.events = {{0x0102, 0x0018, 0x0302, 0x0005}};
    // The count and the record; then the link waits for the keeping.
    QCOMPARE(link.run(2), QStringList{"rh46264x16"});
    // Nothing is pending after the record read: the link waits for the keeping.
    QVERIFY(link.pending.isEmpty());
    for (int attempt = 0; attempt < keptEachTime.size(); ++attempt) {
        // What the link does while the keeping of the record is awaited.
        QStringList sent;
        // Makes three 10 ms advances, and each must leave a request pending, so polling goes on
        // while the acknowledgement is held.
        for (int polls = 0; polls < 3; ++polls) {
            // The grace for a quick keeping runs out first.
            pp.testClock.advance(10);
            QVERIFY(!link.pending.isEmpty());
            sent += link.run(1);
        }
        QVERIFY(sent.size() >= 3);
        QCOMPARE(sent.filter("wh46163"), QStringList());
        QCOMPARE(sent.filter("rh46264"), QStringList());
        QCOMPARE(sent.last(), QStringLiteral("rh46162x1"));
        QCOMPARE(events.size(), 1);
        // readAgain counts the earlier attempts that were not kept, so it is 0 in the first round.
        QCOMPARE(readAgain.size(), attempt);
        if (keptEachTime.at(attempt)) {
            // Once stored, the acknowledgement of 258 is the very next request.
            pp.eventStored();
            QCOMPARE(link.run(1), QStringList{"wh46163=258"});
            continue;
        }
        // Read again after a pause of link time, polling meanwhile.
        pp.eventNotStored();
        const qint64 notStoredAt = pp.clockMs();
        sent.clear();
        // Polls in 10 ms steps, for at most a second, until the record read reappears.
        while (!sent.contains("rh46264x16") && pp.clockMs() - notStoredAt < 1000) {
            pp.testClock.advance(10);
            sent += link.run(1);
        }
        QCOMPARE(sent.filter("rh46264").size(), 1);
        QCOMPARE(sent.last(), QStringLiteral("rh46264x16"));
        // The pause before the re-read is at least 500 ms, with at least three 46162 reads within
        // it.
        QVERIFY(pp.clockMs() - notStoredAt >= 500);
        QVERIFY(sent.filter("rh46162x1").size() >= 3);
        // The record read again waits for its keeping like the first time.
        QCOMPARE(link.run(1), QStringList());
    }
    link.settle();
    QCOMPARE(events.size(), 1);
    // There is one readAgain per attempt that was not kept, e.g. two for false, false, true, and a
    // single acknowledgement in all.
    QCOMPARE(readAgain.size(), keptEachTime.size() - 1);
    QCOMPARE(sentTexts(link).filter("wh46163"), QStringList{"wh46163=258"});
    QVERIFY(link.model.events.isEmpty());
}

void TestC2000PPEvents::acknowledgementFollowsTheRecord_data()
{
    QTest::addColumn<bool>("quickSync");
    QTest::addColumn<QStringList>("afterRecord");
    // afterRecord lists the three requests after the record read. The acknowledgement leads when
    // the record is kept within the grace, and otherwise follows zone 5's read.
    QTest::newRow("kept within the grace")
        << true << QStringList{"wh46163=258", "rh40004x1", "rh46162x1"};
    QTest::newRow("kept after the grace")
        << false << QStringList{"rh40004x1", "wh46163=258", "rh46162x1"};
}

// With a quick disk the acknowledgement is the very next request after the
// record read, as without held acknowledgements; only a slow one lets the
// reads the event implies go first.
void TestC2000PPEvents::acknowledgementFollowsTheRecord()
{
    QFETCH(bool, quickSync);
    QFETCH(QStringList, afterRecord);
    C2000PPProbe pp;
    pp.configure({{5, 1, 1, 1}});
    pp.holdAcknowledgements(true);
    FakePanelLink link(pp);
    link.identify();
    // The keeping is answered through the event loop, as the sync thread
    // answers.
    connect(&pp, &C2000PP::eventReceived, &pp,
            [&pp] { QMetaObject::invokeMethod(&pp, &C2000PP::eventStored, Qt::QueuedConnection); });
    link.model.events = {{0x0102, 0x0018, 0x0302, 0x0005}};
    QCOMPARE(link.run(2), QStringList{"rh46264x16"});
    QVERIFY(link.pending.isEmpty());
    // The 10 ms advance lets the grace run out before the queued eventStored is delivered.
    if (!quickSync)
        pp.testClock.advance(10);
    QCoreApplication::processEvents();
    // take collects what was sent while the event loop ran, and run(2) adds the next two requests.
    QStringList sent = link.take();
    sent += link.run(2);
    QCOMPARE(sent, afterRecord);
    QVERIFY(link.model.events.isEmpty());
}

void TestC2000PPEvents::acknowledgementLostWithTheLink_data()
{
    // Where the link fails: on the request after the record read while the
    // acknowledgement waits for the keeping ("held"), or on the
    // acknowledgement itself once the record was kept ("acknowledgement").
    QTest::addColumn<QString>("outage");
    // What the panel holds after the reconnect: the same record, the next
    // one (it took the acknowledgement, only its answer was lost), another
    // record under the same number, or nothing, and then the same record
    // once more.
    QTest::addColumn<QString>("front");
    // readAgain says whether the record in front after the reconnect is the same event, reported
    // through eventReadAgain rather than eventReceived. storedBeforeLink is the flag expected on a
    // new event.
    QTest::addColumn<bool>("readAgain");
    QTest::addColumn<bool>("storedBeforeLink");

    QTest::newRow("held, the same record again") << "held"
                                                 << "same" << true << false;
    QTest::newRow("acknowledgement lost, the same record again") << "acknowledgement"
                                                                 << "same" << true << false;
    // Number 0x0103 in front means the panel took the acknowledgement. Number 6's record is a new
    // event, stored before the link.
    QTest::newRow("acknowledgement taken, the next record") << "acknowledgement"
                                                            << "next" << false << true;
    // The same number 0x0102 but zone 6 in the record: it is not the same record, so it is a new
    // event.
    QTest::newRow("held, another record under the same number") << "held"
                                                                << "other" << false << true;
    // The alarm reappears only after the link came up to an empty log. It counts as new, with
    // number 5 and no stored flag.
    QTest::newRow("acknowledgement lost, the log empty, then the same record")
        << "acknowledgement"
        << "emptied" << false << false;
}

// A link that fails between the record read and the panel's answer to the
// acknowledgement leaves the event in front: read first after the
// reconnect, with the same number and record, it is only acknowledged. Any
// other record is a new event, flagged as stored before the link came up.
void TestC2000PPEvents::acknowledgementLostWithTheLink()
{
    QFETCH(QString, outage);
    QFETCH(QString, front);
    QFETCH(bool, readAgain);
    QFETCH(bool, storedBeforeLink);
    C2000PPProbe pp;
    // Zones 5 and 6 cover the numbers carried by the records used below.
    pp.configure({{5, 1, 1, 1}, {6, 1, 1, 1}});
    pp.holdAcknowledgements(true);
    FakePanelLink link(pp);
    link.identify();
    // The road: the record kept at once, or not answered at all.
    bool keeps = outage == "acknowledgement";
    // In "acknowledgement" outages the keeping is answered inside the signal, so the
    // acknowledgement is written at once. In "held" outages nothing answers it.
    const auto road = [&pp, &keeps] {
        if (keeps)
            pp.eventStored();
    };
    connect(&pp, &C2000PP::eventReceived, &pp, road);
    connect(&pp, &C2000PP::eventReadAgain, &pp, road);
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    QSignalSpy repeats(&pp, &C2000PP::eventReadAgain);
    // Zone 5's alarm at 13:30:45 on 15 June 2025.
    const Record alarm{0x0102, 0x0003, 0x0302, 0x0005, 0x0B00, 0x8D1E, 0x2D0F, 0x0619};
    link.model.events = {alarm};
    QStringList sent = link.run(2);
    if (!keeps)
        pp.testClock.advance(10);
    sent += link.take();
    // The link fails either after the acknowledgement write or with zone 5's read in flight while
    // the acknowledgement is held.
    QCOMPARE(sent, (QStringList{"rh46264x16", keeps ? "wh46163=258" : "rh40004x1"}));
    link.fail();
    QCOMPARE(pp.version, quint16(0));
    // The keeping answered while the link is down counts for nothing.
    pp.eventStored();
    // After the outage every report is kept at once, so the acknowledgement after the reconnect is
    // never held.
    keeps = true;
    pp.testClock.advance(5000);

    if (front == "next")
        link.model.events = {{0x0103, 0x0003, 0x0302, 0x0006, 0x0B00, 0x8D1F, 0x2D0F, 0x0619}};
    else if (front == "other")
        link.model.events = {{0x0102, 0x0003, 0x0302, 0x0006, 0x0B00, 0x8D1E, 0x2D0F, 0x0619}};
    else if (front == "emptied")
        link.model.events.clear();
    link.settle();
    QCOMPARE(pp.storedAtLink, qint16(0));
    if (front == "emptied") {
        link.model.events = {alarm};
        link.settle();
    }

    // In the readAgain rows there is one report plus one eventReadAgain; the other rows have two
    // reports.
    QCOMPARE(events.size(), readAgain ? 1 : 2);
    QCOMPARE(repeats.size(), readAgain ? 1 : 0);
    if (!readAgain) {
        const EventC2000PP second = events.last().at(0).value<EventC2000PP>();
        QCOMPARE(bool(second.flags & EventC2000PP::flagStoredBeforeLink), storedBeforeLink);
        // The new event's number is 6 from the replacement records, or 5 when the alarm itself
        // returns.
        QCOMPARE(second.number, quint16(front == "emptied" ? 5 : 6));
    }
    QVERIFY(link.model.events.isEmpty());
    QCOMPARE(pp.unread, qint16(0));
    QCOMPARE(pp.storedAtLink, qint16(0));
}

// The record is kept while a one-zone result is being read, and the panel
// answers that read busy: the acknowledgement still goes next (abandoning
// the reading), and the record is not read again.
void TestC2000PPEvents::acknowledgementBeforeABusyResult()
{
    C2000PPProbe pp;
    pp.configure({{5, 1, 1, 1}, {10, 1, 1, 6}});
    pp.holdAcknowledgements(true);
    FakePanelLink link(pp);
    link.identify();
    // Zone 10 is type 6, and after identify a one-zone ADC result is pending for it.
    QCOMPARE(pp.pendingAdcZone, quint16(10));
    QSignalSpy readAgain(&pp, &C2000PP::eventReadAgain);
    link.model.events = {{0x0102, 0x0018, 0x0302, 0x0005}};
    QCOMPARE(link.run(2), QStringList{"rh46264x16"});
    pp.testClock.advance(10);
    // Setting elapsedMs to 500 and advancing 10 ms makes the next step send zone 5's read and then
    // the 46328 read.
    pp.elapsedMs = 500;
    QCOMPARE(link.run(1), (QStringList{"rh40004x1", "rh46328x1"}));
    // The 46328 read is answered with exception 6, the busy answer.
    link.faults[46328] = {{Fault::Exception, 6}};
    pp.eventStored();
    // eventStored puts the acknowledgement first, and the pending one-zone reading is dropped to
    // zone 0.
    QCOMPARE(link.run(1), QStringList{"wh46163=258"});
    QCOMPARE(pp.pendingAdcZone, quint16(0));
    link.settle();
    QVERIFY(link.model.events.isEmpty());
    // The record was read once and never read again.
    QCOMPARE(sentTexts(link).filter("rh46264").size(), 1);
    QCOMPARE(readAgain.size(), 0);
}

void TestC2000PPEvents::eventNumber65535IsNew()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy events(&pp, &C2000PP::eventReceived);
    // A record numbered 65535, the top of quint16, must be reported as new and kept in
    // lastEventNumber.
    link.model.events = {{65535, 3}};
    link.settle();
    QCOMPARE(events.size(), 1);
    QCOMPARE(pp.lastEventNumber, 65535);
}

void TestC2000PPEvents::countersNeverGoBelowZero()
{
    C2000PPEventProbe pp;
    // An acknowledgement leaves unread 0 at 0, and leaves storedAtLink -1 unchanged.
    pp.unread = 0;
    pp.storedAtLink = -1;
    pp.onAcknowledged();
    QCOMPARE(pp.unread, qint16(0));
    QCOMPARE(pp.storedAtLink, qint16(-1));
    // Two acknowledgements take unread from 2 to 0, and take storedAtLink from 1 to 0, not to -1.
    pp.unread = 2;
    pp.storedAtLink = 1;
    pp.onAcknowledged();
    pp.onAcknowledged();
    QCOMPARE(pp.unread, qint16(0));
    QCOMPARE(pp.storedAtLink, qint16(0));
}

QTEST_GUILESS_MAIN(TestC2000PPEvents)
#include "tst_c2000pp_events.moc"
