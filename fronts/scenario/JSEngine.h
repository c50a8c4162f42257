#pragma once

#include "core/LogFile.h"
#include "fronts/fanout/StateSink.h"
#include "fronts/scenario/ScriptWatchdog.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/StateC2000PP.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class C2000PP;
class Clock;
class Scenario;
class ScenarioApi;

// The host of the users' JavaScript scenarios: loads a scenario file, runs
// it in a script engine of its own, records the first evaluation error of
// each, and saves the texts the configuration tool uploads. One scenario is
// in use, the default one (the empty name); the host keeps everything per
// file name all the same.
//
// Scripts never see this object: each scenario gets an `orvik` object of
// its own (ScenarioApi) that this host feeds with its update signals and
// whose commands come out here as this host's signals. So the host methods
// below are out of the scripts' reach.
//
// As a sink of the state fan-out it hears every zone, partition and relay
// change, before the other fronts do. Worker thread only.
class JSEngine : public QObject, public StateSink {
    Q_OBJECT
public:
    // The scenarios' timers and the watchdog's limit run on clock.
    explicit JSEngine(Clock &clock, QObject *parent = nullptr);
    ~JSEngine() override;

    // What the scenarios read; before any scenario runs.
    void setObjects(const ConfigC2000PP *configuration, const StateC2000PP *stateModel);
    // The scenarios' commands go to the panel link's queues, through no
    // front's hidden or no-control set; the panel link alone decides.
    void commandPanel(C2000PP &panel);

    // The text of a scenario, read and run on first use; empty when its file
    // cannot be read, and then tried again next time.
    QString getScript(const QString &name);
    // Reads and runs the scenario's file again, also when nothing changed; a
    // file that cannot be read leaves the running scenario as it is.
    void reloadScript(const QString &name);
    // Replaces the scenario of that name; an empty text runs nothing.
    void runScript(const QString &text, const QString &name);
    // Replaces the file whole (CR LF line ends) and, when asked, runs the
    // text with plain LF line ends, as it reads back from the file. False,
    // with the running scenario untouched, when it cannot.
    bool saveFile(const QString &text, const QString &name, bool run);
    // The last evaluation error, or why the scenario was switched off; empty
    // and 0 when there was none.
    QString errorString(const QString &name) const;
    int errorLine(const QString &name) const;

    // How long one call into a scenario may hold the worker thread. A
    // scenario that outlasts it is cut short and switched off (its handlers,
    // timers and port gone) until it is run again.
    void setTimeLimit(int ms);

    // The state fan-out's changes, as the update signals. ADC values and
    // counters are not taken from it: the scenarios hear every reading,
    // changed or not, through the slots below.
    bool isOn() const override { return true; }
    void zoneState(quint16 nSh, quint8 state) override { emit signalUpdateSh(nSh, state); }
    void partState(quint8 nPart, quint8 state) override { emit signalUpdatePart(nPart, state); }
    void relayState(quint8 nRl, bool on) override { emit signalUpdateRelay(nRl, on); }
    void adcValue(quint16, double) override {}
    void counterValue(quint16, quint64) override {}

    // The services behind the scenarios' `orvik` objects.
    void writeLog(const QString &str);
    static void writeFile(const QString &fileName, const QString &str);
    static bool fileExists(const QString &fileName);
    bool runProgram(const QString &program, const QStringList &arguments);
    // Empty ones until setObjects.
    const ConfigC2000PP &configuration() const { return config ? *config : noConfiguration; }
    const StateC2000PP &stateModel() const { return state ? *state : noState; }

signals:
    // Commands and messages of the scenarios.
    void controlShArm(ushort sh);
    void controlShDisArm(ushort sh);
    void controlPartArm(ushort sh);
    void controlPartDisArm(ushort sh);
    void controlRelayOn(uchar rl);
    void controlRelayOff(uchar rl);
    // Emitted by the server; every running scenario hears them.
    void signalUpdateSh(ushort sh, uchar state);
    void signalUpdatePart(uchar part, uchar state);
    void signalUpdateRelay(uchar rl, bool state);
    void signalUpdateADC(ushort sh, double adc);
    void signalUpdateCounter(ushort sh, qulonglong counter);
    void telegramSendMessage(qlonglong chat_id, QString message);

public slots:
    // Readings of the state model: every one goes to the scenarios,
    // converted by the zone's configuration; a single lost value (-1) does
    // not.
    void relayOneAdc(ushort nSh, short adc);
    void relayMultiAdc(const QMap<quint16, qint16> &values);

private:
    QString resolve(const QString &name) const;
    void forwardCommands(ScenarioApi &api);
    template <typename Signal, typename... Args> void deliver(Signal signal, Args... args);
    void dropScenario(const QString &name);
    void switchOff(const QString &path);
    QString switchedOffText() const;

    Clock &clock;
    const ConfigC2000PP noConfiguration;
    const StateC2000PP noState;
    const ConfigC2000PP *config = nullptr;
    const StateC2000PP *state = nullptr;
    const QString defaultPath;
    QHash<QString, QString> texts;
    QHash<QString, Scenario *> scenarios;
    LogFile journal;
    QHash<QString, int> errorLines;
    QHash<QString, QString> errorTexts;
    ScriptWatchdog watchdog;
    // The last id a scenario's timer got.
    int lastTimerId = 0;
};
