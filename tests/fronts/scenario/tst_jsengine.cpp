// The scenario host: loading, caching and saving scenarios, their recorded
// errors, the isolation of one run from the next, what scripts can and
// cannot reach, and the watchdog that keeps a script from holding the
// worker thread. Scripts report back through their Telegram signal.
#include "core/Paths.h"
#include "fronts/scenario/JSEngine.h"
#include "fronts/scenario/ScriptWatchdog.h"
#include "fronts/scenario/UdpSocket.h"
#include "tests/fronts/scenario/ScenarioProbe.h"
#include "tests/support/DescriptorListing.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FreePort.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJSEngine>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The limit of these tests, on the probe's clock; the default is for the
// server.
constexpr int testLimitMs = 300;

const QString say = ScenarioProbe::prelude();
constexpr int waitMs = ScenarioProbe::waitMs;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Where a runaway is set off: in the evaluation, in a handler of a zone's
// change, in a timer or in a handler of a datagram.
enum class Trigger { Evaluation, Handler, Timer, Datagram };

// A function that tells the test it began, then never returns.
const QString runaway = QStringLiteral("function () { say('start'); for (;;) {} }");

// Errors whose text or line is the runaway, %1.
const QString loopingText = QStringLiteral("var e = new Error('x'); e.toString = %1; throw e;");
const QString loopingLine =
    QStringLiteral("throw Object.defineProperty(new Error('x'), 'lineNumber', { get: %1 });");
// Its name read first, which tells the test; its message loops as well.
const QString loopingGetters =
    QStringLiteral("throw Object.defineProperties(new Error('x'), { name: { get: %1 },"
                   " message: { get: function () { for (;;) {} } } });");

// Rows in which what is thrown, its %1 the runaway, is thrown where each
// trigger sets it off; it says 'fired' as it is thrown.
void addThrown(const char *name, const QString &thrown, std::initializer_list<Trigger> triggers)
{
    const QString body = QStringLiteral("say('fired'); ") + QString(thrown).arg(runaway);
    for (const Trigger trigger : triggers) {
        QString text;
        const char *where = "";
        switch (trigger) {
        case Trigger::Evaluation:
            text = body;
            where = "evaluation";
            break;
        case Trigger::Handler:
            text =
                "orvik.signalUpdateSh.connect(function (sh) { if (sh === 1) { " + body + " } });";
            where = "handler";
            break;
        case Trigger::Timer:
            text = "orvik.setTimeout(1, function () { " + body + " });";
            where = "timer";
            break;
        case Trigger::Datagram:
            text = "udp.readDatagram.connect(function () { " + body + " });";
            where = "datagram";
            break;
        }
        QTest::addRow("%s, %s", name, where) << text << int(trigger);
    }
}

} // namespace

class TestJSEngine : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void getScriptReadsOnceAndRuns();
    void reloadRunsTheFileAgain();
    void saveFileLineEnds_data();
    void saveFileLineEnds();
    void emptyScenarioStopsTheRunningOne();
    void failedSaveKeepsScenario();
    void evaluationErrors_data();
    void evaluationErrors();
    void setUpBeforeAnErrorKeepsWorking();
    void replacedScenarioLeavesNothingBehind();
    void scriptsSeeOnlyTheirApi_data();
    void scriptsSeeOnlyTheirApi();
    void globalsSurviveScripts_data();
    void globalsSurviveScripts();
    void endlessScriptIsInterrupted_data();
    void endlessScriptIsInterrupted();
    void unreadErrorsHoldNothing_data();
    void unreadErrorsHoldNothing();
    void floodLeavesTheLoopTurning();
    void programHoldsNoDescriptorOfTheServer();
    void programGetsTheDefaultOfTheSignalsTheServerIgnores();
    void stopInterruptsAScript();

private:
    QString scenarioPath() const { return probe->dir.path() + Paths::scenario; }
    QString journal() const { return probe->journal(); }
    QStringList said() const { return probe->said(); }
    bool waitSaid(const QString &text) { return probe->waitSaid(text); }
    void run(const QString &text) { probe->run(text); }
    void advance(qint64 ms) { probe->clock.advance(ms); }
    void runWatched(const QString &text, quint16 port);
    void fire(Trigger trigger, quint16 port);

    std::unique_ptr<ScenarioProbe> probe;
    JSEngine *engine = nullptr;
};

void TestJSEngine::init()
{
    probe = std::make_unique<ScenarioProbe>();
    QVERIFY(probe->dir.isValid());
    engine = &probe->host();
    engine->setTimeLimit(testLimitMs);
}

void TestJSEngine::cleanup()
{
    engine = nullptr;
    probe.reset();
}

// A missing file is tried again next time; once read, the text is served
// from memory and the file is not looked at again.
void TestJSEngine::getScriptReadsOnceAndRuns()
{
    QCOMPARE(engine->getScript(QString()), QString());
    const QByteArray stored = (say + "say('из файла');\r\n").toUtf8();
    QVERIFY(writeAll(scenarioPath(), stored));
    QCOMPARE(engine->getScript(QString()), say + "say('из файла');\n");
    QCOMPARE(said(), QStringList{"из файла"});

    QVERIFY(writeAll(scenarioPath(), "say('changed');"));
    QCOMPARE(engine->getScript(QString()), say + "say('из файла');\n");
    QCOMPARE(engine->getScript(scenarioPath()), say + "say('из файла');\n");
    QCOMPARE(said().size(), 1);

    QVERIFY(engine->saveFile(say + "say('saved');", QString(), true));
    QVERIFY(writeAll(scenarioPath(), "say('changed');"));
    QCOMPARE(engine->getScript(QString()), say + "say('saved');");
}

// Also an unchanged file runs again; a file that went away leaves the
// running scenario alone and the name uncached.
void TestJSEngine::reloadRunsTheFileAgain()
{
    QVERIFY(writeAll(scenarioPath(), (say + "say('run');").toUtf8()));
    engine->reloadScript(QString());
    engine->reloadScript(QString());
    QCOMPARE(said(), (QStringList{"run", "run"}));

    QVERIFY(QFile::remove(scenarioPath()));
    engine->reloadScript(QString());
    emit engine->signalUpdateSh(1, 2);
    QVERIFY(writeAll(
        scenarioPath(),
        (say + "orvik.signalUpdateSh.connect(function (sh) { say('zone ' + sh); });").toUtf8()));
    QCOMPARE(said().size(), 2);
    QVERIFY(!engine->getScript(QString()).isEmpty());
    emit engine->signalUpdateSh(7, 24);
    QCOMPARE(said().last(), QStringLiteral("zone 7"));
}

void TestJSEngine::saveFileLineEnds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("runs");
    QTest::addColumn<int>("errorLine");
    QTest::newRow("LF") << "a = 1;\nb = 2;\n"
                        << QByteArray("a = 1;\r\nb = 2;\r\n") << "a = 1;\nb = 2;\n"
                        << 0;
    QTest::newRow("CR LF kept") << "a = 1;\r\nb = 2;" << QByteArray("a = 1;\r\nb = 2;")
                                << "a = 1;\nb = 2;" << 0;
    QTest::newRow("mixed") << "a = 1;\r\nb = 2;\nc = 3;" << QByteArray("a = 1;\r\nb = 2;\r\nc = 3;")
                           << "a = 1;\nb = 2;\nc = 3;" << 0;
    QTest::newRow("lone CR") << "var a = 1\rvar b = 2\n"
                             << QByteArray("var a = 1\r\nvar b = 2\r\n") << "var a = 1\nvar b = 2\n"
                             << 0;
    QTest::newRow("lone CR before CR LF")
        << "var a = 1\r\r\nvar b = ;" << QByteArray("var a = 1\r\n\r\nvar b = ;")
        << "var a = 1\n\nvar b = ;" << 3;
    QTest::newRow("Cyrillic") << "// зона\n" << QString("// зона\r\n").toUtf8() << "// зона\n" << 0;
    QTest::newRow("empty") << "" << QByteArray() << "" << 0;
}

// The file always has CR LF line ends; the text runs with plain line ends,
// the same lines the script engine sees in the text as given, and reads
// back from the file as the very text that ran.
void TestJSEngine::saveFileLineEnds()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, stored);
    QFETCH(QString, runs);
    QFETCH(int, errorLine);
    QVERIFY(engine->saveFile(text, QString(), true));
    QCOMPARE(readAll(scenarioPath()), stored);
    QVERIFY(QFile::exists(scenarioPath()));
    QCOMPARE(engine->getScript(QString()), runs);
    QCOMPARE(engine->errorLine(QString()), errorLine);
    const QString error = engine->errorString(QString());

    engine->reloadScript(QString());
    QCOMPARE(engine->getScript(QString()), runs);
    QCOMPARE(engine->errorLine(QString()), errorLine);
    QCOMPARE(engine->errorString(QString()), error);
}

// An empty scenario is no scenario: the one running stops, with its timers,
// and its recorded error goes.
void TestJSEngine::emptyScenarioStopsTheRunningOne()
{
    run("orvik.setInterval(20, function () { say('tick'); });\nthrow new Error('broken');");
    QCOMPARE(engine->errorLine(QString()), 3);
    advance(20);
    QVERIFY(said().contains("tick"));
    QVERIFY(engine->saveFile(QString(), QString(), true));
    QCOMPARE(readAll(scenarioPath()), QByteArray());
    QCOMPARE(engine->errorLine(QString()), 0);
    QCOMPARE(engine->errorString(QString()), QString());
    const int ticks = said().count("tick");

    engine->runScript(say + "orvik.setTimeout(200, function () { say('later'); });", "other");
    advance(199);
    QVERIFY(!said().contains("later"));
    advance(1);
    QVERIFY(said().contains("later"));
    QCOMPARE(said().count("tick"), ticks);
}

// A scenario path that cannot be written (a directory stands there) is
// reported, and the scenario that runs stays.
void TestJSEngine::failedSaveKeepsScenario()
{
    run("orvik.signalUpdateSh.connect(function (sh) { say('old ' + sh); });");
    QVERIFY(QDir().mkpath(scenarioPath()));
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^\\[JSEngine::saveFile\\] .*script\\.sj: "));
    QVERIFY(!engine->saveFile("say('new');", QString(), true));
    emit engine->signalUpdateSh(3, 24);
    QCOMPARE(said(), QStringList{"old 3"});
    QVERIFY(engine->getScript(QString()).contains("old"));
}

void TestJSEngine::evaluationErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("error");
    QTest::newRow("syntax, line 3") << "var a = 1;\nvar b = 2;\nvar c = ;\n" << 3 << "SyntaxError";
    QTest::newRow("thrown, line 2") << "var a = 1;\nthrow new Error('нет');\n" << 2 << "Error: нет";
    QTest::newRow("unknown name") << "\n\nnoSuchThing();" << 3 << "ReferenceError";
    QTest::newRow("none") << "var a = 1;" << 0 << "";
}

// The line and the text are kept per scenario and go to the journal once,
// with the full path of the file.
void TestJSEngine::evaluationErrors()
{
    QFETCH(QString, text);
    QFETCH(int, line);
    QFETCH(QString, error);
    engine->runScript("var old = ;", QString());
    engine->runScript(text, QString());
    QCOMPARE(engine->errorLine(QString()), line);
    QCOMPARE(engine->errorString(QString()).isEmpty(), error.isEmpty());
    QVERIFY(engine->errorString(QString()).startsWith(error) || error.isEmpty());
    QCOMPARE(engine->errorLine(scenarioPath()), line);
    QCOMPARE(engine->errorLine("never run"), 0);
    QCOMPARE(engine->errorString("never run"), QString());
    const QString entry = QStringLiteral("Script (%1) error at line %2: %3")
                              .arg(scenarioPath())
                              .arg(line)
                              .arg(engine->errorString(QString()));
    QCOMPARE(journal().count(entry), line == 0 ? 0 : 1);
}

void TestJSEngine::setUpBeforeAnErrorKeepsWorking()
{
    run("orvik.signalUpdateSh.connect(function (sh, state) { say(sh + '/' + state); });\n"
        "orvik.setTimeout(10, function () { say('timeout'); });\n"
        "throw new Error('stop');");
    QCOMPARE(engine->errorLine(QString()), 4);
    emit engine->signalUpdateSh(12, 24);
    advance(10);
    QVERIFY(said().contains("timeout"));
    QVERIFY(said().contains("12/24"));
}

// Handlers, intervals, pending timeouts and the bound port of a scenario go
// with it when it runs again.
void TestJSEngine::replacedScenarioLeavesNothingBehind()
{
    const quint16 port = FreePort::udp();
    run(QStringLiteral("orvik.signalUpdateSh.connect(function () { say('old handler'); });\n"
                       "orvik.setInterval(30, function () { say('old interval'); });\n"
                       "orvik.setTimeout(300, function () { say('old timeout'); });\n"
                       "udp.bind(%1);\n")
            .arg(port));
    advance(30);
    QVERIFY(said().contains("old interval"));
    QUdpSocket taker;
    QVERIFY(!taker.bind(QHostAddress::AnyIPv4, port));

    engine->reloadScript(QString());
    QVERIFY(writeAll(scenarioPath(),
                     (say + "orvik.signalUpdateSh.connect(function () { say('new handler'); });\n"
                            "orvik.setTimeout(600, function () { say('new timeout'); });")
                         .toUtf8()));
    engine->reloadScript(QString());
    probe->forget();
    emit engine->signalUpdateSh(1, 24);
    advance(600);
    QCOMPARE(said(), (QStringList{"new handler", "new timeout"}));
    QVERIFY(taker.bind(QHostAddress::AnyIPv4, port));
}

void TestJSEngine::scriptsSeeOnlyTheirApi_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("expected");
    QTest::newRow("orvik")
        << "Object.keys(orvik).join(',')"
        << "objectName,objectNameChanged,controlShArm,controlShDisArm,controlPartArm,"
           "controlPartDisArm,controlRelayOn,controlRelayOff,signalUpdateSh,signalUpdatePart,"
           "signalUpdateRelay,signalUpdateADC,signalUpdateCounter,telegramSendMessage,writeLog,"
           "writeFile,fileExists,setSheduler,clearSheduler,setTimeout,clearTimeout,setInterval,"
           "clearInterval,getShState,getPartState,getRelayState,getShNum,getShType,getShPart,"
           "getShDev,getShList,getRlList,getPartList,getShDescription,getPartDescription,"
           "getRelayDescription,runProgram,isOsLinux,isOsWindows,convertStateToString,"
           "convertStateToPriority,convertStateToGroup,isAlarmState";
    QTest::newRow("udp") << "Object.keys(udp).join(',')"
                         << "objectName,objectNameChanged,readDatagram,bind,writeDatagram";
    for (const char *host :
         {"getScript", "reloadScript", "runScript", "saveFile", "errorString", "errorLine",
          "setObjects", "setTimeLimit", "commandPanel", "relayOneAdc", "deleteLater", "destroyed"})
        QTest::addRow("no %s", host) << QStringLiteral("typeof orvik.%1").arg(host) << "undefined";
    QTest::newRow("udp's reader") << "typeof udp.readPendingDatagrams"
                                  << "undefined";
    QTest::newRow("script path") << "scriptPatch + '|' + scriptFileName"
                                 << "%1/Base/ScriptsServer|script.sj";
}

// The host's own methods are not reachable from a scenario: what a script
// sees is the API and Qt's object name, nothing else.
void TestJSEngine::scriptsSeeOnlyTheirApi()
{
    QFETCH(QString, expression);
    QFETCH(QString, expected);
    run(QStringLiteral("say(%1);").arg(expression));
    QCOMPARE(said(), QStringList{expected.replace("%1", probe->dir.path())});
}

void TestJSEngine::globalsSurviveScripts_data()
{
    QTest::addColumn<QString>("attempt");
    QTest::newRow("orvik.destroy") << "orvik.destroy();";
    QTest::newRow("udp.destroy") << "udp.destroy();";
    QTest::newRow("delete") << "delete orvik; delete udp; delete this.orvik;";
    QTest::newRow("strict delete") << "(function () { 'use strict'; delete this.udp; })();";
    QTest::newRow("assign") << "orvik = null; udp = 5; this.orvik = {};";
    QTest::newRow("redefine") << "Object.defineProperty(this, 'orvik', { value: 1 });";
}

// Neither global can be deleted or replaced, whatever the script tries, and
// both go on working for it and for the next scenario.
void TestJSEngine::globalsSurviveScripts()
{
    QFETCH(QString, attempt);
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    run(QStringLiteral("try { %1 } catch (e) { say('refused'); }\n"
                       "say(typeof orvik.writeLog + ' ' + typeof udp.writeDatagram);\n"
                       "udp.writeDatagram('alive', '127.0.0.1', %2);")
            .arg(attempt)
            .arg(peer.localPort()));
    QVERIFY(said().contains("function function"));
    QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), waitMs);
    run("say(typeof orvik.writeLog);");
    QCOMPARE(said().last(), QStringLiteral("function"));
}

// Runs the text after a scenario that binds the port, says 'next' for
// zone 2 and 'tick' every 20 ms. Once the text says 'start', the watchdog's
// limit passes on the clock, as it would in a call that never returns.
void TestJSEngine::runWatched(const QString &text, quint16 port)
{
    connect(engine, &JSEngine::telegramSendMessage, this,
            [this](qlonglong, const QString &message) {
                if (message == QLatin1String("start"))
                    probe->clock.elapse(testLimitMs);
            });
    engine->runScript(
        say + QStringLiteral("udp.bind(%1);\n").arg(port) +
            "orvik.signalUpdateSh.connect(function (sh) { if (sh === 2) say('next'); });\n"
            "orvik.setInterval(20, function () { say('tick'); });\n" +
            text,
        QString());
}

void TestJSEngine::fire(Trigger trigger, quint16 port)
{
    switch (trigger) {
    case Trigger::Evaluation:
        break;
    case Trigger::Handler:
        emit engine->signalUpdateSh(1, 24);
        break;
    case Trigger::Timer:
        advance(1);
        break;
    case Trigger::Datagram:
        QUdpSocket().writeDatagram("x", QHostAddress::LocalHost, port);
        break;
    }
}

void TestJSEngine::endlessScriptIsInterrupted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("trigger");
    QTest::newRow("evaluation") << "say('start'); for (;;) {}" << int(Trigger::Evaluation);
    QTest::newRow("handler") << "orvik.signalUpdateSh.connect(function (sh) {"
                                " say('start'); if (sh === 1) for (;;) {} });"
                             << int(Trigger::Handler);
    QTest::newRow("timeout")
        << "orvik.setTimeout(1, function () { say('start'); while (true) {} });"
        << int(Trigger::Timer);
    QTest::newRow("datagram") << "udp.readDatagram.connect(function () {"
                                 " say('start'); for (;;) {} });"
                              << int(Trigger::Datagram);
    QTest::newRow("nested handler")
        << "orvik.signalUpdatePart.connect(function () { for (;;) {} });"
           "orvik.signalUpdateSh.connect(function (sh) { say('start');"
           " if (sh === 1) orvik.signalUpdatePart(1, 1); });"
        << int(Trigger::Handler);
    // What the host or the engine reads of an error, after the evaluation
    // or a handler failed, is the script's own code.
    addThrown("error's toString", loopingText,
              {Trigger::Evaluation, Trigger::Handler, Trigger::Datagram});
    addThrown("error's line getter", loopingLine, {Trigger::Evaluation});
    addThrown("error's own getters", loopingGetters, {Trigger::Evaluation, Trigger::Handler});
    addThrown("thrown object's toString", "throw { toString: %1, valueOf: %1 };",
              {Trigger::Handler});
    // The interruption is not told in the script's words either.
    QTest::newRow("every error's toString, evaluation")
        << "Error.prototype.toString = function () { for (;;) {} };\n"
           "say('start'); for (;;) {}"
        << int(Trigger::Evaluation);
}

// Cut short after the limit and journalled, in "scripts.log" and as a
// critical message; then switched off: it answers no later call, so the
// worker never waits on it again, its timers and port go, and the reason is
// its error until a scenario is run again. The limit passes on the clock as
// the loop begins, with the worker busy and no timer of its own due.
void TestJSEngine::endlessScriptIsInterrupted()
{
    QFETCH(QString, text);
    QFETCH(int, trigger);
    const quint16 port = FreePort::udp();
    QTest::ignoreMessage(
        QtCriticalMsg, QRegularExpression(QStringLiteral("^\\[JSEngine\\] Сценарий .*script\\.sj "
                                                         "отключён до новой загрузки или "
                                                         "перезапуска: вызов длился дольше %1 мс$")
                                              .arg(testLimitMs)));
    runWatched(text, port);
    const QString switchedOff =
        QStringLiteral("Сценарий отключён: вызов длился дольше %1 мс").arg(testLimitMs);
    if (Trigger(trigger) == Trigger::Evaluation) {
        QCOMPARE(engine->errorString(QString()), "Error: Interrupted. " + switchedOff);
        QCOMPARE(engine->errorLine(QString()), 0);
        QVERIFY(
            journal().contains(QStringLiteral("Script (%1) error at line 0: Error: Interrupted\n")
                                   .arg(scenarioPath())));
        QCOMPARE(said().count("start"), 1);
        QCOMPARE(said().last(), QStringLiteral("start"));
    }
    fire(Trigger(trigger), port);
    QVERIFY(waitSaid("start"));
    QTRY_VERIFY_WITH_TIMEOUT(
        journal().contains(QStringLiteral("Сценарий (%1) прерван: вызов длился дольше %2 мс")
                               .arg(scenarioPath())
                               .arg(testLimitMs)),
        waitMs);
    QVERIFY(engine->errorString(QString()).endsWith(switchedOff));

    QElapsedTimer took;
    took.start();
    for (int n = 0; n < 5; ++n) {
        emit engine->signalUpdateSh(1, 24);
        emit engine->signalUpdatePart(1, 24);
    }
    QVERIFY(took.elapsed() < testLimitMs);
    emit engine->signalUpdateSh(2, 24);
    QCOMPARE(said().count("next"), 0);
    QTRY_VERIFY_WITH_TIMEOUT(QUdpSocket().bind(QHostAddress::AnyIPv4, port), waitMs);
    const int ticks = said().count("tick");

    engine->runScript(say + "orvik.setTimeout(200, function () { say('again'); });", QString());
    QCOMPARE(engine->errorString(QString()), QString());
    advance(200);
    QVERIFY(said().contains("again"));
    QCOMPARE(said().count("tick"), ticks);
}

void TestJSEngine::unreadErrorsHoldNothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("trigger");
    addThrown("error's toString", loopingText, {Trigger::Timer});
    addThrown("error's line getter", loopingLine, {Trigger::Handler, Trigger::Timer});
    addThrown("error's own getters", loopingGetters, {Trigger::Timer});
    // Not an error: the engine gives it back as the value the text ended
    // with.
    addThrown("thrown object's getters",
              "throw { get lineNumber() { say('start'); for (;;) {} }, toString: %1,"
              " valueOf: %1 };",
              {Trigger::Evaluation, Trigger::Timer});
}

// What no one reads cannot run away: a timer's failure, a handler's error
// line, a value that is no error. The looping code never starts, the
// scenario goes on, and nothing is recorded.
void TestJSEngine::unreadErrorsHoldNothing()
{
    QFETCH(QString, text);
    QFETCH(int, trigger);
    const quint16 port = FreePort::udp();
    runWatched(text, port);
    fire(Trigger(trigger), port);
    QVERIFY(waitSaid("fired"));
    emit engine->signalUpdateSh(2, 24);
    advance(20);
    QVERIFY(said().contains("next"));
    QVERIFY(said().contains("tick"));
    QVERIFY(!said().contains("start"));
    QCOMPARE(engine->errorString(QString()), QString());
    QVERIFY(!journal().contains("прерван"));
}

// A flood to a scenario's port is taken a bounded number of datagrams at a
// time: the event loop turns between them, and every datagram still comes.
void TestJSEngine::floodLeavesTheLoopTurning()
{
    const quint16 port = FreePort::udp();
    run(QStringLiteral("udp.bind(%1);\n"
                       "udp.readDatagram.connect(function (datagram) { say(datagram); });")
            .arg(port));
    int heardBeforeTheLoopTurned = -1;
    connect(engine, &JSEngine::telegramSendMessage, this, [&] {
        if (said().size() == 1)
            QTimer::singleShot(0, this, [&] { heardBeforeTheLoopTurned = said().size(); });
    });
    const int total = 3 * UdpSocket::datagramsPerTurn + 1;
    QUdpSocket peer;
    for (int n = 0; n < total; ++n)
        QVERIFY(peer.writeDatagram(QByteArray::number(n), QHostAddress::LocalHost, port) > 0);
    QVERIFY(waitSaid(QString::number(total - 1)));
    QCOMPARE(said().size(), total);
    QTRY_VERIFY_WITH_TIMEOUT(heardBeforeTheLoopTurned > 0, waitMs);
    QVERIFY(heardBeforeTheLoopTurned < total);
}

// A program a scenario starts holds no descriptor of the server but its
// standard streams, not even one the server left inheritable (here a file
// and a listening socket), and it is no child of the server.
void TestJSEngine::programHoldsNoDescriptorOfTheServer()
{
    const QString out = probe->dir.path();
    const int file = ::open(QFile::encodeName(out + "/held").constData(), O_RDONLY | O_CREAT, 0600);
    QVERIFY(file >= 0);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 1), 0);

    QVERIFY(engine->runProgram("/bin/sh", {"-c", DescriptorListing::shellLine(out)}));
    QTRY_VERIFY_WITH_TIMEOUT(DescriptorListing::written(out), waitMs);
    ::close(file);
    ::close(listener);

    const QStringList held = DescriptorListing::inherited(out);
    QVERIFY2(held.isEmpty(), qPrintable(held.join('\n')));
    QVERIFY(
        journal().contains(QStringLiteral("запущена, pid %1\n").arg(DescriptorListing::pid(out))));
    QVERIFY(DescriptorListing::parentPid(out) != QCoreApplication::applicationPid());
}

// The server ignores SIGXFSZ for its stores, and an ignored signal would
// stay ignored in every program it starts.
void TestJSEngine::programGetsTheDefaultOfTheSignalsTheServerIgnores()
{
    const QString out = probe->dir.path() + "/ignored";
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    const bool started = engine->runProgram(
        "/bin/sh", {"-c", QStringLiteral("grep SigIgn /proc/self/status > '%1.tmp' && "
                                         "mv '%1.tmp' '%1'")
                              .arg(out)});
    std::signal(SIGXFSZ, previous);
    QVERIFY(started);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), waitMs);
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray line = file.readAll().simplified();
    QVERIFY2(line.startsWith("SigIgn: "), line.constData());
    bool ok = false;
    const qulonglong ignored = line.mid(8).toULongLong(&ok, 16);
    QVERIFY(ok);
    QCOMPARE(ignored & (1ULL << (SIGXFSZ - 1)), 0ULL);
}

// A stop request reaches a running script at once, whatever its limit: here
// one the clock, standing still, never reaches. The watchdog asks while the
// script runs; the stop is requested when it asks the second time.
void TestJSEngine::stopInterruptsAScript()
{
    FakeClock clock;
    std::atomic<int> asked{0};
    ScriptWatchdog watchdog(clock, [&asked] { return ++asked > 1; });
    watchdog.setLimit(600000);
    QJSEngine script;
    QElapsedTimer took;
    took.start();
    QJSValue result;
    bool interrupted = false;
    bool overran = true;
    {
        ScriptWatchdog::Guard guard(watchdog, script);
        result = script.evaluate("for (;;) {}");
        interrupted = guard.interrupted();
        overran = guard.overran();
    }
    QVERIFY(interrupted);
    // Not taken for a script that outlasted its limit: nothing is switched
    // off on the way out.
    QVERIFY(!overran);
    QVERIFY(result.isError());
    QVERIFY(took.elapsed() < waitMs);
    // Interrupted no longer once the call is over.
    QCOMPARE(script.evaluate("6 * 7").toInt(), 42);
}

QTEST_GUILESS_MAIN(TestJSEngine)
#include "tst_jsengine.moc"
