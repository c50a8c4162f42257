// What a scenario can do through `orvik` and `udp`: read the panel's
// configuration and states, hear the server's changes and readings, send
// commands and Telegram messages, write files inside the log directory only,
// start programs without a shell, set timers, and exchange datagrams with a
// peer on loopback. Scripts report back through their Telegram signal.
#include "core/Logging.h"
#include "fronts/fanout/StateFanOut.h"
#include "fronts/scenario/JSEngine.h"
#include "fronts/scenario/ScenarioTimers.h"
#include "panel/model/AdcConversion.h"
#include "panel/model/EventVocabulary.h"
#include "tests/fronts/scenario/ScenarioProbe.h"
#include "tests/support/FreePort.h"
#include "tools/fixtures/FixtureImage.h"

#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// The probe's time limit, used for the QTRY waits on a real program's files and a real datagram,
// which run on wall time that the probe's clock cannot advance.
constexpr int waitMs = ScenarioProbe::waitMs;
// Script text that gives a scenario its say() function; readsNothingWithoutPanel puts it in front
// of a script run on a bare engine, where the text said arrives as the second argument of
// telegramSendMessage.
const QString say = ScenarioProbe::prelude();

// An unreadable or missing file yields an empty array, so a comparison fails on content instead of
// stopping at open.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Renders a list the way the script's join(',') does for integers, e.g. {1, 2, 7} becomes "1,2,7",
// so fixture lists compare as plain text.
template <typename Number> QString joined(const QList<Number> &numbers)
{
    QStringList texts;
    for (Number n : numbers)
        texts.append(QString::number(n));
    return texts.join(',');
}

// Used only for the converted ADC values that adcReadingsConverted expects to hear.
QString jsNumber(double value)
{
    // JavaScript's String() of a number, for the values used here.
    return QString::number(value, 'g', 17).remove(QRegularExpression("\\.?0+$"));
}

// Lists every entry below root, recursively, hidden and system ones and links included. A set
// taken before and after a write shows any entry the write made anywhere under the temporary
// directory, including its "outside" directory.
QSet<QString> entriesBelow(const QString &root)
{
    QSet<QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.insert(it.next());
    return entries;
}

} // namespace

// Each slot runs against a fresh probe, configuration and state model built in init; engine points
// into the probe, so the probe must outlive every use of engine within a slot.
class TestScriptApi : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void readsPanel_data();
    void readsPanel();
    void readsNothingWithoutPanel();
    void hearsServer_data();
    void hearsServer();
    void stateChangesThroughFanOut();
    void adcReadingsConverted();
    void commandsAndMessagesLeave_data();
    void commandsAndMessagesLeave();
    void filesStayInLogDirectory_data();
    void filesStayInLogDirectory();
    void filesAppendLines();
    void programsStartWithoutShell_data();
    void programsStartWithoutShell();
    void udpSendsAndReceives();
    void udpFailuresStaySilent();
    void timerResults_data();
    void timerResults();
    void intervalsAndTimeouts();
    void stringExpressionsAreNotEvaluated();
    void shedulerDelay_data();
    void shedulerDelay();
    void shedulerFires();

private:
    QStringList said() const { return probe->said(); }
    bool waitSaid(const QString &text) { return probe->waitSaid(text); }
    void run(const QString &text) { probe->run(text); }
    // Timers run on the probe's clock, so moving it by ms fires whatever falls due with no real
    // waiting.
    void advance(qint64 ms) { probe->clock.advance(ms); }
    QString journal() const { return probe->journal(); }

    // Owns the host that engine points to, the temporary directory and the clock.
    std::unique_ptr<ScenarioProbe> probe;
    // Copied from the fixture image on every init, so description changes never carry over between
    // slots.
    ConfigC2000PP config;
    // Held apart from the probe so cleanup can choose the order in which the host and the model
    // go.
    std::unique_ptr<StateC2000PP> state;
    // Borrowed from probe->host(); never deleted here.
    JSEngine *engine = nullptr;
};

// Order matters: the descriptions go into the configuration and the state model is built on the
// probe's clock before both are handed to the host.
void TestScriptApi::init()
{
    probe = std::make_unique<ScenarioProbe>();
    // Without a temporary directory nothing that follows can write, so the slot stops here.
    QVERIFY(probe->dir.isValid());
    config = FixtureImage().config();
    // Full-length lists with only the first entry set: number 1 gets a text and every other number
    // gets an empty one, which the description rows of readsPanel expect.
    QVector<QString> zones(ConfigC2000PP::zoneCount);
    zones[0] = QStringLiteral("Вход");
    QVector<QString> relays(ConfigC2000PP::relayCount);
    relays[0] = QStringLiteral("Сирена");
    QVector<QString> parts(ConfigC2000PP::partCount);
    parts[0] = QStringLiteral("Склад");
    config.setDescriptions(zones, relays, parts, QVector<QString>(ConfigC2000PP::userCount));
    state = std::make_unique<StateC2000PP>(probe->clock);
    // Zone 1 in state 24 and relay 1 on are the values the "zone state" and "relay on" rows read
    // back.
    state->setShState(1, 24, &config);
    state->setRlState(1, true);
    engine = &probe->host();
    // Until this call the host has no panel objects; readsNothingWithoutPanel shows what it
    // reports then.
    engine->setObjects(&config, state.get());
}

// The host goes before the state model it reads.
void TestScriptApi::cleanup()
{
    // Cleared first so no pointer to the host survives the probe's reset.
    engine = nullptr;
    probe.reset();
    state.reset();
}

// Each row is a script expression and the exact text say() must report for it.
void TestScriptApi::readsPanel_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("expected");
    const FixtureImage fixture;
    QTest::newRow("zone state") << "orvik.getShState(1)"
                                << "24";
    QTest::newRow("zone without state") << "orvik.getShState(2)"
                                        << "0";
    QTest::newRow("relay on") << "orvik.getRelayState(1)"
                              << "true";
    QTest::newRow("relay without state") << "orvik.getRelayState(2)"
                                         << "false";
    QTest::newRow("zone number") << "orvik.getShNum(2)"
                                 << "2";
    // Zone numbers 513 and 0 both give -1, the same answer a bare host gives for zone 1.
    QTest::newRow("zone 513") << "orvik.getShNum(513)"
                              << "-1";
    QTest::newRow("zone 0") << "orvik.getShNum(0)"
                            << "-1";
    QTest::newRow("device") << "orvik.getShDev(7)"
                            << "3";
    QTest::newRow("type") << "orvik.getShType(4)"
                          << "6";
    QTest::newRow("zone's partition") << "orvik.getShPart(4)"
                                      << "2";
    // The lists come from the fixture itself, so these rows follow the fixture if it changes.
    QTest::newRow("zones") << "orvik.getShList().join(',')" << joined(fixture.shList());
    QTest::newRow("relays") << "orvik.getRlList().join(',')" << joined(fixture.rlList());
    QTest::newRow("partitions") << "orvik.getPartList().join(',')" << joined(fixture.partList());
    QTest::newRow("zone description") << "orvik.getShDescription(1)"
                                      << "Вход";
    QTest::newRow("zone 0 description") << "orvik.getShDescription(0)"
                                        << "";
    QTest::newRow("zone 600 description") << "orvik.getShDescription(600)"
                                          << "";
    QTest::newRow("partition description") << "orvik.getPartDescription(1)"
                                           << "Склад";
    QTest::newRow("partition 0 description") << "orvik.getPartDescription(0)"
                                             << "";
    // Expects partition 1's description for 257, unlike the partition commands, which keep their
    // high byte.
    QTest::newRow("partition 257 wraps to 1") << "orvik.getPartDescription(257)"
                                              << "Склад";
    QTest::newRow("relay description") << "orvik.getRelayDescription(1)"
                                       << "Сирена";
    QTest::newRow("relay 0 description") << "orvik.getRelayDescription(0)"
                                         << "";
    QTest::newRow("linux") << "orvik.isOsLinux() + ' ' + orvik.isOsWindows()"
                           << "true false";
    // The expected text comes from EventVocabulary, so the row checks that the host passes the
    // text through, not its wording.
    QTest::newRow("state text") << "orvik.convertStateToString(24)"
                                << EventVocabulary::convertStateToString(24);
    // Finds the first state code from 1 upward that EventVocabulary does not list, so the unlisted
    // rows need no hard-coded value.
    quint8 unlisted = 1;
    while (EventVocabulary::isListed(unlisted))
        ++unlisted;
    QTest::newRow("unlisted text") << QStringLiteral("orvik.convertStateToString(%1)").arg(unlisted)
                                   << EventVocabulary::convertStateToString(unlisted);
    QTest::newRow("priority") << "orvik.convertStateToPriority(44)"
                              << QString::number(EventVocabulary::convertStateToPriority(44));
    QTest::newRow("group") << "orvik.convertStateToGroup(44)"
                           << QString::number(EventVocabulary::convertStateToGroup(44));
    // An unlisted state gives group 0 and priority 0.
    QTest::newRow("unlisted group and priority")
        << QStringLiteral("orvik.convertStateToGroup(%1) + ' ' + orvik.convertStateToPriority(%1)")
               .arg(unlisted)
        << "0 0";
    QTest::newRow("alarm") << "orvik.isAlarmState(44) + ' ' + orvik.isAlarmState(24)"
                           << "true false";
}

// Exactly one report is expected; an exception or a second say() would change the list.
void TestScriptApi::readsPanel()
{
    QFETCH(QString, expression);
    QFETCH(QString, expected);
    run(QStringLiteral("say(%1);").arg(expression));
    QCOMPARE(said(), QStringList{expected});
}

// Before the panel's objects are handed over, every reading is empty.
void TestScriptApi::readsNothingWithoutPanel()
{
    // A host on the same clock that is never given the configuration or the state model.
    JSEngine bare(probe->clock);
    QSignalSpy spy(&bare, &JSEngine::telegramSendMessage);
    bare.runScript(say + "say([orvik.getShState(1), orvik.getRelayState(1), orvik.getShNum(1),"
                         " orvik.getShList().length, orvik.getShDescription(1)].join('|'));",
                   QString());
    QCOMPARE(spy.size(), 1);
    // State 0, relay false, zone number -1, an empty list of length 0 and an empty description.
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("0|false|-1|0|"));
}

// kind picks the signal emitted in the switch; expected is what its handler says.
void TestScriptApi::hearsServer_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zone") << 0 << "sh 12 24";
    QTest::newRow("partition") << 1 << "part 2 109";
    QTest::newRow("relay") << 2 << "rl 3 true";
    QTest::newRow("adc") << 3 << "adc 4 12.5";
    // 4294967296 is 2^32, so a counter cut to 32 bits would print 0 instead.
    QTest::newRow("counter") << 4 << "cnt 5 4294967296";
    // The default branch emits zone 0 with state 0, which still reaches the scenario.
    QTest::newRow("cleared zones") << 5 << "sh 0 0";
}

// Every running scenario hears the server's signals with their values.
void TestScriptApi::hearsServer()
{
    QFETCH(int, kind);
    QFETCH(QString, expected);
    // One handler on each of the five signals, so a row that emitted the wrong signal would report
    // under the wrong prefix.
    run("orvik.signalUpdateSh.connect(function (a, b) { say('sh ' + a + ' ' + b); });\n"
        "orvik.signalUpdatePart.connect(function (a, b) { say('part ' + a + ' ' + b); });\n"
        "orvik.signalUpdateRelay.connect(function (a, b) { say('rl ' + a + ' ' + b); });\n"
        "orvik.signalUpdateADC.connect(function (a, b) { say('adc ' + a + ' ' + b); });\n"
        "orvik.signalUpdateCounter.connect(function (a, b) { say('cnt ' + a + ' ' + b); });");
    switch (kind) {
    case 0:
        emit engine->signalUpdateSh(12, 24);
        break;
    case 1:
        emit engine->signalUpdatePart(2, 109);
        break;
    case 2:
        emit engine->signalUpdateRelay(3, true);
        break;
    case 3:
        emit engine->signalUpdateADC(4, 12.5);
        break;
    case 4:
        emit engine->signalUpdateCounter(5, Q_UINT64_C(4294967296));
        break;
    default:
        emit engine->signalUpdateSh(0, 0);
    }
    QCOMPARE(said(), QStringList{expected});
}

// As a sink of the state fan-out the host passes on each change the state
// model makes, a partition's among them, and takes no changed ADC value or
// counter from it: those come with every reading.
void TestScriptApi::stateChangesThroughFanOut()
{
    // The host is registered as a sink, and each change signal of the state model is wired to its
    // fan-out slot.
    StateFanOut fanOut(config);
    fanOut.addSink(*engine);
    connect(state.get(), &StateC2000PP::shStateChanged, &fanOut, &StateFanOut::fanOutShState);
    connect(state.get(), &StateC2000PP::partStateChanged, &fanOut, &StateFanOut::fanOutPartState);
    connect(state.get(), &StateC2000PP::rlStateChanged, &fanOut, &StateFanOut::fanOutRlState);
    connect(state.get(), &StateC2000PP::shAdcChanged, &fanOut, &StateFanOut::fanOutAdc);
    connect(state.get(), &StateC2000PP::shCounterChanged, &fanOut, &StateFanOut::fanOutCounter);
    run("orvik.signalUpdateSh.connect(function (a, b) { say('sh ' + a + ' ' + b); });\n"
        "orvik.signalUpdatePart.connect(function (a, b) { say('part ' + a + ' ' + b); });\n"
        "orvik.signalUpdateRelay.connect(function (a, b) { say('rl ' + a + ' ' + b); });\n"
        "orvik.signalUpdateADC.connect(function (a, b) { say('adc ' + a); });\n"
        "orvik.signalUpdateCounter.connect(function (a, b) { say('cnt ' + a); });");
    // The partition changes once the last of its zones has a state.
    state->setShState(5, 24, &config);
    state->setShState(6, 24, &config);
    // Zone 4 is set to 44 twice, yet "sh 4 44" is expected once: a repeat that changes nothing
    // reaches no scenario.
    state->setShState(4, 44, &config);
    state->setShState(4, 44, &config);
    state->setRlState(2, true);
    // These ADC and counter changes produce no report at all, as the expected list shows.
    state->setOneADC(4, 0x0C80);
    state->setOneCounter(5, 7);
    // Guards the expected list: the partition really changed, and its value is taken from the
    // model, not hard-coded.
    QVERIFY(state->partState(2) != 0);
    QCOMPARE(said(), (QStringList{"sh 5 24", "sh 6 24", "sh 4 44",
                                  "part 2 " + QString::number(state->partState(2)), "rl 2 true"}));
}

// A single lost reading (-1) reaches no scenario; a run of readings goes on
// whole, converted by each zone's configuration.
void TestScriptApi::adcReadingsConverted()
{
    // The handler reports the zone and the value the host passes on.
    run("orvik.signalUpdateADC.connect(function (sh, adc) { say(sh + ' ' + adc); });");
    // A single lost reading is dropped, so zone 4 reports nothing here.
    engine->relayOneAdc(4, StateC2000PP::lostAdcValue);
    engine->relayOneAdc(6, 0x0C80);
    // qint16(0xFF80) is -128. The run holds a lost reading for zone 7, which still arrives,
    // converted as -1, and the expected list has zone 4 before zone 7.
    engine->relayMultiAdc({{7, StateC2000PP::lostAdcValue}, {4, qint16(0xFF80)}});
    QCOMPARE(said(), (QStringList{
                         "6 " + jsNumber(AdcConversion::convertShAdc(6, 0x0C80, &config)),
                         "4 " + jsNumber(AdcConversion::convertShAdc(4, qint16(0xFF80), &config)),
                         "7 " + jsNumber(AdcConversion::convertShAdc(7, -1, &config)),
                     }));
}

// Each row is a script call, the host signal it must raise, in SIGNAL() form, and that signal's
// arguments.
void TestScriptApi::commandsAndMessagesLeave_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QVariantList>("arguments");
    QTest::newRow("arm zone") << "orvik.controlShArm(5)" << QByteArray(SIGNAL(controlShArm(ushort)))
                              << QVariantList{5};
    QTest::newRow("disarm zone") << "orvik.controlShDisArm(512)"
                                 << QByteArray(SIGNAL(controlShDisArm(ushort)))
                                 << QVariantList{512};
    // 0x0105 is 261; it arrives whole in the ushort argument.
    QTest::newRow("arm partition, high byte kept")
        << "orvik.controlPartArm(0x0105)" << QByteArray(SIGNAL(controlPartArm(ushort)))
        << QVariantList{0x0105};
    QTest::newRow("disarm partition")
        << "orvik.controlPartDisArm(2)" << QByteArray(SIGNAL(controlPartDisArm(ushort)))
        << QVariantList{2};
    QTest::newRow("relay on") << "orvik.controlRelayOn(1)"
                              << QByteArray(SIGNAL(controlRelayOn(uchar))) << QVariantList{1};
    // 255 is the largest value of the uchar argument.
    QTest::newRow("relay off") << "orvik.controlRelayOff(255)"
                               << QByteArray(SIGNAL(controlRelayOff(uchar))) << QVariantList{255};
    // The chat id needs more than 32 bits, which is why the argument is a qlonglong.
    QTest::newRow("telegram") << "orvik.telegramSendMessage(123456789012, 'Тревога: зона 5')"
                              << QByteArray(SIGNAL(telegramSendMessage(qlonglong, QString)))
                              << QVariantList{qlonglong(123456789012),
                                              QStringLiteral("Тревога: зона 5")};
}

// Commands and messages come out of the host as its own signals, once.
void TestScriptApi::commandsAndMessagesLeave()
{
    QFETCH(QString, call);
    QFETCH(QByteArray, signal);
    QFETCH(QVariantList, arguments);
    // The spy is set up from the signature string, so one slot serves every row.
    QSignalSpy spy(engine, signal.constData());
    run(call + ";");
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).size(), arguments.size());
    for (int i = 0; i < arguments.size(); ++i) {
        const QVariant &got = spy.at(0).at(i);
        // Strings compare as text; all numbers compare as long long, so ushort, uchar and
        // qlonglong arguments all match the int values in the rows.
        if (arguments.at(i).type() == QVariant::String)
            QCOMPARE(got.toString(), arguments.at(i).toString());
        else
            QCOMPARE(got.toLongLong(), arguments.at(i).toLongLong());
    }
}

// name is what the scenario passes, written the path below the log directory that must hold the
// line (empty when refused), and link the symbolic link made beforehand.
void TestScriptApi::filesStayInLogDirectory_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("link");
    QTest::newRow("plain") << "events.txt"
                           << "events.txt"
                           << "";
    QTest::newRow("subdirectories made") << "a/b/c.log"
                                         << "a/b/c.log"
                                         << "";
    QTest::newRow("climb that stays inside") << "a/../d.log"
                                             << "d.log"
                                             << "";
    QTest::newRow("Cyrillic") << "журнал.txt"
                              << "журнал.txt"
                              << "";
    QTest::newRow("climbs out") << "../escape.log"
                                << ""
                                << "";
    QTest::newRow("climbs out deeper") << "a/../../../escape.log"
                                       << ""
                                       << "";
    QTest::newRow("zero byte") << "x\\u0000/../../../escape.log"
                               << ""
                               << "";
    QTest::newRow("zero byte at the end") << "plain.log\\u0000"
                                          << ""
                                          << "";
    QTest::newRow("line break") << "a\\nb.log"
                                << ""
                                << "";
    // %1 becomes the temporary directory's path, which makes the name absolute.
    QTest::newRow("absolute") << "%1/absolute.log"
                              << ""
                              << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    QTest::newRow("the directory itself") << "."
                                          << ""
                                          << "";
    // The journal rows, plain, rotated or reached by a detour, are all refused.
    QTest::newRow("server journal") << "Info.log"
                                    << ""
                                    << "";
    QTest::newRow("own journal") << "scripts.log"
                                 << ""
                                 << "";
    QTest::newRow("rotated journal") << "telegram_out.log.bak"
                                     << ""
                                     << "";
    QTest::newRow("journal by a detour") << "x/../Critical.log"
                                         << ""
                                         << "";
    // The link rows: a directory linked outside, a link to a file outside that does not exist yet,
    // and a second name for Info.log.
    QTest::newRow("link out") << "out/escape.log"
                              << ""
                              << "out";
    QTest::newRow("dangling link out") << "dangling.log"
                                       << ""
                                       << "dangling.log";
    QTest::newRow("link to a journal") << "alias.log"
                                       << ""
                                       << "alias.log";
}

// A refused name writes nothing anywhere, and fileExists says false for it.
void TestScriptApi::filesStayInLogDirectory()
{
    QFETCH(QString, name);
    QFETCH(QString, written);
    QFETCH(QString, link);
    const QString logDir = Logging::logDirectory();
    QVERIFY(Logging::makePath(logDir));
    const QString outside = probe->dir.path() + "/outside";
    QVERIFY(QDir().mkpath(outside));
    if (link == "out")
        QVERIFY(QFile::link(outside, logDir + "/out"));
    else if (link == "dangling.log")
        QVERIFY(QFile::link(outside + "/created.log", logDir + "/dangling.log"));
    else if (link == "alias.log")
        QVERIFY(QFile::link(logDir + "/Info.log", logDir + "/alias.log"));
    // An empty run first, so whatever a run makes on its own is already in the snapshot and only
    // the write's own entries count as created.
    run(QString());
    const QSet<QString> before = entriesBelow(probe->dir.path());
    // Fills in the absolute row's path; other names carry no %1 and pass unchanged.
    const QString jsName = QString(name).replace("%1", probe->dir.path());
    // The written line comes back without its outer spaces and with the tab as a single space,
    // followed by a newline.
    run(QStringLiteral("orvik.writeFile('%1', '  строка\\tодна  ');\n"
                       "say(orvik.fileExists('%1'));")
            .arg(jsName));
    QSet<QString> created = entriesBelow(probe->dir.path()) - before;
    // Refused: fileExists says false and not one entry appeared.
    if (written.isEmpty()) {
        QCOMPARE(said(), QStringList{"false"});
        QCOMPARE(created, QSet<QString>());
        return;
    }
    QCOMPARE(said(), QStringList{"true"});
    QCOMPARE(readAll(logDir + '/' + written), QString("строка одна\n").toUtf8());
    // New entries, such as the directories a and a/b, must all lie inside the log directory.
    for (const QString &entry : std::as_const(created))
        QVERIFY2(entry.startsWith(logDir + '/'), qPrintable(entry));
}

// Each write appends one unstamped line; the file is not held open.
void TestScriptApi::filesAppendLines()
{
    // Two writes to one file, then fileExists for that file and for one never written.
    run("orvik.writeFile('daily/log.txt', 'first'); orvik.writeFile('daily/log.txt', 'second');"
        "say(orvik.fileExists('daily/log.txt') + ' ' + orvik.fileExists('daily/none.txt'));");
    // Exactly the two texts, each on its own line, with nothing added in front.
    QCOMPARE(readAll(Logging::logDirectory() + "/daily/log.txt"), QByteArray("first\nsecond\n"));
    QCOMPARE(said(), QStringList{"true false"});
}

// call has %1 for the files directory, created lists the expected file names joined by '|', and
// journalled is the start of the journal line.
void TestScriptApi::programsStartWithoutShell_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("created");
    QTest::addColumn<QString>("journalled");
    // A space, a semicolon and $(d) would be split or run by a shell; here they must become file
    // names just as written.
    QTest::newRow("arguments as they are")
        << "orvik.runProgram('/usr/bin/touch', ['%1/a b;c', '%1/$(d)'])" << true << "a b;c|$(d)"
        << "Запуск программы \"/usr/bin/touch\" \"%1/a b;c\" \"%1/$(d)\": запущена, pid ";
    QTest::newRow("no arguments") << "orvik.runProgram('/bin/true')" << true << ""
                                  << "Запуск программы \"/bin/true\": запущена, pid ";
    // A whole shell line taken as a program name does not start, so neither x nor y appears.
    QTest::newRow("shell line as a program")
        << "orvik.runProgram('/usr/bin/touch %1/x; /usr/bin/touch %1/y')" << false << ""
        << "Запуск программы \"/usr/bin/touch %1/x; /usr/bin/touch %1/y\": не запущена";
    QTest::newRow("shell line, with arguments")
        << "orvik.runProgram('/usr/bin/touch %1/x && /usr/bin/touch', ['%1/y'])" << false << ""
        << "Запуск программы \"/usr/bin/touch %1/x && /usr/bin/touch\" \"%1/y\": не запущена";
    QTest::newRow("missing program") << "orvik.runProgram('/no/such/program', [])" << false << ""
                                     << "Запуск программы \"/no/such/program\": не запущена";
    QTest::newRow("empty") << "orvik.runProgram('')" << false << ""
                           << "Запуск программы \"\": не запущена";
}

// A program gets exactly the arguments given, never a shell; every start is
// in "scripts.log" with its result.
void TestScriptApi::programsStartWithoutShell()
{
    QFETCH(QString, call);
    QFETCH(bool, started);
    QFETCH(QString, created);
    QFETCH(QString, journalled);
    const QString files = probe->dir.path() + "/files";
    QVERIFY(QDir().mkpath(files));
    // Every %1 in the call becomes the files directory before the script runs.
    run(QStringLiteral("say(%1);").arg(QString(call).replace("%1", files)));
    QCOMPARE(said(), QStringList{started ? "true" : "false"});
    // Only a part of the journal line is compared, since a started program's pid follows.
    QVERIFY(journal().contains(QString(journalled).replace("%1", files)));
    // An empty list means no file may appear at all.
    const QStringList expected = created.isEmpty() ? QStringList() : created.split('|');
    // The program runs apart from the scenario, so the count is awaited in real time and must
    // equal the expected count exactly.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(files).entryList(QDir::Files).size(), expected.size(), waitMs);
    for (const QString &file : expected)
        QVERIFY(QFile::exists(files + '/' + file));
}

// Text goes out as UTF-8; a datagram in arrives cut at its first zero byte
// with its sender.
void TestScriptApi::udpSendsAndReceives()
{
    // The peer takes any free loopback port and stands in for the far end.
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    // A port for the scenario's own bind, where the peer sends.
    const quint16 port = FreePort::udp();
    run(QStringLiteral("udp.bind(%1);\n"
                       "udp.readDatagram.connect(function (text, host, port) {"
                       " say(text + '|' + host + '|' + port); });\n"
                       "udp.writeDatagram('Тревога: зона 5', '127.0.0.1', %2);")
            .arg(port)
            .arg(peer.localPort()));
    // The datagram travels in real time, so the wait is not on the probe's clock.
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), waitMs);
    // The buffer is sized to the pending datagram so it is read whole.
    QByteArray datagram(int(peer.pendingDatagramSize()), '\0');
    peer.readDatagram(datagram.data(), datagram.size());
    QCOMPARE(datagram, QString("Тревога: зона 5").toUtf8());

    // Five bytes with a zero in the middle; only "ab" should be reported.
    peer.writeDatagram(QByteArray("ab\0cd", 5), QHostAddress::LocalHost, port);
    peer.writeDatagram(QString("Зона 7").toUtf8(), QHostAddress::LocalHost, port);
    const QString from = QStringLiteral("|127.0.0.1|%1").arg(peer.localPort());
    // Waiting for the second datagram's report, then checking that both came in the order sent.
    QVERIFY(waitSaid("Зона 7" + from));
    QCOMPARE(said(), (QStringList{"ab" + from, "Зона 7" + from}));
}

// A port in use and a host that is no address fail without a word, and the
// scenario goes on.
void TestScriptApi::udpFailuresStaySilent()
{
    // The port stays held by this socket, so the scenario's bind to it fails.
    QUdpSocket taken;
    QVERIFY(taken.bind(QHostAddress::AnyIPv4, 0));
    // The bind and both sends to host names fail; "on" being the only report shows none of them
    // threw or said anything.
    run(QStringLiteral("udp.bind(%1); udp.writeDatagram('x', 'not an address', 9);"
                       " udp.writeDatagram('x', 'localhost', 9); say('on');")
            .arg(taken.localPort()));
    QCOMPARE(said(), QStringList{"on"});
}

// Each row is a timer call and whether it should start a timer.
void TestScriptApi::timerResults_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<bool>("started");
    QTest::newRow("timeout, function") << "orvik.setTimeout(100000, function () {})" << true;
    QTest::newRow("timeout, string") << "orvik.setTimeout(100000, 'say(1)')" << true;
    // Timers take only a function or a string to call: a number, an object or a negative delay
    // starts nothing.
    QTest::newRow("timeout, number") << "orvik.setTimeout(5, 5)" << false;
    QTest::newRow("timeout, negative delay") << "orvik.setTimeout(-1, function () {})" << false;
    QTest::newRow("interval, object") << "orvik.setInterval(5, {})" << false;
    QTest::newRow("interval, function") << "orvik.setInterval(100000, function () {})" << true;
    QTest::newRow("schedule, function") << "orvik.setSheduler(new Date(), function () {})" << true;
    QTest::newRow("schedule, number") << "orvik.setSheduler(new Date(), 5)" << false;
    // The scheduler needs a Date; a plain string is refused.
    QTest::newRow("schedule, no date") << "orvik.setSheduler('noon', function () {})" << false;
}

// An id when a timer runs, -1 when none was started.
void TestScriptApi::timerResults()
{
    QFETCH(QString, expression);
    QFETCH(bool, started);
    run(QStringLiteral("say(%1);").arg(expression));
    QCOMPARE(said().size(), 1);
    // A started timer gives an id above 0; otherwise the result must be exactly -1.
    QCOMPARE(said().first().toInt() > 0, started);
    if (!started)
        QCOMPARE(said().first(), QStringLiteral("-1"));
}

// Intervals repeat until cleared by their own kind; a timeout fires once
// unless cleared first.
void TestScriptApi::intervalsAndTimeouts()
{
    // A 20 ms interval survives clearTimeout and clearSheduler on its id; a 50 ms timeout is
    // cleared, a 30 ms one is left, and the zone signal later clears the interval with
    // clearInterval.
    run("var ticks = 0;\n"
        "var i = orvik.setInterval(20, function () { ++ticks; say('tick ' + ticks); });\n"
        "orvik.clearTimeout(i); orvik.clearSheduler(i);\n"
        "var cancelled = orvik.setTimeout(50, function () { say('cancelled fired'); });\n"
        "orvik.clearTimeout(cancelled);\n"
        "orvik.setTimeout(30, function () { say('once'); });\n"
        "orvik.signalUpdateSh.connect(function () {\n"
        "  orvik.clearInterval(i); say('cleared at ' + ticks);\n"
        "  orvik.setTimeout(200, function () { say('after ' + ticks); });\n"
        "});");
    // At 59 ms the interval has fired at 20 and 40 only.
    advance(59);
    QVERIFY(!said().contains("tick 3"));
    // At 60 ms, 3 × 20, the third tick comes.
    advance(1);
    QVERIFY(said().contains("tick 3"));
    // Runs the handler, which clears the interval and starts a 200 ms timeout.
    emit engine->signalUpdateSh(1, 1);
    // mid(11) drops the 11 characters of "cleared at ", leaving the tick count.
    const QString at = said().filter("cleared at").value(0).mid(11);
    QCOMPARE(at, QStringLiteral("3"));
    // Left running, the interval would have ticked 10 more times in 200 ms; "after 3" shows it
    // stopped at 3.
    advance(200);
    QVERIFY(said().contains("after " + at));
    // The 30 ms timeout fired once only, and the cleared one never.
    QCOMPARE(said().count("once"), 1);
    QVERIFY(!said().contains("cancelled fired"));
}

// A string callback still starts a timer, as timerResults shows, yet its text is never run as
// code.
void TestScriptApi::stringExpressionsAreNotEvaluated()
{
    run("orvik.setTimeout(10, \"say('evaluated')\");\n"
        "orvik.setTimeout(300, function () { say('later'); });");
    // 300 ms passes both timers; only the function's report may appear.
    advance(300);
    QCOMPARE(said(), QStringList{"later"});
}

// now and at are times of day; delay is the expected wait in ms, or -1.
void TestScriptApi::shedulerDelay_data()
{
    QTest::addColumn<QTime>("now");
    QTest::addColumn<QTime>("at");
    QTest::addColumn<int>("delay");
    const QTime noon(12, 0);
    QTest::newRow("an hour ahead") << noon << QTime(13, 0) << 3600000;
    // From 12:00 to 11:00 the next day: 86400000 − 3600000 = 82800000.
    QTest::newRow("an hour past: tomorrow") << noon << QTime(11, 0) << 82800000;
    // Less than 1100 ms ahead counts as passed: 500 ms ahead becomes 86400000 + 500.
    QTest::newRow("500 ms ahead: tomorrow") << noon << QTime(12, 0, 0, 500) << 86400500;
    QTest::newRow("1099 ms ahead: tomorrow") << noon << QTime(12, 0, 1, 99) << 86401099;
    // 1100 ms ahead is the first wait still taken today.
    QTest::newRow("1100 ms ahead: today") << noon << QTime(12, 0, 1, 100) << 1100;
    QTest::newRow("now: tomorrow") << noon << noon << 86400000;
    // 1 s to midnight plus 30 s after it gives 31000.
    QTest::newRow("across midnight") << QTime(23, 59, 59) << QTime(0, 0, 30) << 31000;
    // An invalid time gives -1.
    QTest::newRow("no time") << noon << QTime() << -1;
}

// A pure function of the two times; no clock is involved.
void TestScriptApi::shedulerDelay()
{
    QFETCH(QTime, now);
    QFETCH(QTime, at);
    QFETCH(int, delay);
    QCOMPARE(ScenarioTimers::shedulerDelay(now, at), delay);
}

// Only the time of day counts: a date long past still fires today, at that
// time of the clock's day (it is noon there).
void TestScriptApi::shedulerFires()
{
    QCOMPARE(probe->clock.now().time(), QTime(12, 0));
    // By the time of day, 12:00:02 is 2000 ms after the clock's noon, above the 1100 ms limit, so
    // it runs today.
    run("var at = new Date(2001, 0, 1, 12, 0, 2);\n"
        "orvik.setSheduler(at, function () { say('scheduled'); });");
    // One millisecond short of 2000, nothing has fired.
    advance(1999);
    QVERIFY(!said().contains("scheduled"));
    advance(1);
    QCOMPARE(said(), QStringList{"scheduled"});
}

// Runs the slots under a QCoreApplication, without a GUI application object.
QTEST_GUILESS_MAIN(TestScriptApi)
#include "tst_scriptapi.moc"
