#pragma once

#include <QDateTime>
#include <QJSValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class ConfigC2000PP;
class JSEngine;
class ScenarioTimers;
class StateC2000PP;

// The `orvik` object of one scenario: its signals carry the panel's changes
// in and the scenario's commands out, its slots read the panel and write
// journal lines and files, start programs and set timers. Each scenario has
// its own, so every handler a scenario connects goes with it when it is run
// again; the host forwards its signals to each. Its public signals and slots,
// in this order, are exactly what scripts see: nothing of the host is
// reachable from here.
class ScenarioApi : public QObject {
    Q_OBJECT
public:
    ScenarioApi(JSEngine &host, ScenarioTimers &timers, QObject *parent = nullptr);

signals:
    void controlShArm(ushort sh);
    void controlShDisArm(ushort sh);
    // The partition is the low byte of the number.
    void controlPartArm(ushort sh);
    void controlPartDisArm(ushort sh);
    void controlRelayOn(uchar rl);
    void controlRelayOff(uchar rl);
    void signalUpdateSh(ushort sh, uchar state);
    void signalUpdatePart(uchar part, uchar state);
    void signalUpdateRelay(uchar rl, bool state);
    void signalUpdateADC(ushort sh, double adc);
    void signalUpdateCounter(ushort sh, qulonglong counter);
    void telegramSendMessage(qlonglong chat_id, QString message);

public slots:
    void writeLog(const QString &str);
    void writeFile(const QString &fileName, const QString &str);
    bool fileExists(const QString &fileName);
    int setSheduler(const QDateTime &dateTime, const QJSValue &expression);
    void clearSheduler(int timerId);
    int setTimeout(int delay, const QJSValue &expression);
    void clearTimeout(int timerId);
    int setInterval(int delay, const QJSValue &expression);
    void clearInterval(int timerId);
    int getShState(ushort nSh);
    int getPartState(uchar nPart);
    bool getRelayState(uchar nRl);
    int getShNum(ushort nSh);
    int getShType(ushort nSh);
    int getShPart(ushort nSh);
    int getShDev(ushort nSh);
    QList<int> getShList();
    QList<int> getRlList();
    QList<int> getPartList();
    QString getShDescription(ushort nSh);
    QString getPartDescription(uchar nPart);
    QString getRelayDescription(uchar nRl);
    bool runProgram(const QString &program, const QStringList &arguments);
    bool runProgram(const QString &program);
    bool isOsLinux();
    bool isOsWindows();
    QString convertStateToString(uchar state);
    int convertStateToPriority(uchar state);
    int convertStateToGroup(uchar state);
    bool isAlarmState(uchar state);

private:
    JSEngine &host;
    ScenarioTimers &timers;
};
