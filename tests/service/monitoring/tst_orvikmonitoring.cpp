// The monitoring service bound to the members it serves, built as the
// composition root builds them: driven by the panel link's signals and by
// requests on its canal links, and end to end with the simulated panel over
// Modbus TCP and a local canal client.

#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SimpleFileDB.h"
#include "core/SystemClock.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "panel/model/AdcC2000PP.h"
#include "panel/model/CounterC2000PP.h"
#include "panel/model/HistoryFiles.h"
#include "panel/model/StateC2000PP.h"
#include "service/canal/CanalLocalServer.h"
#include "service/monitoring/OrvikMonitoring.h"
#include "settings/HistorySettings.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tools/fixtures/FixtureImage.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Descriptor of the local client that start announces; takeLocal and ask keep only sends to it.
// clientsAndLinks compares against the literal values 11 and 12, so this value must stay 11.
constexpr qintptr localClient = 11;
// Descriptor of the TCP client that start announces; clientsAndLinks expects it to be 21 alongside
// a second client 22.
constexpr qintptr tcpClient = 21;
// Upper bound in milliseconds for every wait on the canal client, the simulator and the QTRY
// macros; the held sync step in acknowledgementWaitsForTheSync waits up to three times this.
constexpr int waitMs = 10000;

// The composition root's members that the monitoring service reads and
// writes, opened and attached as the root does it.
struct Root {
    // The event store opens under the base directory, so init must have called
    // AppGlobals::setBaseDir before any Root is built; a header that does not match is fatal
    // rather than tolerated.
    Root()
    {
        // The file holds records of EventC2000PP::recordSize bytes; fillStores appends 16-byte
        // records and expects indexes 0 to 7 back.
        eventStore.openFile(baseDir() + Paths::events, EventC2000PP::recordSize,
                            SimpleFileDB::OnHeaderMismatch::Fatal);
        // The panel link is attached to the Modbus transport here, as the root does it, before the
        // service is bound.
        modbus.attachC2000PP(&c2000pp);
    }
    // Drops the connections between the link and the transport in both directions before the
    // members are destroyed, so neither object's signals reach the other while teardown is
    // underway.
    ~Root()
    {
        c2000pp.disconnect(&modbus);
        modbus.disconnect(&c2000pp);
    }
    // Keeps a pointer to the service so that Trigger lambdas can call its slots, then hands it
    // references to the members. bindsOnce shows that a second bind to another Root changes
    // nothing.
    void bind(OrvikMonitoring &service)
    {
        monitoring = &service;
        service.bind({clock, c2000pp, modbus, eventStore, state, historyFiles, historySettings});
    }
    // Passing create false looks up a history without creating its file. The tests use it where a
    // file must already exist or must not be brought into being.
    SimpleFileDB *adcFile(quint16 nSh, bool create) { return historyFiles.adcFile(nSh, create); }
    SimpleFileDB *counterFile(quint16 nSh, bool create)
    {
        return historyFiles.counterFile(nSh, create);
    }

    // Stamps the histories' records; it stands still unless a test moves it.
    FakeClock clock;
    // The link talks to the simulator on the system's time.
    SystemClock panelClock;
    // Members are built in declaration order, so panelClock must stay declared above the link and
    // the transport that take it; the same holds for clock and state.
    C2000PP c2000pp{panelClock};
    Modbus modbus{panelClock};
    SimpleFileDB eventStore;
    // The state model runs on the fake clock, like the histories, so the recorded times in the
    // history tests are predictable.
    StateC2000PP state{clock};
    HistoryFiles historyFiles;
    HistorySettings historySettings;
    // Not owned; set by bind and read only by Trigger lambdas that call the service's slots.
    OrvikMonitoring *monitoring = nullptr;
};

using Trigger = std::function<void(Root &)>;

// QByteArray::fromHex skips characters that are not hex digits, so the expected payloads can be
// written in spaced groups.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// n null strings as a data stream writes them.
QByteArray nullStrings(int n)
{
    // QDataStream writes a null QString as the length 0xffffffff with no characters, so
    // nullStrings(3) gives twelve 0xff bytes.
    return hex("ffffffff").repeated(n);
}

// Serialises any integral value as sizeof(T) big-endian bytes; for example, qint16(-256) gives ff
// 00 and qint32(2) gives 00 00 00 02.
template <typename T> QByteArray bigEndian(T value)
{
    QByteArray bytes(int(sizeof(T)), '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// The fixture panel's configuration, as a load of "/Base/configPP.cnu"
// leaves it.
void loadFixture(ConfigC2000PP &config)
{
    // Copies the configuration held by the fixture image, so a reply or push of the configuration
    // can be compared with panelConfigPayload.
    config = FixtureImage().config();
}

QByteArray panelConfigPayload()
{
    // The first byte is the message code 3, followed by a fixed header and then the fixture
    // image's bytes. Both the panel-signal path and the slot path must produce exactly this.
    return hex("03 0136 0001 00001080") + FixtureImage().image();
}

QByteArray defaultDescriptionsPayload()
{
    // Message code 5 and four lists of null strings, each preceded by its big-endian 32-bit count:
    // 0x200 = 512, 0xff = 255, 0x40 = 64 and 0x40 = 64. This is what request 4 returns when no
    // descriptions are set.
    return hex("05 00000200") + nullStrings(512) + hex("000000ff") + nullStrings(255) +
           hex("00000040") + nullStrings(64) + hex("00000040") + nullStrings(64);
}

// All fields are fixed except the number, so pushes and stored records can be matched byte for
// byte; unstoredEventStillPushed uses 300 as a number that the critical message must name.
EventC2000PP sampleEvent(quint16 number)
{
    EventC2000PP event;
    event.time = 0x65000000;
    event.receivedTime = 0x65000001;
    event.user = 2;
    event.number = number;
    event.part = 1;
    event.code = 3;
    event.flags = EventC2000PP::flagStoredBeforeLink;
    return event;
}

// A history tail: index and record bytes, read from where the fixed part
// of a push ends.
struct Tail {
    // Starts at -1 so that an index that was never read cannot match a real index of 0 or more.
    qint32 index = -1;
    QByteArray record;
};

// Reads a qint32 index and a length-prefixed QByteArray from the bytes after offset. It succeeds
// only when both reads succeed and no bytes are left, so a tail with trailing bytes fails.
bool readTail(const QByteArray &payload, int offset, Tail &tail)
{
    QDataStream in(payload.mid(offset));
    in.setVersion(QDataStream::Qt_5_13);
    in >> tail.index >> tail.record;
    return in.status() == QDataStream::Ok && in.atEnd();
}

} // namespace

// QTest::addColumn<Trigger> needs std::function<void(Root &)> to be a declared metatype.
Q_DECLARE_METATYPE(Trigger)

class TestOrvikMonitoring : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pushes_data();
    void pushes();
    void pushesFollowChangesOnly();
    void replies_data();
    void replies();
    void malformedRequestsChangeNothing_data();
    void malformedRequestsChangeNothing();
    void clientsAndLinks();
    void bindsOnce();

    void adcHistory_data();
    void adcHistory();
    void counterHistory_data();
    void counterHistory();
    void multiAdcHistoryTail();
    void periodFollowsTheClock_data();
    void periodFollowsTheClock();
    void historyFileUnavailable();

    void storeThenPushThenDispatch();
    void unstoredEventStillPushed_data();
    void unstoredEventStillPushed();

    void eventsFromThePanel_data();
    void eventsFromThePanel();
    void acknowledgementWaitsForTheSync_data();
    void acknowledgementWaitsForTheSync();
    void commandsToThePanel();

private:
    // One sendData emission as captured by start: which link it came from, the descriptor and the
    // payload.
    struct Sent {
        bool local = false;
        qintptr client = 0;
        QByteArray payload;
    };

    // With bind false, a test can connect its own observers before binding, as
    // storeThenPushThenDispatch does.
    void start(bool bind = true);
    // A path inside this test's temporary directory, which is also the base directory the stores
    // use.
    QString path(const char *relative) const { return dir->path() + QLatin1String(relative); }
    // The service's time, in seconds since the epoch.
    qint64 now() const { return config->clock.now().toSecsSinceEpoch(); }
    // Everything sent to the local test client since the last take.
    QList<QByteArray> takeLocal();
    // Sends a request as the local client and returns the single reply. A reply that goes to the
    // TCP link or another descriptor, or that comes more than once, makes it return a marker that
    // no expected reply matches.
    QByteArray ask(const QByteArray &request);
    // Gives replies a known store and a known state to read; the pushes it causes are discarded.
    void fillStores();
    // A negative threshold or period leaves that key out of its map; for example, setHistory(7,
    // -1, 5) gives zone 7 a period but no threshold.
    void setHistory(quint16 nSh, int threshold, int period);
    // A static helper: its QVERIFY and QCOMPARE return only from the helper, so callers check
    // QTest::currentTestFailed after it.
    static void verifyHistoryPush(const QByteArray &push, const QByteArray &head,
                                  SimpleFileDB *file, int before, bool appended,
                                  QByteArray &stored);

    // A fresh directory for each test, made in init and removed last in cleanup.
    QTemporaryDir *dir = nullptr;
    // Built by start, or by the test itself through PanelRig; deleted in cleanup after the
    // service.
    Root *config = nullptr;
    OrvikMonitoring *monitoring = nullptr;
    // Every captured send from both links in emission order; takeLocal and ask clear it.
    QList<Sent> sent;
};

void TestOrvikMonitoring::initTestCase()
{
    // Makes qintptr known to the meta-type system under that name, which the descriptor arguments
    // of the link signals use.
    qRegisterMetaType<qintptr>("qintptr");
}

void TestOrvikMonitoring::init()
{
    // Each test gets its own base directory, so event stores and histories never carry over
    // between tests.
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    sent.clear();
}

void TestOrvikMonitoring::cleanup()
{
    // The service holds references to Root's members from bind, so it is deleted first. The
    // directory goes last, after the Root whose files live in it.
    delete monitoring;
    monitoring = nullptr;
    delete config;
    config = nullptr;
    delete dir;
    dir = nullptr;
}

void TestOrvikMonitoring::start(bool bind)
{
    config = new Root;
    monitoring = new OrvikMonitoring;
    // Both lambdas append to one list, so the order of sends across the local and TCP links is
    // kept; pushes and clientsAndLinks rely on local sends coming first.
    connect(&monitoring->local.link, &ServerLink::sendData, this,
            [this](qintptr d, const QByteArray &data) {
                sent.append({true, d, data});
            });
    connect(&monitoring->tcp.link, &ServerLink::sendData, this,
            [this](qintptr d, const QByteArray &data) {
                sent.append({false, d, data});
            });
    // The link's connection signals are emitted directly, so one client exists on each link
    // without any socket.
    emit monitoring->local.link.newConnection(localClient);
    emit monitoring->tcp.link.newConnection(tcpClient);
    if (bind)
        config->bind(*monitoring);
}

// Keeps only payloads sent to localClient on the local link, then clears the whole list, TCP sends
// included.
QList<QByteArray> TestOrvikMonitoring::takeLocal()
{
    QList<QByteArray> payloads;
    for (const Sent &s : qAsConst(sent)) {
        if (s.local && s.client == localClient)
            payloads.append(s.payload);
    }
    sent.clear();
    return payloads;
}

// The reply to a request of the local client; empty when there is none.
QByteArray TestOrvikMonitoring::ask(const QByteArray &request)
{
    // readyRead is emitted synchronously, so by the next line every reply the request caused is
    // already in sent.
    sent.clear();
    emit monitoring->local.link.readyRead(localClient, request);
    if (sent.isEmpty())
        return {};
    // More than one send, or one to the TCP link or to another descriptor, is a wrong routing. The
    // warning explains the failing comparison that follows.
    if (sent.size() != 1 || !sent.first().local || sent.first().client != localClient) {
        qWarning("reply went elsewhere or more than once");
        return hex("deadbeef");
    }
    return sent.takeFirst().payload;
}

// Eight events; zone 7 with three ADC and two counter records; zone,
// relay and version states.
void TestOrvikMonitoring::fillStores()
{
    // Record i is sixteen bytes of 0x10 + i, and append must return i; for example, record 5 is
    // sixteen 0x15 bytes, as the "10 first 5" row expects.
    for (int i = 0; i < 8; ++i)
        QCOMPARE(config->eventStore.append(QByteArray(16, char(0x10 + i))), i);
    // Zone 7 gets three six-byte ADC records and two twelve-byte counter records, which requests
    // 25 and 29 report as counts 3 and 2.
    SimpleFileDB *adc = config->adcFile(7, true);
    QVERIFY(adc != nullptr);
    adc->append(hex("00000060 0001"));
    adc->append(hex("01000060 0002"));
    adc->append(hex("02000060 0003"));
    SimpleFileDB *counter = config->counterFile(7, true);
    QVERIFY(counter != nullptr);
    counter->append(hex("00000060 00000000 05000000"));
    counter->append(hex("01000060 00000000 ffffffff"));
    // Version 201 replies as 00c9. The zones become 2 = 37 (0x25), 300 = 24 (0x18) and 9 = 0 after
    // 24, and the relays become 1 on, 3 off and 255 on. The zone and relay replies list exactly
    // these, ascending.
    C2000PP &panel = config->c2000pp;
    emit panel.versionChanged(201);
    emit panel.shStateChanged(2, 37);
    emit panel.shStateChanged(300, 24);
    emit panel.shStateChanged(9, 24);
    emit panel.shStateChanged(9, 0);
    emit panel.rlStateChanged(255, true);
    emit panel.rlStateChanged(3, false);
    emit panel.rlStateChanged(1, true);
    // Drops the pushes these signals caused, so ask and takeLocal see only what follows.
    sent.clear();
}

void TestOrvikMonitoring::setHistory(quint16 nSh, int threshold, int period)
{
    if (threshold >= 0)
        config->historySettings.thresholds.insert(nSh, quint16(threshold));
    if (period >= 0)
        config->historySettings.periods.insert(nSh, quint16(period));
}

// ---- Pushes and replies, byte for byte ----

void TestOrvikMonitoring::pushes_data()
{
    // Each row gives a trigger on the Root and the exact payload that both the local client and
    // the TCP client must receive.
    QTest::addColumn<Trigger>("trigger");
    QTest::addColumn<QByteArray>("expected");

    // 7 becomes 0007, and 65535 is sent as the 16-bit pattern ffff.
    QTest::newRow("1/0 per second, counts as qint16")
        << Trigger([](Root &c) { emit c.c2000pp.satisticsRxTxOneSec(7, 65535); })
        << hex("01 00 0007 ffff");
    // 300 and 299 become 012c and 012b.
    QTest::newRow("1/1 per minute")
        << Trigger([](Root &c) { emit c.c2000pp.satisticsRxTxOneMin(300, 299); })
        << hex("01 01 012c 012b");
    QTest::newRow("1/2 link up") << Trigger([](Root &c) {
        emit c.c2000pp.satisticsModbusState(true);
    }) << hex("01 02 01");
    QTest::newRow("1/2 link down")
        << Trigger([](Root &c) { emit c.c2000pp.satisticsModbusState(false); }) << hex("01 02 00");
    // The error text is a QDataStream QString: a byte length of 6, then three UTF-16 big-endian
    // units.
    QTest::newRow("1/3 link error")
        << Trigger([](Root &c) { emit c.c2000pp.satisticsModbusEroor(QString::fromUtf8("Нет")); })
        << hex("01 03 00000006 041d 0435 0442");
    // The configuration push must be the same whether the link signals a new configuration read or
    // the service's slot is called after an upload.
    QTest::newRow("3 panel configuration read from the panel") << Trigger([](Root &c) {
        loadFixture(c.c2000pp.config);
        emit c.c2000pp.signalNewConfigC2000PP();
    }) << panelConfigPayload();
    QTest::newRow("3 panel configuration uploaded") << Trigger([](Root &c) {
        loadFixture(c.c2000pp.config);
        c.monitoring->slotNewConfigC2000PP();
    }) << panelConfigPayload();
    // One four-unit description (byte length 8) plus 511 null strings fills the first list of 512.
    // The other lists come out as null strings at their full counts of 255, 64 and 64.
    QTest::newRow("5 descriptions")
        << Trigger([](Root &c) {
               c.c2000pp.config.setDescriptions({QString::fromUtf8("Вход")}, {}, {}, {QString()});
               c.monitoring->slotNewDescriptions();
           })
        << hex("05 00000200 00000008 0412 0445 043e 0434") + nullStrings(511) + hex("000000ff") +
               nullStrings(255) + hex("00000040") + nullStrings(64) + hex("00000040") +
               nullStrings(64);
    // 201 becomes 00c9; 00 follows because the link's device state is not connected, and ffffffff
    // is the null string for the absent error text.
    QTest::newRow("7 version, link down, no error text")
        << Trigger([](Root &c) { emit c.c2000pp.versionChanged(201); })
        << hex("07 00c9 00 ffffffff");
    // With the link's device state set to connected, the flag becomes 01 and the transport's last
    // error text "Err" follows as a 6-byte QString.
    QTest::newRow("7 version, link up, last error text") << Trigger([](Root &c) {
        c.c2000pp.deviceState = QModbusDevice::ConnectedState;
        c.modbus.lastErrorText = QStringLiteral("Err");
        emit c.c2000pp.versionChanged(201);
    }) << hex("07 00c9 01 00000006 0045 0072 0072");
    // Index 0 of the empty store and record length 0x10 precede the record bytes. The record's
    // fields are little-endian, so time 0x65000000 appears as 00000065 and number 7 as 0700.
    QTest::newRow("12 event") << Trigger([](Root &c) {
        emit c.c2000pp.eventReceived(sampleEvent(7));
    }) << hex("0c 00000000 00000010 00000065 01000065 0200 0700 01 03 08 00");
    // Zone 300 becomes 012c and state 200 becomes c8.
    QTest::newRow("15 zone state")
        << Trigger([](Root &c) { emit c.c2000pp.shStateChanged(300, 200); }) << hex("0f 012c c8");
    QTest::newRow("18 relay on") << Trigger([](Root &c) {
        emit c.c2000pp.rlStateChanged(255, true);
    }) << hex("12 ff 01");
    // The first reading of a relay is pushed even when it is off.
    QTest::newRow("18 relay off, first reading")
        << Trigger([](Root &c) { emit c.c2000pp.rlStateChanged(3, false); }) << hex("12 03 00");
    // A counter above 2^32 is pushed in full as eight big-endian bytes.
    QTest::newRow("19 counter past 2^32")
        << Trigger([](Root &c) { emit c.c2000pp.shOneCounter(5, 0x10000000001ull); })
        << hex("13 0005 0000010000000001");
    // -256 is pushed as ff00.
    QTest::newRow("20 ADC value") << Trigger([](Root &c) { emit c.c2000pp.shOneADC(7, -256); })
                                  << hex("14 0007 ff00");
    // The lost reading -1 is pushed as ffff; adcHistory shows the state keeping 0 for it.
    QTest::newRow("20 ADC value lost")
        << Trigger([](Root &c) { emit c.c2000pp.shOneADC(7, -1); }) << hex("14 0007 ffff");
    // Entries are sorted by zone, 2, 7 and 512 (0x0200), after the count 3, whatever order the
    // signal carried them in.
    QTest::newRow("21 several ADC values in ascending zones") << Trigger([](Root &c) {
        emit c.c2000pp.shMultiADC({{7, 256}, {2, -1}, {512, 0x7fff}});
    }) << hex("15 00000003 0002 ffff 0007 0100 0200 7fff");
}

void TestOrvikMonitoring::pushes()
{
    QFETCH(Trigger, trigger);
    QFETCH(QByteArray, expected);
    start();
    trigger(*config);
    // Exactly two sends: first to the local client, then to the TCP client, with the same bytes;
    // the hex form only makes a mismatch readable.
    QCOMPARE(sent.size(), 2);
    QVERIFY(sent.at(0).local);
    QCOMPARE(sent.at(0).client, localClient);
    QCOMPARE(sent.at(0).payload.toHex(' '), expected.toHex(' '));
    QVERIFY(!sent.at(1).local);
    QCOMPARE(sent.at(1).client, tcpClient);
    QCOMPARE(sent.at(1).payload, expected);
}

// States are pushed only when the model takes them as a change, and the
// state replies follow the model, clears included.
void TestOrvikMonitoring::pushesFollowChangesOnly()
{
    start();
    C2000PP &panel = config->c2000pp;
    emit panel.shStateChanged(5, 24);
    emit panel.shStateChanged(5, 24);
    emit panel.rlStateChanged(2, true);
    emit panel.rlStateChanged(2, true);
    emit panel.versionChanged(201);
    emit panel.versionChanged(201);
    // Each repeated emission produces no second push: one push each for zone 5 (0x18 = 24), relay
    // 2 and version 201 (0x00c9).
    QCOMPARE(takeLocal(),
             QList<QByteArray>({hex("0f 0005 18"), hex("12 02 01"), hex("07 00c9 00 ffffffff")}));
    QCOMPARE(config->state.shState(5), quint8(24));
    // Reply 0x0e carries a count of 1, then zone 5 with state 24; reply 0x11 carries relay 2 on.
    QCOMPARE(ask(hex("0d")), hex("0e 00000001 0005 18"));
    QCOMPARE(ask(hex("10")), hex("11 00000001 02 01"));

    // Every reading is pushed, changed or not.
    emit panel.shOneADC(4, 10);
    emit panel.shOneADC(4, 10);
    emit panel.shOneCounter(4, 10);
    emit panel.shOneCounter(4, 10);
    QCOMPARE(takeLocal().size(), 4);

    // Zone 0 set to 0 is pushed, and afterwards the zone reply has no entries while the relay
    // reply still lists relay 2.
    emit panel.shStateChanged(0, 0);
    QCOMPARE(takeLocal(), QList<QByteArray>({hex("0f 0000 00")}));
    QCOMPARE(ask(hex("0d")), hex("0e 00000000"));
    QCOMPARE(ask(hex("10")), hex("11 00000001 02 01"));

    // Zone 6's new state is pushed but does not appear in the zone reply; version 0 is pushed, and
    // after it the relay reply is empty too.
    emit panel.shStateChanged(6, 37);
    emit panel.versionChanged(0);
    QCOMPARE(takeLocal(), QList<QByteArray>({hex("0f 0006 25"), hex("07 0000 00 ffffffff")}));
    QCOMPARE(ask(hex("0d")), hex("0e 00000000"));
    QCOMPARE(ask(hex("10")), hex("11 00000000"));
}

void TestOrvikMonitoring::replies_data()
{
    // withImage loads the fixture configuration before the request; without it, request 2 gets no
    // reply.
    QTest::addColumn<bool>("withImage");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    // The full event reply: code 0x0b, then for each of the eight records its index, its length 16
    // and its bytes.
    const QByteArray allEvents =
        hex("0b") + hex("00000000 00000010") + QByteArray(16, '\x10') + hex("00000001 00000010") +
        QByteArray(16, '\x11') + hex("00000002 00000010") + QByteArray(16, '\x12') +
        hex("00000003 00000010") + QByteArray(16, '\x13') + hex("00000004 00000010") +
        QByteArray(16, '\x14') + hex("00000005 00000010") + QByteArray(16, '\x15') +
        hex("00000006 00000010") + QByteArray(16, '\x16') + hex("00000007 00000010") +
        QByteArray(16, '\x17');

    QTest::newRow("2 with an empty image: no reply") << false << hex("02") << QByteArray();
    QTest::newRow("2") << true << hex("02") << panelConfigPayload();
    QTest::newRow("4 always answered") << false << hex("04") << defaultDescriptionsPayload();
    QTest::newRow("6") << false << hex("06") << hex("07 00c9 00 ffffffff");
    QTest::newRow("8") << false << hex("08") << hex("09 00000008");
    // Asking for 10 from index 5 of 8 records returns only records 5, 6 and 7.
    QTest::newRow("10 first 5, n 10 of 8")
        << false << hex("0a 00000005 0a")
        << hex("0b 00000005 00000010") + QByteArray(16, '\x15') + hex("00000006 00000010") +
               QByteArray(16, '\x16') + hex("00000007 00000010") + QByteArray(16, '\x17');
    // The count byte is read unsigned, so ff asks for 255 and returns all eight records.
    QTest::newRow("10 n 0xff asks for 255") << false << hex("0a 00000000 ff") << allEvents;
    QTest::newRow("10 n 0") << false << hex("0a 00000000 00") << hex("0b");
    QTest::newRow("10 first past the end") << false << hex("0a 00000008 05") << hex("0b");
    // Index -2 with count 3 yields indexes -2 and -1 as fffffffe and ffffffff, each with a null
    // byte array (ffffffff), then index 0 with its record.
    QTest::newRow("10 negative first: empty records")
        << false << hex("0a fffffffe 03")
        << hex("0b fffffffe ffffffff ffffffff ffffffff 00000000 00000010") + QByteArray(16, '\x10');
    // From 0x7fffffff, the indexes that follow must not wrap to negative ones; the reply is empty.
    QTest::newRow("10 first near the top does not wrap")
        << false << hex("0a 7fffffff ff") << hex("0b");
    QTest::newRow("13 zones ascending, a zone set back to 0 included")
        << false << hex("0d") << hex("0e 00000003 0002 25 0009 00 012c 18");
    QTest::newRow("16 relays ascending, off included")
        << false << hex("10") << hex("11 00000003 01 01 03 00 ff 01");
    // Request 25 for zone 7 returns the number of ADC records, 3.
    QTest::newRow("25") << false << hex("19 0007") << hex("1a 0007 00000003");
    QTest::newRow("25 zone without history: 0")
        << false << hex("19 0009") << hex("1a 0009 00000000");
    // Request 27 for zone 7 from index 1, up to 5 records, returns records 1 and 2, each as index,
    // length 6 and bytes.
    QTest::newRow("27")
        << false << hex("1b 0007 00000001 05")
        << hex("1c 0007 00000001 00000006 01000060 0002 00000002 00000006 02000060 0003");
    QTest::newRow("27 zone without history: no reply")
        << false << hex("1b 0009 00000000 05") << QByteArray();
    QTest::newRow("29") << false << hex("1d 0007") << hex("1e 0007 00000002");
    QTest::newRow("29 zone without history: 0")
        << false << hex("1d 0009") << hex("1e 0009 00000000");
    // Request 31 from index 0 returns both counter records, each as index, length 12 and bytes.
    QTest::newRow("31") << false << hex("1f 0007 00000000 ff")
                        << hex("20 0007 00000000 0000000c 00000060 00000000 05000000"
                               "         00000001 0000000c 01000060 00000000 ffffffff");
    QTest::newRow("31 zone without history: no reply")
        << false << hex("1f 0009 00000000 01") << QByteArray();
    // Codes that the service must not answer, even with the fixture loaded; -128 and -1 become the
    // bytes 0x80 and 0xff.
    for (int code : {0,  1,  3,  5,  7,  9,  11, 12, 14,  15,   17, 18,
                     19, 20, 21, 26, 28, 30, 32, 33, 127, -128, -1}) {
        const QByteArray request(1, char(code));
        QTest::addRow("%d is not a request", code) << true << request << QByteArray();
    }
}

// The same stores and states back every row; the checks on zone 9's files show that a request for
// a zone without history leaves no file behind.
void TestOrvikMonitoring::replies()
{
    QFETCH(bool, withImage);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    start();
    fillStores();
    if (withImage)
        loadFixture(config->c2000pp.config);
    QCOMPARE(ask(request).toHex(' '), reply.toHex(' '));
    // Reading never creates a history.
    QVERIFY(!QFile::exists(path("/ADC/adc009.bin")));
    QVERIFY(!QFile::exists(path("/ADC/cnt009.bin")));
}

void TestOrvikMonitoring::malformedRequestsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("request");

    // Every row is a request that is too short, too long or has an impossible count; the service
    // must reject each one with one critical message and no reply.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("2 with a byte over") << hex("02 00");
    QTest::newRow("8 with a byte over") << hex("08 00");
    QTest::newRow("10 without n") << hex("0a 00000005");
    QTest::newRow("10 with a byte over") << hex("0a 00000005 0a 00");
    QTest::newRow("13 with bytes over") << hex("0d 0000");
    QTest::newRow("22 without a set") << hex("16 00000018");
    // A set count of 0xffffffff, far beyond the bytes that follow.
    QTest::newRow("22 huge set count") << hex("16 00000018 ffffffff");
    QTest::newRow("22 set one element short") << hex("16 00000018 00000002 0003");
    QTest::newRow("22 element cut") << hex("16 00000018 00000001 00");
    QTest::newRow("22 with a byte over") << hex("16 00000018 00000001 0003 00");
    // Request 23 takes one-byte elements, so a two-byte element leaves one byte over.
    QTest::newRow("23 zone-sized partitions") << hex("17 0000006d 00000001 0003");
    QTest::newRow("24 without anything") << hex("18");
    // A count of 0x7fffffff with a single element byte.
    QTest::newRow("24 huge set count") << hex("18 01 7fffffff 01");
    QTest::newRow("25 zone cut") << hex("19 00");
    QTest::newRow("27 without n") << hex("1b 0007 00000001");
    QTest::newRow("29 with a byte over") << hex("1d 0007 00");
    QTest::newRow("31 zone only") << hex("1f 0007");
}

void TestOrvikMonitoring::malformedRequestsChangeNothing()
{
    QFETCH(QByteArray, request);
    start();
    fillStores();
    // QtTest fails the test if this critical message is not logged, so each malformed request must
    // produce it.
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^\\[OrvikMonitoring::processRequest\\] .*неверный"));
    QCOMPARE(ask(request), QByteArray());
    // After the rejected request, the stores and both state replies must be exactly as fillStores
    // left them.
    QCOMPARE(config->eventStore.count, 8);
    QCOMPARE(config->adcFile(7, false)->count, 3);
    QCOMPARE(ask(hex("0d")), hex("0e 00000003 0002 25 0009 00 012c 18"));
    QCOMPARE(ask(hex("10")), hex("11 00000003 01 01 03 00 ff 01"));
}

// Pushes reach every subscribed client, local ones first; a reply goes
// back only to the requester, on the link it came in on.
void TestOrvikMonitoring::clientsAndLinks()
{
    start();
    // A second client on each link gives two local and two TCP subscribers.
    emit monitoring->local.link.newConnection(12);
    emit monitoring->tcp.link.newConnection(22);
    emit config->c2000pp.rlStateChanged(4, true);
    // Local sends come before TCP sends; the order within a link is not fixed, so descriptors are
    // compared as sets.
    QCOMPARE(sent.size(), 4);
    QVERIFY(sent.at(0).local && sent.at(1).local);
    QVERIFY(!sent.at(2).local && !sent.at(3).local);
    QCOMPARE(QSet<qintptr>({sent.at(0).client, sent.at(1).client}), QSet<qintptr>({11, 12}));
    QCOMPARE(QSet<qintptr>({sent.at(2).client, sent.at(3).client}), QSet<qintptr>({21, 22}));

    sent.clear();
    // A request from TCP client 22 is answered only to 22 on the TCP link; the store is empty
    // here, so the count is 0.
    emit monitoring->tcp.link.readyRead(22, hex("08"));
    QCOMPARE(sent.size(), 1);
    QVERIFY(!sent.first().local);
    QCOMPARE(sent.first().client, qintptr(22));
    QCOMPARE(sent.first().payload, hex("09 00000000"));

    sent.clear();
    // After 11, 21 and 22 go away, only local client 12 receives the next push.
    emit monitoring->local.link.delConnection(11);
    emit monitoring->tcp.link.delConnection(21);
    emit monitoring->tcp.link.delConnection(22);
    emit config->c2000pp.rlStateChanged(4, false);
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent.first().local);
    QCOMPARE(sent.first().client, qintptr(12));
}

void TestOrvikMonitoring::bindsOnce()
{
    start();
    // A second bind to the same Root must not connect the signals twice: one state change gives
    // one push.
    config->bind(*monitoring);
    emit config->c2000pp.shStateChanged(5, 24);
    QCOMPARE(takeLocal().size(), 1);

    // otherDir is declared before other, so other is destroyed first, while its files still exist.
    QTemporaryDir otherDir;
    // The other Root opens its event store in another directory, so it cannot share the first
    // Root's file.
    AppGlobals::setBaseDir(otherDir.path());
    Root other;
    // The service is already bound, so this bind must be ignored: other's signals push nothing,
    // store nothing and change no state.
    other.bind(*monitoring);
    emit other.c2000pp.shStateChanged(6, 24);
    emit other.c2000pp.eventReceived(sampleEvent(6));
    QVERIFY(sent.isEmpty());
    QCOMPARE(other.eventStore.count, 0);
    QCOMPARE(other.state.shState(6), quint8(0));
}

// ---- Histories ----

void TestOrvikMonitoring::adcHistory_data()
{
    // threshold and period go to zone 7's settings; hasLast, lastAge and lastValue describe one
    // earlier record, lastAge being in seconds before now.
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("hasLast");
    QTest::addColumn<int>("lastAge");
    QTest::addColumn<qint16>("lastValue");
    QTest::addColumn<qint16>("value");
    QTest::addColumn<bool>("appended");

    // threshold and period -1: no entry in the settings.
    QTest::newRow("zone not recorded") << -1 << 5 << false << 0 << qint16(0) << qint16(5) << false;
    // A first record is written into an empty history whatever the threshold.
    QTest::newRow("empty file always") << 100 << 60 << false << 0 << qint16(0) << qint16(5) << true;
    // With threshold 10, a change of 25 from 100 is not recorded while 26 is, upward or downward
    // (74).
    QTest::newRow("threshold 10: 25 raw waits")
        << 10 << 60 << true << 0 << qint16(100) << qint16(125) << false;
    QTest::newRow("threshold 10: 26 raw recorded")
        << 10 << 60 << true << 0 << qint16(100) << qint16(126) << true;
    QTest::newRow("threshold 10: -26 raw recorded")
        << 10 << 60 << true << 0 << qint16(100) << qint16(74) << true;
    // Threshold 0 records an unchanged reading.
    QTest::newRow("threshold 0: every reading")
        << 0 << 60 << true << 0 << qint16(100) << qint16(100) << true;
    // Without a period entry, a change of 1 under threshold 100 is recorded after only 10 seconds.
    QTest::newRow("no period entry: period 0")
        << 100 << -1 << true << 10 << qint16(100) << qint16(101) << true;
    // The period is in minutes: a record 240 s old holds back a reading under the threshold, and
    // one 300 s old lets it through.
    QTest::newRow("period 5: 4 minutes old waits")
        << 100 << 5 << true << 240 << qint16(100) << qint16(101) << false;
    QTest::newRow("period 5: 5 minutes old recorded")
        << 100 << 5 << true << 300 << qint16(100) << qint16(101) << true;
    // A last record one hour in the future keeps a small change from being recorded even with
    // period 0.
    QTest::newRow("clock set back: future record holds back")
        << 100 << 0 << true << -3600 << qint16(100) << qint16(101) << false;
    QTest::newRow("clock set back: threshold still records")
        << 10 << 0 << true << -3600 << qint16(100) << qint16(130) << true;
    // The change from -32768 to 32767 is 65535, more than a qint16 holds, and must still count as
    // above threshold 255.
    QTest::newRow("full range change does not overflow")
        << 255 << 60 << true << 0 << qint16(-32768) << qint16(32767) << true;
    // A lost reading is recorded like any other under threshold 0.
    QTest::newRow("lost value -1 goes through the rule")
        << 0 << 60 << true << 0 << qint16(5) << qint16(-1) << true;
}

// The push of a reading and the history file after it: the push alone when
// nothing was stored, or with the index and the bytes of the record stored.
void TestOrvikMonitoring::verifyHistoryPush(const QByteArray &push, const QByteArray &head,
                                            SimpleFileDB *file, int before, bool appended,
                                            QByteArray &stored)
{
    QVERIFY(file != nullptr);
    // When nothing was stored, the push is the head alone and the file keeps its count.
    if (!appended) {
        QCOMPARE(push, head);
        QCOMPARE(file->count, before);
        return;
    }
    Tail tail;
    QVERIFY(readTail(push, head.size(), tail));
    // The tail's index is the old count, and the file has grown by one record equal to the tail's
    // bytes.
    QCOMPARE(tail.index, before);
    QCOMPARE(file->count, before + 1);
    QCOMPARE(file->record(tail.index), tail.record);
    stored = tail.record;
}

void TestOrvikMonitoring::adcHistory()
{
    QFETCH(int, threshold);
    QFETCH(int, period);
    QFETCH(bool, hasLast);
    QFETCH(int, lastAge);
    QFETCH(qint16, lastValue);
    QFETCH(qint16, value);
    QFETCH(bool, appended);
    start();
    setHistory(7, threshold, period);
    int before = 0;
    if (hasLast) {
        AdcC2000PP last;
        // The clock stands still, so now() - lastAge gives an exact age; a negative lastAge puts
        // the record in the future.
        last.time = quint32(now() - lastAge);
        last.adc = lastValue;
        QCOMPARE(config->adcFile(7, true)->append(last.toByteArray()), 0);
        before = 1;
    }

    // from and to bracket the emission that the recorded time must fall between.
    const qint64 from = now();
    emit config->c2000pp.shOneADC(7, value);
    const qint64 to = now();
    const QList<QByteArray> pushes = takeLocal();
    QCOMPARE(pushes.size(), 1);
    const QByteArray head = hex("14 0007") + bigEndian(value);
    QCOMPARE(pushes.first().left(head.size()), head);
    // The push carries -1 as ffff, while the state keeps 0 for a lost reading.
    QCOMPARE(config->state.shAdc(7), value == -1 ? qint16(0) : value);
    if (threshold < 0) {
        QCOMPARE(pushes.first(), head);
        QVERIFY(!QFile::exists(path("/ADC/adc007.bin")));
        return;
    }
    QByteArray stored;
    verifyHistoryPush(pushes.first(), head, config->adcFile(7, false), before, appended, stored);
    // A failure inside the helper has already been reported; without stored bytes there is nothing
    // more to check.
    if (QTest::currentTestFailed() || !appended)
        return;
    AdcC2000PP record;
    record.fromByteArray(stored);
    // An ADC record is six bytes, and its value must be the reading itself.
    QCOMPARE(stored.size(), 6);
    QCOMPARE(record.adc, value);
    QVERIFY(record.time >= from && record.time <= to);
}

void TestOrvikMonitoring::counterHistory_data()
{
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("hasLast");
    QTest::addColumn<int>("lastAge");
    QTest::addColumn<quint32>("lastStored");
    QTest::addColumn<quint64>("counter");
    QTest::addColumn<bool>("appended");

    // Zone 5's settings here; lastStored is the 32-bit counter of the earlier record.
    QTest::newRow("zone not recorded")
        << -1 << 0 << false << 0 << quint32(0) << quint64(5) << false;
    QTest::newRow("empty file always")
        << 1000 << 60 << false << 0 << quint32(0) << quint64(5) << true;
    // A fall from 250 to 100 is recorded at once, even under threshold 1000.
    QTest::newRow("100 after 250 at once")
        << 1000 << 60 << true << 0 << quint32(250) << quint64(100) << true;
    // Counter thresholds are compared unscaled: with threshold 10, a change of 9 waits and a
    // change of 10 is recorded.
    QTest::newRow("unscaled threshold 10: change 9 waits")
        << 10 << 60 << true << 0 << quint32(250) << quint64(259) << false;
    QTest::newRow("unscaled threshold 10: change 10 recorded")
        << 10 << 60 << true << 0 << quint32(250) << quint64(260) << true;
    // With period 1, a record 60 s old lets an unchanged reading through.
    QTest::newRow("period 1: a minute old recorded")
        << 1000 << 1 << true << 60 << quint32(250) << quint64(250) << true;
    // 0x1000000FA has the same low 32 bits as the stored 250 and is not recorded; 0x10000012C
    // differs there by 50 and is.
    QTest::newRow("2^32 + 250 after stored 250 waits")
        << 10 << 60 << true << 0 << quint32(250) << quint64(0x1000000FAull) << false;
    QTest::newRow("2^32 + 300 after stored 250 recorded")
        << 10 << 60 << true << 0 << quint32(250) << quint64(0x10000012Cull) << true;
    // 0x100000064 has low 32 bits of 100, below the stored 250, and is recorded as a fall.
    QTest::newRow("2^32 + 100 after stored 250 fell below")
        << 1000 << 60 << true << 0 << quint32(250) << quint64(0x100000064ull) << true;
}

void TestOrvikMonitoring::counterHistory()
{
    QFETCH(int, threshold);
    QFETCH(int, period);
    QFETCH(bool, hasLast);
    QFETCH(int, lastAge);
    QFETCH(quint32, lastStored);
    QFETCH(quint64, counter);
    QFETCH(bool, appended);
    start();
    setHistory(5, threshold, period);
    int before = 0;
    if (hasLast) {
        CounterC2000PP last;
        last.time = quint32(now() - lastAge);
        last.counter = lastStored;
        QCOMPARE(config->counterFile(5, true)->append(last.toByteArray()), 0);
        before = 1;
    }

    const qint64 from = now();
    emit config->c2000pp.shOneCounter(5, counter);
    const qint64 to = now();
    const QList<QByteArray> pushes = takeLocal();
    QCOMPARE(pushes.size(), 1);
    // The push always carries all 64 bits of the counter; the cast to qint64 keeps the same bits.
    const QByteArray head = hex("13 0005") + bigEndian(qint64(counter));
    QCOMPARE(pushes.first().left(head.size()), head);
    QCOMPARE(config->state.shCounter(5), counter);
    if (threshold < 0) {
        QCOMPARE(pushes.first(), head);
        QVERIFY(!QFile::exists(path("/ADC/cnt005.bin")));
        return;
    }
    QByteArray stored;
    verifyHistoryPush(pushes.first(), head, config->counterFile(5, false), before, appended,
                      stored);
    if (QTest::currentTestFailed() || !appended)
        return;
    // A counter record is twelve bytes: the four time bytes, four zero bytes, then the low 32 bits
    // little-endian, so 0x10000012C stores 2c 01 00 00.
    QCOMPARE(stored.size(), 12);
    QByteArray low(4, '\0');
    qToLittleEndian(quint32(counter), low.data());
    QCOMPARE(stored.mid(4), hex("00000000") + low);
    CounterC2000PP record;
    record.fromByteArray(stored);
    QVERIFY(record.time >= from && record.time <= to);
}

// The readings in ascending zones, then a tail entry for each zone whose
// history got a record, in the same order.
void TestOrvikMonitoring::multiAdcHistoryTail()
{
    start();
    // Zones 2 and 7 record every reading, zone 9 needs a change of threshold 10 against its stored
    // 10, and zone 4 has no settings.
    setHistory(2, 0, 0);
    setHistory(7, 0, 0);
    setHistory(9, 10, 60);
    AdcC2000PP last;
    last.time = quint32(now());
    last.adc = 10;
    config->adcFile(9, true)->append(last.toByteArray());

    const qint64 from = now();
    emit config->c2000pp.shMultiADC({{7, 256}, {2, -1}, {9, 10}, {4, 1}});
    const qint64 to = now();
    const QList<QByteArray> pushes = takeLocal();
    QCOMPARE(pushes.size(), 1);
    // Count 4, then the zones sorted 2, 4, 7 and 9 with their readings.
    const QByteArray head = hex("15 00000004 0002 ffff 0004 0001 0007 0100 0009 000a");
    QCOMPARE(pushes.first().left(head.size()), head);

    // After the readings, each tail entry is a qint16 zone, a qint32 index and a length-prefixed
    // record, read until the bytes run out.
    QDataStream in(pushes.first().mid(head.size()));
    in.setVersion(QDataStream::Qt_5_13);
    QList<qint16> zones;
    while (!in.atEnd()) {
        qint16 nSh = 0;
        Tail tail;
        in >> nSh >> tail.index >> tail.record;
        QCOMPARE(in.status(), QDataStream::Ok);
        zones.append(nSh);
        QCOMPARE(tail.index, 0);
        AdcC2000PP record;
        record.fromByteArray(tail.record);
        // Zone 2 stores the lost reading as -1, and zone 7 stores 256; both are the first record,
        // index 0.
        QCOMPARE(record.adc, nSh == 2 ? qint16(-1) : qint16(256));
        QVERIFY(record.time >= from && record.time <= to);
    }
    // Only zones 2 and 7 get a tail: zone 9's unchanged value and zone 4's missing settings add no
    // record or file.
    QCOMPARE(zones, QList<qint16>({2, 7}));
    QCOMPARE(config->adcFile(9, false)->count, 1);
    QVERIFY(!QFile::exists(path("/ADC/adc004.bin")));
    QCOMPARE(config->state.shAdc(7), qint16(256));
}

void TestOrvikMonitoring::periodFollowsTheClock_data()
{
    QTest::addColumn<bool>("counter");
    QTest::newRow("adc") << false;
    QTest::newRow("counter") << true;
}

// The same reading waits while the zone's period runs and is recorded, with
// the time of its reading, once the clock has passed the period.
void TestOrvikMonitoring::periodFollowsTheClock()
{
    QFETCH(bool, counter);
    start();
    // Thresholds high enough that only the five-minute period can let the unchanged reading
    // through.
    setHistory(7, counter ? 1000 : 100, 5);
    const auto read = [&] {
        if (counter)
            emit config->c2000pp.shOneCounter(7, 250);
        else
            emit config->c2000pp.shOneADC(7, 100);
    };
    // The object the service appends to, since its count follows the readings.
    SimpleFileDB *file = counter ? config->counterFile(7, true) : config->adcFile(7, true);
    QVERIFY(file != nullptr);
    // The first reading goes into the empty file whatever the period.
    const qint64 first = now();
    read();
    QCOMPARE(file->count, 1);

    // advance takes milliseconds here: 299000 ms leaves the period one second short, so the
    // reading waits.
    config->clock.advance(5 * 60 * 1000 - 1000);
    read();
    QCOMPARE(file->count, 1);

    // One more second completes the 300 s period; the new record is stamped 300 s after the first.
    config->clock.advance(1000);
    read();
    QCOMPARE(file->count, 2);
    quint32 stamped = 0;
    if (counter) {
        CounterC2000PP record;
        record.fromByteArray(file->record(1));
        stamped = record.time;
    } else {
        AdcC2000PP record;
        record.fromByteArray(file->record(1));
        stamped = record.time;
    }
    QCOMPARE(qint64(stamped), first + 5 * 60);
}

void TestOrvikMonitoring::historyFileUnavailable()
{
    // A plain file at /ADC keeps the history directory from being made, so each history open logs
    // a critical message.
    QFile blocker(path("/ADC"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    start();
    setHistory(7, 0, 0);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[SimpleFileDB::openFile\\]"));
    emit config->c2000pp.shOneADC(7, 5);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[SimpleFileDB::openFile\\]"));
    emit config->c2000pp.shOneCounter(7, 9);
    // The pushes go out without a tail, the state still takes the readings, and the count reply
    // for zone 7 is 0.
    QCOMPARE(takeLocal(),
             QList<QByteArray>({hex("14 0007 0005"), hex("13 0007 0000000000000009")}));
    QCOMPARE(config->state.shAdc(7), qint16(5));
    QCOMPARE(config->state.shCounter(7), quint64(9));
    QCOMPARE(ask(hex("19 0007")), hex("1a 0007 00000000"));
}

// ---- Events ----

// The event is stored, then pushed, then handed to its recipients.
void TestOrvikMonitoring::storeThenPushThenDispatch()
{
    // Binding without start's binding lets the dispatchDue observer be connected right after the
    // service's own connections.
    start(false);
    QStringList order;
    config->bind(*monitoring);
    // Both observers record the store's count when they fire; 1 in both shows that the event is
    // stored before it is pushed and dispatched.
    connect(&monitoring->events, &EventRoad::dispatchDue, this,
            [&] { order << QStringLiteral("dispatch, stored %1").arg(config->eventStore.count); });
    connect(&monitoring->local.link, &ServerLink::sendData, this,
            [&] { order << QStringLiteral("push, stored %1").arg(config->eventStore.count); });
    emit config->c2000pp.eventReceived(sampleEvent(7));
    QCOMPARE(order, QStringList({"push, stored 1", "dispatch, stored 1"}));
    QCOMPARE(config->eventStore.record(0), sampleEvent(7).toByteArray());
    QCOMPARE(takeLocal(),
             QList<QByteArray>({hex("0c 00000000 00000010") + sampleEvent(7).toByteArray()}));
}

void TestOrvikMonitoring::unstoredEventStillPushed_data()
{
    QTest::addColumn<bool>("closed");
    QTest::newRow("store could not be opened") << true;
    QTest::newRow("write refused") << false;
}

// A push never carries an index that names no stored record: -1 says the
// event was not stored, and a critical message names it. The store stays
// without holes.
void TestOrvikMonitoring::unstoredEventStillPushed()
{
    QFETCH(bool, closed);
    if (closed) {
        // A plain file at /Events keeps the event store from opening; the critical message comes
        // from Root's constructor inside start.
        QFile blocker(path("/Events"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[SimpleFileDB::openFile\\]"));
    }
    start();
    // In the open case two events go in first, so a lost event would have taken index 2.
    const int stored = closed ? 0 : 2;
    for (int i = 0; i < stored; ++i)
        emit config->c2000pp.eventReceived(sampleEvent(quint16(i + 1)));
    takeLocal();

    const EventC2000PP lost = sampleEvent(300);
    // The critical message must name number 300 and the hex of the lost record.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[EventRoad\\] .*номер "
                                                           "300.*" +
                                                           lost.toByteArray().toHex()));
    if (closed) {
        emit config->c2000pp.eventReceived(lost);
    } else {
        // The store's size limit is held at its current size while the event arrives, and the row
        // expects the write to be refused.
        const FileSizeLimit full(QFile(path("/Events/C2000PP.bin")).size());
        emit config->c2000pp.eventReceived(lost);
    }
    // Index ffffffff is -1, for an event that was not stored.
    QCOMPARE(takeLocal(), QList<QByteArray>({hex("0c ffffffff 00000010") + lost.toByteArray()}));
    QCOMPARE(config->eventStore.count, stored);
    // The count reply agrees with the store: 0 when closed, 2 when the write was refused.
    QCOMPARE(ask(hex("08")), hex("09") + bigEndian(qint32(stored)));
    if (closed)
        return;

    // Room again: the next event takes the next index, with no zero-filled
    // record left behind by the failed one.
    emit config->c2000pp.eventReceived(sampleEvent(4));
    QCOMPARE(takeLocal(),
             QList<QByteArray>({hex("0c 00000002 00000010") + sampleEvent(4).toByteArray()}));
    QCOMPARE(config->eventStore.count, 3);
    QCOMPARE(config->eventStore.record(2), sampleEvent(4).toByteArray());
}

// ---- End to end: simulated panel over Modbus TCP, a local canal client ----

namespace {

struct PanelRig {
    PanelRig()
    {
        // The simulated zone 20 starts at state 37, which connectAll waits to see pushed as 0f
        // 0014 25.
        sim.setReplyDelay(1);
        sim.model().setZoneState(20, 37);
        // Built after init has set the base directory, with the fixture configuration applied to
        // the link before the service is bound.
        config = std::make_unique<Root>();
        loadFixture(config->c2000pp.config);
        config->c2000pp.applyConfiguration();
        monitoring = std::make_unique<OrvikMonitoring>();
        config->bind(*monitoring);
        // The canal server runs on the rig's own fake clock and serves the service's local link as
        // canal 2.
        server = std::make_unique<CanalLocalServer>(clock);
        server->setName(QString::fromLatin1(localServerName("db", "db")));
        server->reg(&monitoring->local.link, 2);
    }

    bool connectAll()
    {
        // Each step needs the one before: connect, subscribe to canal 2, see canal 2 listed, then
        // start the simulator's TCP listener.
        if (!client.connectToServer(server->fullServerName()))
            return false;
        client.subscribe({2});
        QSet<quint8> canals;
        if (!client.waitForCanalList(canals) || !canals.contains(2) || !sim.listenTcp())
            return false;
        // The transport is pointed at the simulator's unit and port and switched on only once the
        // client is listening.
        config->modbus.setAddressPP(sim.unit());
        config->modbus.setTcp(QStringLiteral("127.0.0.1"), sim.tcpPort());
        config->modbus.setOn(true);
        // Zone 20's state is read only once the panel's counts are known;
        // commands sent before that are dropped by the panel link.
        return waitForPush(hex("07 00c9 01")) && waitForPush(hex("0f 0014 25"));
    }

    // The first push on canal 2 that begins with these bytes; earlier
    // pushes of the same code are passed over.
    bool waitForPush(const QByteArray &start)
    {
        // One deadline covers the whole loop, so the total wait stays within waitMs; qMax keeps
        // the timeout passed on from going negative.
        QDeadlineTimer deadline(waitMs);
        QByteArray payload;
        while (client.waitForMessage(2, qint8(start.at(0)), payload,
                                     int(qMax<qint64>(deadline.remainingTime(), 0)))) {
            if (payload.startsWith(start))
                return true;
        }
        return false;
    }

    // The writes of one Modbus function within a register range, in order.
    QList<QPair<int, quint16>> writes(quint8 function, int first, int last)
    {
        // Keeps the simulator's logged requests of one function within the address range, in the
        // order they were logged, with the first value of each.
        QList<QPair<int, quint16>> list;
        for (const RequestLog::Entry &e : sim.log().entries()) {
            if (e.function == function && e.address >= first && e.address <= last)
                list.append({e.address, e.values.value(0)});
        }
        return list;
    }

    // Declared first, so the simulator is destroyed last, after the client, the server, the
    // service and the link.
    PanelSimulator sim;
    std::unique_ptr<Root> config;
    std::unique_ptr<OrvikMonitoring> monitoring;
    FakeClock clock;
    std::unique_ptr<CanalLocalServer> server;
    LocalCanalClient client;
};

} // namespace

void TestOrvikMonitoring::eventsFromThePanel_data()
{
    QTest::addColumn<bool>("closed");
    QTest::newRow("event store open") << false;
    QTest::newRow("event store closed") << true;
}

// An event logged by the panel is read, stored, pushed and acknowledged;
// with a store that could not be opened it is pushed with index -1 and
// acknowledged at its first read, as nothing would keep it.
void TestOrvikMonitoring::eventsFromThePanel()
{
    QFETCH(bool, closed);
    // With the store closed, two critical messages are expected: the failed open and the event
    // path's report of the unstored event.
    if (closed) {
        QFile blocker(path("/Events"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[SimpleFileDB::openFile\\]"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[EventRoad\\]"));
    }
    PanelRig rig;
    QVERIFY(rig.connectAll());

    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 7;
    alarm.time = QDateTime(QDate(2025, 6, 15), QTime(13, 30, 45));
    // The simulator holds the alarm until the link reads it and acknowledges it.
    rig.sim.model().pushEvent(alarm);
    QByteArray push;
    QVERIFY(rig.client.waitForMessage(2, 12, push, waitMs));
    // unread reaching 0 shows the acknowledgement; exactly one write to 46163 and one read of the
    // record follow.
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.model().unread(), 0, waitMs);
    QCOMPARE(rig.sim.log().count(6, 46163), 1);
    QCOMPARE(rig.sim.log().count(3, PanelEvent::recordAddress), 1);

    qint8 code = 0;
    qint32 index = 0;
    QByteArray record;
    QVERIFY(LocalCanalClient::readMessage(push, code, index, record));
    EventC2000PP event;
    event.fromByteArray(record);
    QCOMPARE(event.code, quint8(3));
    QCOMPARE(event.number, quint16(7));
    QCOMPARE(event.dateTime(), alarm.time);
    // The push carries index 0 for the stored event, or -1 when the store is closed.
    QCOMPARE(index, closed ? -1 : 0);
    QCOMPARE(rig.config->eventStore.count, closed ? 0 : 1);
    if (!closed)
        QCOMPARE(rig.config->eventStore.record(0), record);

    // Request 8 over the canal: the count reply agrees with the store.
    rig.client.sendMessage(2, qint8(8));
    QByteArray count;
    QVERIFY(rig.client.waitForMessage(2, 9, count));
    QCOMPARE(count, hex("09") + bigEndian(qint32(closed ? 0 : 1)));
}

void TestOrvikMonitoring::acknowledgementWaitsForTheSync_data()
{
    QTest::addColumn<bool>("syncFails");
    QTest::newRow("sync returns") << false;
    QTest::newRow("sync fails twice, then returns") << true;
}

// With the sync of the store held, message 12 reaches the client at once and
// the link goes on polling, but the panel sees no acknowledgement until the
// sync has returned. A failed sync leaves the event in the panel: it is read
// again (neither pushed nor stored again), said once in the journal, and
// acknowledged once a sync succeeds.
void TestOrvikMonitoring::acknowledgementWaitsForTheSync()
{
    QFETCH(bool, syncFails);
    PanelRig rig;
    QSemaphore release;
    std::atomic<int> syncs{0};
    std::atomic<bool> failing{syncFails};
    // The sync step runs off the test thread, since the test goes on polling while it blocks, so
    // the counters are atomic. Each call counts itself, then waits up to 3 * waitMs for a release
    // before failing with EIO or syncing the descriptor.
    rig.monitoring->events.durable.setSyncStep([&](int fd) {
        ++syncs;
        release.tryAcquire(1, 3 * waitMs);
        if (failing) {
            errno = EIO;
            return false;
        }
        return ::fdatasync(fd) == 0;
    });
    // Static because the message handler is a captureless lambda converted to QtMessageHandler,
    // which can reach no local variable.
    static QStringList journal;
    journal.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtCriticalMsg)
                journal << text;
        });
    // On every exit, failing checks included, the guard stops the failures, unblocks any held sync
    // and restores the previous message handler.
    const auto restore = qScopeGuard([&] {
        failing = false;
        release.release(100);
        qInstallMessageHandler(previous);
    });
    QVERIFY(rig.connectAll());
    const auto acks = [&rig] { return rig.sim.log().count(6, 46163); };

    PanelEvent alarm;
    alarm.code = 3;
    alarm.zone = 7;
    rig.sim.model().pushEvent(alarm);
    QByteArray push;
    QVERIFY(rig.client.waitForMessage(2, 12, push, waitMs));
    // The first sync has been entered and is held; the push has already reached the client.
    QTRY_COMPARE_WITH_TIMEOUT(syncs.load(), 1, waitMs);
    // While the sync is held, at least three more reads of 46162 must be logged, so the link keeps
    // polling, with no acknowledgement and the event still unread.
    const int polls = rig.sim.log().count(3, 46162);
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.log().count(3, 46162) >= polls + 3, waitMs);
    QCOMPARE(acks(), 0);
    QCOMPARE(rig.sim.model().unread(), 1);

    if (syncFails) {
        for (int failed = 1; failed <= 2; ++failed) {
            // Each release lets one sync fail; the event is then read again, and a new sync is
            // entered. After failure n the record has been read n + 1 times, still without
            // acknowledgement.
            release.release();
            QTRY_COMPARE_WITH_TIMEOUT(syncs.load(), failed + 1, waitMs);
            QCOMPARE(rig.sim.log().count(3, PanelEvent::recordAddress), failed + 1);
            QCOMPARE(acks(), 0);
            QCOMPARE(rig.sim.model().unread(), 1);
        }
        // The two failures together give exactly one journal line naming event 7.
        QCOMPARE(journal
                     .filter(QRegularExpression("^\\[EventRoad\\] .*не сохранено на диске "
                                                "\\(.+\\).*номер 7"))
                     .size(),
                 1);
        failing = false;
    }
    // The last release lets the sync succeed: one acknowledgement, one stored record, and no
    // second message 12.
    release.release();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.model().unread(), 0, waitMs);
    QCOMPARE(acks(), 1);
    QCOMPARE(rig.config->eventStore.count, 1);
    QVERIFY(!rig.client.waitForMessage(2, 12, push, 0));
}

// Commands from a monitoring client reach the panel in ascending order of
// their unsigned numbers; other codes and malformed requests reach nothing.
// The command queues run first in, first out, so a command that had been
// queued before the good one would have been written before it.
void TestOrvikMonitoring::commandsToThePanel()
{
    PanelRig rig;
    QVERIFY(rig.connectAll());
    LocalCanalClient &client = rig.client;

    // Neither of these two commands is written to the panel, and the malformed frame reaches
    // nothing.
    client.sendMessage(2, qint8(22), qint32(110), QSet<qint16>{1});
    client.sendMessage(2, qint8(22), qint32(24 + 256), QSet<qint16>{2});
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^\\[OrvikMonitoring::processRequest\\]"));
    client.sendFrame(2, hex("16 00000018 00000001 0004 00"));
    // Only this command is written: one write per zone, ascending (3, 5, 100), at 40002, 40004 and
    // 40099.
    client.sendMessage(2, qint8(22), qint32(24), QSet<qint16>{100, 5, 3});
    // The write for zone 100 comes last, so its arrival shows that the whole set has been written.
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.log().count(6, 40099) > 0, waitMs);
    using Writes = QList<QPair<int, quint16>>;
    QCOMPARE(rig.writes(6, 40000, 40511), Writes({{40002, 24}, {40004, 24}, {40099, 24}}));

    // Command 111 is not written; command 109 reaches relays 1 and 3 in ascending order, at 44096
    // and 44098.
    client.sendMessage(2, qint8(23), qint32(111), QSet<qint8>{1});
    client.sendMessage(2, qint8(23), qint32(109), QSet<qint8>{3, 1});
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.log().count(6, 44098) > 0, waitMs);
    QCOMPARE(rig.writes(6, 44096, 44159), Writes({{44096, 109}, {44098, 109}}));

    // qint8 -1 is 255 as an unsigned number, so it is written after 2, at 10001 and then 10254,
    // and relay 255 turns on.
    client.sendMessage(2, qint8(24), true, QSet<qint8>{qint8(-1), 2});
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.log().count(5, 10254) > 0, waitMs);
    QCOMPARE(rig.writes(5, 10000, 10254), Writes({{10001, 1}, {10254, 1}}));
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.model().relay(255), waitMs);

    // The states those commands caused come back as pushes.
    QVERIFY(rig.waitForPush(hex("0f 0064 18")));
    QVERIFY(rig.waitForPush(hex("12 ff 01")));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestOrvikMonitoring)
#include "tst_orvikmonitoring.moc"
