// The life of the panel link: identification, counts, clock, statistics,
// link loss and the reading of the configuration image.

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "tests/panel/link/C2000PPProbe.h"
#include "tests/panel/link/FakePanelLink.h"
#include "tools/fixtures/FixtureImage.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Three zones, numbered 1 to 3 and otherwise alike, for tests that need only some configured
// zones.
const QList<ZoneSpec> threeZones{{1, 1, 1, 1}, {2, 1, 1, 1}, {3, 1, 1, 1}};

// Expected progress is 0 at the start, then the integer percent after each of 41 pages of 64
// registers out of 2624. Page 1 gives 6400 / 2624 = 2, and page 41 gives 100.
QList<int> progressSteps()
{
    QList<int> steps{0};
    for (int page = 1; page <= 41; ++page)
        steps << page * 64 * 100 / 2624;
    return steps;
}

// An identified panel without zones, whose configuration is read over the
// file-only blocks of the fixture image.
struct ReadingRig {
    ReadingRig()
    {
        // The configuration is saved under the base dir, so pointing it at the temporary directory
        // keeps the saved file there.
        AppGlobals::setBaseDir(dir.path());
        pp.config.image = fixture.fileOnlyBlocks();
        pp.config.decode();
        link.model.inputRegisters = fixture.inputRegisters();
        // The 32-byte record length gives 16-register record reads.
        link.model.counts = {0, 0, 0, 0, 0, 0, 32};
        link.identify();
    }

    // Declared first, so the directory exists before the probe is built and is destroyed after it.
    QTemporaryDir dir;
    const FixtureImage fixture;
    C2000PPProbe pp;
    FakePanelLink link{pp};
};

} // namespace

class TestC2000PPLifecycle : public QObject {
    Q_OBJECT
private slots:
    void identificationComesFirst();
    void identificationRetried_data();
    void identificationRetried();
    void identificationRetryWithoutTimers();
    void connectedTwiceIdentifiesOnce();
    void countsAndFirstRequests_data();
    void countsAndFirstRequests();
    void recordLengthClamped_data();
    void recordLengthClamped();
    void countsExceptionLeavesPanelUnidentified();
    void clockFormat_data();
    void clockFormat();
    void clockWriteRefusedStopsClockWrites();
    void statistics();
    void linkLossResetsAndKeepsCommands();
    void transportFailureReidentifies();
    void configurationRead();
    void configurationReadFails_data();
    void configurationReadFails();
    void configurationReadRefused();
    void configurationRestartDropsStalePage();
};

void TestC2000PPLifecycle::identificationComesFirst()
{
    C2000PPProbe pp;
    pp.configure(threeZones, {1}, {1});
    FakePanelLink link(pp);
    QSignalSpy version(&pp, &C2000PP::versionChanged);

    // Connecting sends only the two-register identification read.
    link.connectLink();
    QCOMPARE(link.take(), QStringList{"rh46152x2"});
    // Commands and ticks before identification queue nothing and send nothing.
    pp.controlSh(1, 24);
    pp.controlPart(1, 24);
    pp.controlRelay(1, true);
    pp.secondTick();
    pp.hourTick();
    QVERIFY(pp.zoneCmds.isEmpty());
    QVERIFY(pp.partCmds.isEmpty());
    QCOMPARE(link.take(), QStringList());

    // The answer {36, 310} identifies the panel with version 310.
    link.reply({36, 310});
    QCOMPARE(version.size(), 1);
    QCOMPARE(version.at(0).at(0).toUInt(), 310u);
    // The counts read alone: the scheduler must not add a second request.
    QCOMPARE(link.take(), QStringList{"rh46144x7"});
    QCOMPARE(link.pending.size(), 1);
    QCOMPARE(link.maxInFlight, 1);
}

void TestC2000PPLifecycle::identificationRetried_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("atOnce");
    // These answers arrive but do not identify: another device type, firmware 0, a single value,
    // or an exception. Timeout and abort are link failures.
    QTest::newRow("device type 35") << "35,201" << true;
    QTest::newRow("firmware 0") << "36,0" << true;
    QTest::newRow("one value") << "36" << true;
    QTest::newRow("exception 2") << "x2" << true;
    QTest::newRow("exception 6") << "x6" << true;
    QTest::newRow("timeout") << "timeout" << false;
    QTest::newRow("aborted") << "aborted" << false;
}

// The panel answered: it is asked again at once. The link failed: the next
// attempt waits for the second's tick, so that a dead link does not spin.
void TestC2000PPLifecycle::identificationRetried()
{
    QFETCH(QString, answer);
    QFETCH(bool, atOnce);
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.connectLink();
    link.take();

    if (answer == "timeout") {
        link.fail();
    } else if (answer == "aborted") {
        link.fail(QModbusDevice::ReplyAbortedError);
    } else if (answer.startsWith('x')) {
        // An answer starting with x carries the exception code after it.
        link.exception(quint8(answer.mid(1).toInt()));
    } else {
        QVector<quint16> values;
        for (const QString &v : answer.split(','))
            values << v.toUShort();
        link.reply(values);
    }
    QCOMPARE(pp.version, quint16(0));
    if (!atOnce) {
        QCOMPARE(link.take(), QStringList());
        pp.secondTick();
    }
    QCOMPARE(link.take(), QStringList{"rh46152x2"});
    QCOMPARE(link.pending.size(), 1);
    // A tick while the retried identification is pending sends nothing more.
    pp.secondTick();
    QCOMPARE(link.take(), QStringList());
}

void TestC2000PPLifecycle::identificationRetryWithoutTimers()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.connectLink();
    // With the timers stopped, the retry cannot come from secondTick.
    pp.stopTimers();
    link.take();
    link.fail();
    QCOMPARE(link.take(), QStringList());
    // Asked again at the retry pace, not at once.
    pp.testClock.advance(199);
    QCOMPARE(link.log.size(), 1);
    pp.testClock.advance(1);
    QCOMPARE(link.log.size(), 2);
    QCOMPARE(link.take(), QStringList{"rh46152x2"});
}

void TestC2000PPLifecycle::connectedTwiceIdentifiesOnce()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    QSignalSpy up(&pp, &C2000PP::satisticsModbusState);
    QSignalSpy seconds(&pp, &C2000PP::satisticsRxTxOneSec);
    link.connectLink();
    // The first connection starts all three timers.
    QVERIFY(pp.timerSecond->isActive() && pp.timerMinute->isActive() && pp.timerHour->isActive());
    pp.testClock.advance(600);
    link.connectLink();
    // Neither the second connect nor a ConnectingState change sends another identification.
    pp.stateChanged(QModbusDevice::ConnectingState);
    QCOMPARE(link.take(), QStringList{"rh46152x2"});
    // The second runs on from the first connection: it was not restarted.
    pp.testClock.advance(400);
    QCOMPARE(seconds.size(), 1);
    QCOMPARE(up.size(), 1);
    QCOMPARE(pp.deviceState, QModbusDevice::ConnectedState);
}

void TestC2000PPLifecycle::countsAndFirstRequests_data()
{
    QTest::addColumn<quint16>("firmware");
    QTest::addColumn<bool>("clockAllowed");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("writable");
    // 23:05:09 on 31 December 2026.
    const QString clock = "wh46165=5893,2335,3098";
    // Below firmware 200 the clock is written straight after the counts, with no rd8x1 read.
    // clockWritable is true even though the clock is refused.
    QTest::newRow("firmware 199") << quint16(199) << false
                                  << QStringList{clock, "rh46162x1", "rh40000x3", "rc10000x2"}
                                  << true;
    // From firmware 200 the rd8x1 read comes first, and the clock write follows only when the
    // panel allows it.
    QTest::newRow("firmware 200, clock allowed")
        << quint16(200) << true
        << QStringList{"rd8x1", "rh46162x1", clock, "rh40000x3", "rc10000x2"} << true;
    QTest::newRow("firmware 200, clock refused")
        << quint16(200) << false << QStringList{"rd8x1", "rh46162x1", "rh40000x3", "rc10000x2"}
        << false;
}

void TestC2000PPLifecycle::countsAndFirstRequests()
{
    QFETCH(quint16, firmware);
    QFETCH(bool, clockAllowed);
    QFETCH(QStringList, expected);
    QFETCH(bool, writable);
    C2000PPProbe pp;
    pp.configure(threeZones, {1, 2}, {1});
    FakePanelLink link(pp);
    link.model.firmware = firmware;
    link.model.clockAllowed = clockAllowed;
    // The counts give relays 2, zones 3 and parts 1, and the 32-byte record becomes eventRegs 16.
    link.model.counts = {2, 3, 1, 0, 0, 0, 32};
    link.connectLink();
    QCOMPARE(link.take(), QStringList{"rh46152x2"});
    QCOMPARE(link.run(1), QStringList{"rh46144x7"});
    link.run(1);
    QCOMPARE(pp.relayCount, quint16(2));
    QCOMPARE(pp.zoneCount, quint16(3));
    QCOMPARE(pp.partCount, quint16(1));
    QCOMPARE(pp.eventRegs, qint16(16));
    // The first request after the counts' answer is already logged after run(1); the rest come one
    // per step.
    QCOMPARE(link.log.last().text(), expected.first());
    QCOMPARE(link.run(expected.size() - 1), expected.mid(1));
    QCOMPARE(pp.clockWritable, writable);
    // Below firmware 200 the ADC mode follows the clock flag.
    if (firmware < 200)
        QCOMPARE(pp.directAdc, pp.clockWritable);
}

void TestC2000PPLifecycle::recordLengthClamped_data()
{
    QTest::addColumn<quint16>("bytes");
    QTest::addColumn<qint16>("registers");
    QTest::addColumn<bool>("critical");
    // Registers are bytes / 2, held within 2..125. For example, 250 gives 125 quietly, while 1000
    // gives 500, is clamped to 125 and logs a critical message, as 0 does.
    QTest::newRow("32 bytes") << quint16(32) << qint16(16) << false;
    QTest::newRow("4 bytes") << quint16(4) << qint16(2) << false;
    QTest::newRow("250 bytes") << quint16(250) << qint16(125) << false;
    QTest::newRow("0 bytes") << quint16(0) << qint16(2) << true;
    QTest::newRow("1000 bytes") << quint16(1000) << qint16(125) << true;
}

void TestC2000PPLifecycle::recordLengthClamped()
{
    QFETCH(quint16, bytes);
    QFETCH(qint16, registers);
    QFETCH(bool, critical);
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.model.counts = {0, 0, 0, 0, 0, 0, bytes};
    link.model.events = {{7, 24}};
    if (critical)
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("длина записи события"));
    link.connectLink();
    const QStringList sent = link.run(8);
    QCOMPARE(pp.eventRegs, registers);
    QVERIFY2(sent.contains(QString("rh46264x%1").arg(registers)), qPrintable(sent.join(" ")));
}

// An error answer to the counts must not leave an identified panel that
// silently refuses every command.
void TestC2000PPLifecycle::countsExceptionLeavesPanelUnidentified()
{
    C2000PPProbe pp;
    pp.configure(threeZones);
    FakePanelLink link(pp);
    QSignalSpy version(&pp, &C2000PP::versionChanged);
    link.connectLink();
    link.run(1);
    // The counts read gets exception 6.
    link.exception(6);
    QCOMPARE(pp.version, quint16(0));
    // versionChanged fires twice, with 310 and then 0, and commands are refused again.
    QCOMPARE(version.size(), 2);
    QCOMPARE(version.at(1).at(0).toUInt(), 0u);
    pp.controlSh(1, 24);
    QVERIFY(pp.zoneCmds.isEmpty());

    // An answer, if a refusal: identified again at once.
    QCOMPARE(link.take(), QStringList{"rh46152x2"});
    link.run(2);
    // The counts answer from the model gives zoneCount 512, and commands are accepted again.
    QCOMPARE(pp.zoneCount, quint16(512));
    pp.controlSh(1, 24);
    QCOMPARE(pp.zoneCmds.size(), 1);
}

void TestC2000PPLifecycle::clockFormat_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QVector<quint16>>("registers");
    // For 23:05:09 on 31.12.2026, 23 and 5 make 0x1705, second 9 and day 31 make 0x091F, and month
    // 12 and year 26 make 0x0C1A. The 2255 row gives year byte 0xFF.
    QTest::newRow("31.12.2026 23:05:09") << QDateTime(QDate(2026, 12, 31), QTime(23, 5, 9))
                                         << QVector<quint16>{0x1705, 0x091F, 0x0C1A};
    QTest::newRow("01.01.2000 00:00:00")
        << QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0)) << QVector<quint16>{0x0000, 0x0001, 0x0100};
    QTest::newRow("15.06.2255 12:30:59") << QDateTime(QDate(2255, 6, 15), QTime(12, 30, 59))
                                         << QVector<quint16>{0x0C1E, 0x3B0F, 0x06FF};
}

void TestC2000PPLifecycle::clockFormat()
{
    QFETCH(QDateTime, time);
    QFETCH(QVector<quint16>, registers);
    QCOMPARE(C2000PPProbe::clockRegisters(time), registers);
}

void TestC2000PPLifecycle::clockWriteRefusedStopsClockWrites()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.model.firmware = 199;
    // Every clock write is answered with exception 1.
    link.faults[46165] = {{FakePanelLink::Fault::Exception, 1}};
    link.identify();
    QVERIFY(!pp.clockWritable);
    pp.hourTick();
    link.settle();
    // The first three requests are identification, counts and the refused clock write. After an
    // hourTick, none of the later requests may write the clock.
    for (const FakePanelLink::Request &r : link.log.mid(3))
        QVERIFY2(!r.text().startsWith("wh46165"), qPrintable(r.text()));
}

void TestC2000PPLifecycle::statistics()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    QSignalSpy second(&pp, &C2000PP::satisticsRxTxOneSec);
    QSignalSpy minute(&pp, &C2000PP::satisticsRxTxOneMin);
    link.connectLink();
    link.run(2);
    // Three requests out, two replies in.
    pp.secondTick();
    QCOMPARE(second.takeFirst(), (QVariantList{3, 2}));
    link.run(1);
    link.fail();
    pp.secondTick();
    // The failed request counts as sent, not as received; the reidentify
    // read after it is sent too.
    QCOMPARE(second.takeFirst(), (QVariantList{2, 1}));
    pp.minuteTick();
    // The minute sums its seconds: 3 + 2 sent and 2 + 1 received.
    QCOMPARE(minute.takeFirst(), (QVariantList{5, 3}));
    pp.secondTick();
    // The per-second counters start over after each tick.
    QCOMPARE(second.takeFirst(), (QVariantList{0, 0}));
}

void TestC2000PPLifecycle::linkLossResetsAndKeepsCommands()
{
    C2000PPProbe pp;
    pp.configure(threeZones, {1}, {1});
    FakePanelLink link(pp);
    link.model.counts = {1, 3, 1, 0, 0, 0, 32};
    // The model gives zones 1 and 2 the states 24 and 109, hence two state signals at identify.
    link.model.zones = {{1, 24}, {2, 109}};
    QSignalSpy version(&pp, &C2000PP::versionChanged);
    QSignalSpy state(&pp, &C2000PP::satisticsModbusState);
    QSignalSpy zones(&pp, &C2000PP::shStateChanged);
    link.identify();
    QCOMPARE(zones.size(), 2);

    pp.controlSh(2, 24);
    pp.controlRelay(1, true);
    version.clear();
    // Dropping the link emits version 0 and a down state, and stops the timers. It keeps queued
    // commands but empties the zone cache.
    link.dropLink();
    QCOMPARE(version.size(), 1);
    QCOMPARE(version.at(0).at(0).toUInt(), 0u);
    QCOMPARE(state.last().at(0).toBool(), false);
    QVERIFY(!pp.timerSecond->isActive());
    QVERIFY(!pp.timerMinute->isActive());
    QVERIFY(!pp.timerHour->isActive());
    QCOMPARE(pp.zoneCmds.size(), 1);
    QCOMPARE(pp.relayCmds.size(), 1);
    QVERIFY(pp.zoneCache.isEmpty());
    QCOMPARE(link.take(), QStringList());

    link.connectLink();
    // After reconnecting, the kept relay and zone commands go out right after the clock write.
    QCOMPARE(link.run(6), (QStringList{"rh46152x2", "rh46144x7", "rd8x1", "rh46162x1",
                                       "wh46165=5893,2335,3098", "wc10000=65535", "wh40001=24"}));
    zones.clear();
    link.settle();
    // The caches were emptied: every known state is sent out again.
    QCOMPARE(zones.size(), 2);
}

void TestC2000PPLifecycle::transportFailureReidentifies()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.identify();
    QSignalSpy version(&pp, &C2000PP::versionChanged);
    link.fail();
    QCOMPARE(version.size(), 1);
    QCOMPARE(version.at(0).at(0).toUInt(), 0u);
    QCOMPARE(link.take(), QStringList{"rh46152x2"});
}

void TestC2000PPLifecycle::configurationRead()
{
    ReadingRig rig;
    C2000PPProbe &pp = rig.pp;
    FakePanelLink &link = rig.link;
    const FixtureImage &fixture = rig.fixture;

    QStringList order;
    QList<int> progress;
    connect(&pp, &C2000PP::configReading, &pp, [&](signed char p) {
        progress << p;
        order << "progress";
    });
    connect(&pp, &C2000PP::signalNewConfigC2000PP, &pp, [&] { order << "new"; });
    pp.readConfiguration(true);
    const QStringList sent = link.run(42);
    // 41 reads of 64 input registers, from 0 up to 2560 = 40 * 64.
    QCOMPARE(sent.filter(QRegularExpression("^ri")).size(), 41);
    QCOMPARE(sent.at(0), QString("ri0x64"));
    QCOMPARE(sent.at(40), QString("ri2560x64"));
    QCOMPARE(progress, progressSteps());
    QCOMPARE(order.last(), QString("new"));
    QCOMPARE(order.count("new"), 1);
    QCOMPARE(pp.config.image, fixture.image());
    QCOMPARE(pp.config.shList, fixture.shList());

    ConfigC2000PP saved;
    // The finished image was also written under the base dir and loads back unchanged.
    QVERIFY(saved.load(rig.dir.path() + Paths::configPP));
    QCOMPARE(saved.image, fixture.image());
}

void TestC2000PPLifecycle::configurationReadFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("signal");
    QTest::newRow("exception on page 20") << "exception" << -1;
    QTest::newRow("transport failure on page 20") << "failure" << -1;
    QTest::newRow("link lost on page 20") << "link" << -1;
    QTest::newRow("cancelled on page 20") << "cancel" << -2;
}

// A reading that does not finish leaves the image as it was: pages already
// read must not mix with the old ones.
void TestC2000PPLifecycle::configurationReadFails()
{
    QFETCH(QString, fault);
    QFETCH(int, signal);
    QTemporaryDir dir;
    AppGlobals::setBaseDir(dir.path());
    const FixtureImage fixture;
    C2000PPProbe pp;
    // A 0x11-filled image shows whether any page read during the failed run leaked into it.
    pp.config.image = QByteArray(ConfigC2000PP::imageSize, char(0x11));
    pp.config.decode();
    const QByteArray before = pp.config.image;
    FakePanelLink link(pp);
    link.model.inputRegisters = fixture.inputRegisters();
    link.identify();
    QSignalSpy progress(&pp, &C2000PP::configReading);
    QSignalSpy fresh(&pp, &C2000PP::signalNewConfigC2000PP);

    pp.readConfiguration(true);
    link.run(20);
    // 20 pages are answered, and the page at 1216 = 19 * 64 is in flight when the fault hits.
    QCOMPARE(link.pending.first().text(), QString("ri1216x64"));
    if (fault == "exception")
        link.exception(2);
    else if (fault == "failure")
        link.fail();
    else if (fault == "link")
        link.dropLink();
    else
        pp.readConfiguration(false);
    link.run(10);

    // -1 marks the failure kinds and -2 the cancel.
    QCOMPARE(progress.last().at(0).toInt(), signal);
    QCOMPARE(fresh.size(), 0);
    QCOMPARE(pp.config.image, before);
    QCOMPARE(pp.configPage, qint16(-1));
    QVERIFY(!QFile::exists(dir.path() + Paths::configPP));
    const int pages = link.log.size();
    link.run(20);
    int laterPages = 0;
    // Counts the input-register reads after the fault, which must be none.
    for (const FakePanelLink::Request &r : link.log.mid(pages))
        laterPages += r.unit.registerType() == QModbusDataUnit::InputRegisters;
    QCOMPARE(laterPages, 0);
}

void TestC2000PPLifecycle::configurationReadRefused()
{
    C2000PPProbe pp;
    FakePanelLink link(pp);
    link.model.firmware = 199;
    link.identify();
    QSignalSpy progress(&pp, &C2000PP::configReading);
    // Firmware 199 refuses the reading: no page read and no progress.
    pp.readConfiguration(true);
    QCOMPARE(link.run(3).filter(QRegularExpression("^ri")).size(), 0);
    QCOMPARE(progress.size(), 0);

    C2000PPProbe newer;
    FakePanelLink newerLink(newer);
    newerLink.identify();
    QSignalSpy newerProgress(&newer, &C2000PP::configReading);
    newer.readConfiguration(true);
    newerLink.run(3);
    // A second start while reading leaves the running reading untouched.
    newer.readConfiguration(true);
    newerLink.run(1);
    // The running reading goes on where it was instead of starting again.
    QCOMPARE(newer.configPage, qint16(3 * 64));
    QCOMPARE(newerProgress.first().at(0).toInt(), 0);
    QCOMPARE(newerProgress.count({QVariant::fromValue<signed char>(0)}), 1);
}

// Cancelled and started again while a page is on its way: that page belongs
// to the reading before, and counting it would leave the first page of the
// new reading unread, its bytes those of the old image.
void TestC2000PPLifecycle::configurationRestartDropsStalePage()
{
    ReadingRig rig;
    C2000PPProbe &pp = rig.pp;
    FakePanelLink &link = rig.link;
    QSignalSpy fresh(&pp, &C2000PP::signalNewConfigC2000PP);

    pp.readConfiguration(true);
    link.run(3);
    // The page at 128, the third, is in flight when the reading is cancelled and restarted.
    QCOMPARE(link.pending.first().text(), QString("ri128x64"));
    pp.readConfiguration(false);
    pp.readConfiguration(true);
    const QStringList sent = link.run(50);

    // The first page read after the restart is page 0 again, not the page after the stale one.
    QCOMPARE(sent.filter(QRegularExpression("^ri")).first(), QString("ri0x64"));
    QCOMPARE(fresh.size(), 1);
    QCOMPARE(pp.config.image, rig.fixture.image());
}

QTEST_GUILESS_MAIN(TestC2000PPLifecycle)
#include "tst_c2000pp_lifecycle.moc"
