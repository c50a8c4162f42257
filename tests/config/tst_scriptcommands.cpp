// Configuration command 14 through the configuration canal of both channel
// servers, with the scenario host behind it: the scenario read and uploaded
// in its packed form with its error, the built-in example standing for no
// scenario, uploads that cannot be kept, and requests of a wrong shape. The
// backup takes the scenario in use from the host.
#include "config/ConfigProtocol.h"
#include "config/ScriptCommands.h"
#include "config/SettingsBackup.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "fronts/scenario/JSEngine.h"
#include "fronts/scenario/ScenarioPacking.h"
#include "tests/config/ConfigCanalRig.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using Sent = ConfigCanalRig::Sent;
using SentList = ConfigCanalRig::SentList;
constexpr qintptr localA = ConfigCanalRig::localA;
constexpr qintptr tcpA = ConfigCanalRig::tcpA;
constexpr quint8 scriptCode = 14;
constexpr quint8 upload = 1;
constexpr quint8 get = 2;
constexpr quint8 script = 3;

template <typename... Fields> QByteArray message(quint8 sub, const Fields &...fields)
{
    return ConfigCanalRig::message(scriptCode, sub, fields...);
}

QByteArray scenarioMessage(const QByteArray &packed, qint32 line, const QString &error)
{
    return message(script, packed, line, error);
}

SentList toAll(const QByteArray &data)
{
    return ConfigCanalRig::toAll(data);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The canal with command 14 behind it, wired as the server wires it; the
// scenarios report through their Telegram signal.
struct Rig : ConfigCanalRig {
    Rig()
        : example(ScenarioPacking::builtInExample()), commands(scripts, example, protocol),
          said(&scripts, &JSEngine::telegramSendMessage)
    {
        protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Script, commands);
    }

    // What went out since the last call.
    SentList takeSent()
    {
        const SentList list = all();
        sent.clear();
        return list;
    }

    const QByteArray example;
    ScriptCommands commands;
    QSignalSpy said;
};

} // namespace

class TestScriptCommands : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void getAnswersTheRequesterAlone_data();
    void getAnswersTheRequesterAlone();
    void uploadStoresRunsAndBroadcasts_data();
    void uploadStoresRunsAndBroadcasts();
    void exampleUploadEmptiesTheScenario();
    void uploadThatCannotBeKept_data();
    void uploadThatCannotBeKept();
    void malformedChangesNothing_data();
    void malformedChangesNothing();
    void backupCarriesTheScenarioInUse();

private:
    QString scenarioPath() const { return dir->path() + Paths::scenario; }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Rig> rig;
};

void TestScriptCommands::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    AppGlobals::setBaseDir(dir->path());
    rig = std::make_unique<Rig>();
    QVERIFY(!rig->example.isEmpty());
}

void TestScriptCommands::cleanup()
{
    rig.reset();
    dir.reset();
}

void TestScriptCommands::getAnswersTheRequesterAlone_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("line");
    QTest::newRow("none, local") << true << QByteArray() << "" << 0;
    QTest::newRow("none, tcp") << false << QByteArray() << "" << 0;
    QTest::newRow("empty file") << true << QByteArray("") << "" << 0;
    QTest::newRow("stored") << false << QByteArray("var a = 1;\r\n") << "var a = 1;\n" << 0;
    QTest::newRow("stored with an error")
        << true << QByteArray("var a = 1;\r\nvar b = ;\r\n") << "var a = 1;\nvar b = ;\n"
        << 2;
}

// No scenario reads as the built-in example; a stored one is read, run and
// sent with its error.
void TestScriptCommands::getAnswersTheRequesterAlone()
{
    QFETCH(bool, local);
    QFETCH(QByteArray, stored);
    QFETCH(QString, text);
    QFETCH(int, line);
    if (!stored.isNull()) {
        QVERIFY(QDir().mkpath(QFileInfo(scenarioPath()).absolutePath()));
        QFile file(scenarioPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(stored);
    }
    rig->send(local, message(get));
    const QByteArray packed = text.isEmpty() ? rig->example : ScenarioPacking::pack(text);
    const QString error = rig->scripts.errorString(QString());
    QCOMPARE(line == 0, error.isEmpty());
    QCOMPARE(rig->takeSent(),
             SentList({{local, local ? localA : tcpA, scenarioMessage(packed, line, error)}}));
}

void TestScriptCommands::uploadStoresRunsAndBroadcasts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("error");
    const QString say = QStringLiteral("orvik.telegramSendMessage(1, 'ran');");
    QTest::newRow("runs") << say + "\n" << (say + "\r\n").toUtf8() << 0 << "";
    QTest::newRow("error on line 4")
        << say + "\n\n\nvar b = ;" << (say + "\r\n\r\n\r\nvar b = ;").toUtf8() << 4
        << "SyntaxError";
    QTest::newRow("thrown on line 2")
        << say + "\nthrow new Error('стоп');" << (say + "\r\nthrow new Error('стоп');").toUtf8()
        << 2 << "Error: стоп";
}

// The file keeps the text (CR LF line ends) also when it fails; every
// client gets the uploaded bytes back with the line and text of the error.
void TestScriptCommands::uploadStoresRunsAndBroadcasts()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, stored);
    QFETCH(int, line);
    QFETCH(QString, error);
    const QByteArray packed = qCompress(text.toUtf8(), 9);
    rig->send(false, message(upload, packed));
    QCOMPARE(fileBytes(scenarioPath()), stored);
    QCOMPARE(rig->said.size(), line == 2 || line == 0 ? 1 : 0);
    const QString recorded = rig->scripts.errorString(QString());
    QVERIFY(error.isEmpty() ? recorded.isEmpty() : recorded.startsWith(error));
    QCOMPARE(rig->takeSent(), toAll(scenarioMessage(packed, line, recorded)));

    rig->send(true, message(get));
    QCOMPARE(
        rig->takeSent(),
        SentList({{true, localA, scenarioMessage(ScenarioPacking::pack(text), line, recorded)}}));
}

// The example sent back unchanged means no scenario: the file is emptied and
// the one running stops.
void TestScriptCommands::exampleUploadEmptiesTheScenario()
{
    rig->send(true, message(upload, qCompress("orvik.setInterval(10, function () {"
                                              " orvik.telegramSendMessage(1, 'tick'); });\n"
                                              "var broken = ;")));
    rig->takeSent();
    rig->send(true, message(upload, qCompress("orvik.setInterval(10, function () {"
                                              " orvik.telegramSendMessage(1, 'tick'); });")));
    rig->clock.advance(10);
    QCOMPARE(rig->said.size(), 1);
    rig->takeSent();
    rig->send(false, message(upload, rig->example));
    QCOMPARE(fileBytes(scenarioPath()), QByteArray());
    QVERIFY(QFile::exists(scenarioPath()));
    QCOMPARE(rig->takeSent(), toAll(scenarioMessage(rig->example, 0, QString())));
    const int ticks = rig->said.size();
    rig->scripts.runScript("orvik.setTimeout(200, function () {"
                           " orvik.telegramSendMessage(1, 'later'); });",
                           "other");
    rig->clock.advance(200);
    QCOMPARE(rig->said.last().at(1).toString(), QStringLiteral("later"));
    QCOMPARE(rig->said.size(), ticks + 1);
}

void TestScriptCommands::uploadThatCannotBeKept_data()
{
    QTest::addColumn<int>("failure");
    QTest::newRow("too long") << 0;
    QTest::newRow("path taken by a directory") << 1;
}

// The running scenario and its file stay; every client is shown the
// scenario still running, with its error.
void TestScriptCommands::uploadThatCannotBeKept()
{
    QFETCH(int, failure);
    const QString running = QStringLiteral("var a = 1;\nvar b = ;\n");
    rig->send(true, message(upload, ScenarioPacking::pack(running)));
    const QByteArray stored = fileBytes(scenarioPath());
    rig->takeSent();
    QByteArray packed;
    if (failure == 0) {
        packed = qCompress(QByteArray(ScenarioPacking::maxTextBytes + 1, ' '));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[ScriptCommands::upload\\] "));
    } else {
        QVERIFY(QFile::remove(scenarioPath()));
        QVERIFY(QDir().mkpath(scenarioPath()));
        packed = ScenarioPacking::pack("var c = 3;");
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^\\[JSEngine::saveFile\\] "));
    }
    rig->send(false, message(upload, packed));
    QCOMPARE(rig->takeSent(), toAll(scenarioMessage(ScenarioPacking::pack(running), 2,
                                                    rig->scripts.errorString(QString()))));
    QCOMPARE(rig->scripts.errorLine(QString()), 2);
    if (failure == 0)
        QCOMPARE(fileBytes(scenarioPath()), stored);
}

void TestScriptCommands::malformedChangesNothing_data()
{
    QTest::addColumn<QByteArray>("request");
    const QByteArray good = qCompress("var a = 1;");
    QTest::newRow("upload, no field") << message(upload);
    QTest::newRow("upload, cut short") << message(upload, good).chopped(3);
    QTest::newRow("upload, trailing") << message(upload, good, qint8(0));
    QTest::newRow("upload, not packed") << message(upload, QByteArray("var a = 1;"));
    QTest::newRow("upload, nothing") << message(upload, QByteArray());
    QTest::newRow("upload, broken stream") << message(upload, good.left(good.size() - 2));
    QTest::newRow("get, trailing") << message(get, qint8(0));
}

// Dropped whole with a critical line: the stored scenario stays, and
// nothing is sent.
void TestScriptCommands::malformedChangesNothing()
{
    QFETCH(QByteArray, request);
    rig->send(true, message(upload, ScenarioPacking::pack("var kept = 1;")));
    rig->takeSent();
    const QByteArray stored = fileBytes(scenarioPath());
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^\\[ConfigProtocol::processCommand\\] .*14"));
    rig->send(false, request);
    QCOMPARE(rig->takeSent(), SentList());
    QCOMPARE(fileBytes(scenarioPath()), stored);
    QCOMPARE(rig->scripts.getScript(QString()), QStringLiteral("var kept = 1;"));
    // Sub-commands the server does not know, and its own push code, are
    // ignored without a word.
    rig->send(true, message(script, QByteArray(), qint32(0), QString()));
    rig->send(true, message(99));
    QCOMPARE(rig->takeSent(), SentList());
}

// The scenario that runs (not what the file may hold by now) goes into the
// backup; the restore stores it without running it, for the load to run.
void TestScriptCommands::backupCarriesTheScenarioInUse()
{
    rig->send(true, message(upload, ScenarioPacking::pack("orvik.telegramSendMessage(1, 'a');")));
    QFile file(scenarioPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("changed behind the server's back");
    file.close();
    const std::optional<SettingsBackup> parts =
        SettingsBackup::fromByteArray(rig->protocol.archive.backup());
    QVERIFY(parts);
    QCOMPARE(parts->scenario, QStringLiteral("orvik.telegramSendMessage(1, 'a');"));

    SettingsBackup other = *parts;
    other.scenario = QStringLiteral("orvik.telegramSendMessage(1, 'restored');\n");
    const int said = rig->said.size();
    QVERIFY(rig->protocol.archive.restore(other.toByteArray()));
    QCOMPARE(fileBytes(scenarioPath()),
             QByteArray("orvik.telegramSendMessage(1, 'restored');\r\n"));
    QCOMPARE(rig->said.size(), said);
    rig->scripts.reloadScript(QString());
    QCOMPARE(rig->said.last().at(1).toString(), QStringLiteral("restored"));
}

QTEST_GUILESS_MAIN(TestScriptCommands)
#include "tst_scriptcommands.moc"
