#include "fronts/scenario/JSEngine.h"

#include "core/AppGlobals.h"
#include "core/Logging.h"
#include "core/Paths.h"
#include "fronts/scenario/DetachedProcess.h"
#include "fronts/scenario/Scenario.h"
#include "fronts/scenario/ScenarioPacking.h"
#include "fronts/scenario/ScriptLogPath.h"
#include "panel/link/C2000PP.h"
#include "panel/model/AdcConversion.h"
#include "settings/ScenarioFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

constexpr uchar armCode = 24;
constexpr uchar disarmCode = 109;

// The program and its arguments as the journal shows them, each quoted, so
// that blanks inside an argument stay visible.
QString commandLine(const QString &program, const QStringList &arguments)
{
    QStringList quoted;
    for (const QString &word : QStringList(program) + arguments)
        quoted.append(QLatin1Char('"') +
                      QString(word).replace(QLatin1Char('"'), QLatin1String("\\\"")) +
                      QLatin1Char('"'));
    return quoted.join(QLatin1Char(' '));
}

} // namespace

// Each running scenario hears the server's signals on its own `orvik`.
template <typename Signal, typename... Args> void JSEngine::deliver(Signal signal, Args... args)
{
    const QList<Scenario *> running = scenarios.values();
    for (Scenario *scenario : running)
        scenario->caller().call([&] { (scenario->api().*signal)(args...); });
}

JSEngine::JSEngine(Clock &clock, QObject *parent)
    : QObject(parent), clock(clock), noState(clock),
      defaultPath(baseDir() + QLatin1String(Paths::scenario)), watchdog(clock)
{
    journal.open(QStringLiteral("scripts.log"), false);
    connect(this, &JSEngine::signalUpdateSh, this,
            [this](ushort sh, uchar value) { deliver(&ScenarioApi::signalUpdateSh, sh, value); });
    connect(this, &JSEngine::signalUpdatePart, this, [this](uchar part, uchar value) {
        deliver(&ScenarioApi::signalUpdatePart, part, value);
    });
    connect(this, &JSEngine::signalUpdateRelay, this,
            [this](uchar rl, bool on) { deliver(&ScenarioApi::signalUpdateRelay, rl, on); });
    connect(this, &JSEngine::signalUpdateADC, this,
            [this](ushort sh, double adc) { deliver(&ScenarioApi::signalUpdateADC, sh, adc); });
    connect(this, &JSEngine::signalUpdateCounter, this, [this](ushort sh, qulonglong counter) {
        deliver(&ScenarioApi::signalUpdateCounter, sh, counter);
    });
}

// Each scenario takes its timers, handlers and port with it; a switched-off
// one may still wait for its deferred deletion.
JSEngine::~JSEngine()
{
    scenarios.clear();
    qDeleteAll(findChildren<Scenario *>(QString(), Qt::FindDirectChildrenOnly));
}

void JSEngine::setObjects(const ConfigC2000PP *configuration, const StateC2000PP *stateModel)
{
    config = configuration;
    state = stateModel;
}

void JSEngine::commandPanel(C2000PP &panel)
{
    connect(this, &JSEngine::controlShArm, &panel,
            [&panel](ushort sh) { panel.controlSh(sh, armCode); });
    connect(this, &JSEngine::controlShDisArm, &panel,
            [&panel](ushort sh) { panel.controlSh(sh, disarmCode); });
    // A partition number is one byte: only the low byte of the script's
    // number counts.
    connect(this, &JSEngine::controlPartArm, &panel,
            [&panel](ushort sh) { panel.controlPart(uchar(sh), armCode); });
    connect(this, &JSEngine::controlPartDisArm, &panel,
            [&panel](ushort sh) { panel.controlPart(uchar(sh), disarmCode); });
    connect(this, &JSEngine::controlRelayOn, &panel,
            [&panel](uchar rl) { panel.controlRelay(rl, true); });
    connect(this, &JSEngine::controlRelayOff, &panel,
            [&panel](uchar rl) { panel.controlRelay(rl, false); });
}

QString JSEngine::resolve(const QString &name) const
{
    return name.isEmpty() ? defaultPath : name;
}

QString JSEngine::getScript(const QString &name)
{
    const QString path = resolve(name);
    const auto cached = texts.constFind(path);
    if (cached != texts.cend())
        return *cached;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.read(qint64(ScenarioPacking::maxTextBytes) + 1);
    if (bytes.size() > ScenarioPacking::maxTextBytes) {
        qCritical("[JSEngine::getScript] %s: сценарий длиннее %d байт, не загружен",
                  qUtf8Printable(path), ScenarioPacking::maxTextBytes);
        return QString();
    }
    const QString text = ScenarioFile::decode(bytes);
    runScript(text, path);
    return text;
}

void JSEngine::reloadScript(const QString &name)
{
    texts.remove(resolve(name));
    getScript(name);
}

void JSEngine::runScript(const QString &text, const QString &name)
{
    const QString path = resolve(name);
    texts.insert(path, text);
    dropScenario(path);
    if (text.isEmpty()) {
        errorLines.remove(path);
        errorTexts.remove(path);
        return;
    }
    auto *scenario = new Scenario(
        path, *this, watchdog, clock, lastTimerId, [this, path] { switchOff(path); }, this);
    scenarios.insert(path, scenario);
    forwardCommands(scenario->api());
    const Scenario::Outcome outcome = scenario->evaluate(text);
    if (!outcome.failed) {
        errorLines.remove(path);
        errorTexts.remove(path);
        return;
    }
    errorLines.insert(path, outcome.line);
    // Cut short while it was being run: the error says it is off as well.
    errorTexts.insert(path, scenario->caller().isSwitchedOff()
                                ? outcome.error + QLatin1String(". ") + switchedOffText()
                                : outcome.error);
    journal.write(QStringLiteral("Script (%1) error at line %2: %3")
                      .arg(path, QString::number(outcome.line), outcome.error),
                  true);
}

// Atomic: a failed save leaves the former file whole. The line ends are made
// plain before the text is stored and run, so that it reads back after a
// restart as the very text that ran.
bool JSEngine::saveFile(const QString &given, const QString &name, bool run)
{
    const QString path = resolve(name);
    const QString text = ScenarioFile::plainLineEnds(given);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    const QByteArray bytes = ScenarioFile::encode(text);
    // Unbuffered, so that a failed write cannot surface only at the commit.
    const bool saved = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
                       file.write(bytes) == bytes.size() && file.commit();
    if (!saved) {
        qCritical("[JSEngine::saveFile] %s: %s", qUtf8Printable(path),
                  qUtf8Printable(file.errorString()));
        return false;
    }
    if (run)
        runScript(text, path);
    return true;
}

QString JSEngine::errorString(const QString &name) const
{
    return errorTexts.value(resolve(name));
}

int JSEngine::errorLine(const QString &name) const
{
    return errorLines.value(resolve(name));
}

void JSEngine::setTimeLimit(int ms)
{
    watchdog.setLimit(ms);
}

void JSEngine::writeLog(const QString &str)
{
    journal.write(str, true);
}

void JSEngine::writeFile(const QString &fileName, const QString &str)
{
    const QString relative = ScriptLogPath::resolve(fileName, true);
    if (relative.isEmpty())
        return;
    LogFile file(LogFile::scriptSizeLimit);
    if (file.open(relative, false))
        file.write(str, false);
}

bool JSEngine::fileExists(const QString &fileName)
{
    const QString relative = ScriptLogPath::resolve(fileName, false);
    return !relative.isEmpty() &&
           QFileInfo::exists(Logging::logDirectory() + QLatin1Char('/') + relative);
}

// Never through a shell and never split from one string: the program gets
// exactly these arguments, and every start is on record.
bool JSEngine::runProgram(const QString &program, const QStringList &arguments)
{
    qint64 pid = 0;
    const bool started = !program.isEmpty() && DetachedProcess::launch(program, arguments, pid);
    journal.write(started ? QStringLiteral("Запуск программы %1: запущена, pid %2")
                                .arg(commandLine(program, arguments), QString::number(pid))
                          : QStringLiteral("Запуск программы %1: не запущена")
                                .arg(commandLine(program, arguments)),
                  true);
    return started;
}

void JSEngine::relayOneAdc(ushort nSh, short adc)
{
    if (adc != StateC2000PP::lostAdcValue)
        emit signalUpdateADC(nSh, AdcConversion::convertShAdc(nSh, adc, config));
}

// A run of readings carries no lost-value mark: every value goes on.
void JSEngine::relayMultiAdc(const QMap<quint16, qint16> &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        emit signalUpdateADC(it.key(), AdcConversion::convertShAdc(it.key(), it.value(), config));
}

void JSEngine::forwardCommands(ScenarioApi &api)
{
    connect(&api, &ScenarioApi::controlShArm, this, &JSEngine::controlShArm);
    connect(&api, &ScenarioApi::controlShDisArm, this, &JSEngine::controlShDisArm);
    connect(&api, &ScenarioApi::controlPartArm, this, &JSEngine::controlPartArm);
    connect(&api, &ScenarioApi::controlPartDisArm, this, &JSEngine::controlPartDisArm);
    connect(&api, &ScenarioApi::controlRelayOn, this, &JSEngine::controlRelayOn);
    connect(&api, &ScenarioApi::controlRelayOff, this, &JSEngine::controlRelayOff);
    connect(&api, &ScenarioApi::telegramSendMessage, this, &JSEngine::telegramSendMessage);
}

void JSEngine::dropScenario(const QString &name)
{
    delete scenarios.take(name);
}

QString JSEngine::switchedOffText() const
{
    return QStringLiteral("Сценарий отключён: вызов длился дольше %1 мс").arg(watchdog.limit());
}

// Called when the call that overran is over, possibly from inside one of the
// scenario's own objects (its timer, its socket): the scenario leaves the
// table at once, so that nothing calls it again, and is deleted once the
// event loop has it back. Its text stays: it is what the tool is shown, with
// the reason, until a new scenario is uploaded or the server starts again.
void JSEngine::switchOff(const QString &path)
{
    journal.write(QStringLiteral("Сценарий (%1) прерван: вызов длился дольше %2 мс")
                      .arg(path)
                      .arg(watchdog.limit()),
                  true);
    qCritical("[JSEngine] Сценарий %s отключён до новой загрузки или перезапуска: вызов длился "
              "дольше %d мс",
              qUtf8Printable(path), watchdog.limit());
    errorLines.remove(path);
    errorTexts.insert(path, switchedOffText());
    if (Scenario *scenario = scenarios.take(path))
        scenario->deleteLater();
}
