#pragma once

#include "fronts/fanout/FrontSets.h"
#include "fronts/fanout/StateSink.h"
#include "fronts/opcua/OpcUaCommandScope.h"
#include "fronts/opcua/QUaLog.h"

#include <QObject>
#include <QString>

class C2000PP;
class ConfigC2000PP;
class OPCUA;
class OpcUaSettings;
class StateC2000PP;

// The OPC UA front joined to the rest of the program. Each new server is
// filled with its port and logins and an object per zone, partition and
// relay that the settings let clients see, with what the state model knows
// of it now, and only then started. Commands of clients go on to the panel
// only for what the settings let them control; a partition that holds a
// hidden zone is hidden and one that holds a zone without control takes no
// commands. The server is told which commands the settings and the panel
// link would take, whenever that changes, so that it answers a refused one
// as refused. The panel's changes and new descriptions reach the objects,
// none of a hidden zone, relay or partition.
// The server's running state, its log and its clients come out as lines for
// the configuration clients.
//
// The server is built anew only by restart(); a new panel configuration
// changes which partitions take commands at once, and which objects exist at
// the next restart. Worker thread only.
class OpcUaGlue : public QObject, public StateSink {
    Q_OBJECT
public:
    OpcUaGlue(OPCUA &front, const OpcUaSettings &settings, const C2000PP &panel,
              const StateC2000PP &state, QObject *parent = nullptr);

    // The last running state the server reported; false before any.
    bool isRunning() const { return running; }

    bool isOn() const override;
    void zoneState(quint16 nSh, quint8 state) override;
    void partState(quint8 nPart, quint8 state) override;
    void relayState(quint8 nRl, bool on) override;
    void adcValue(quint16 nSh, double value) override;
    void counterValue(quint16 nSh, quint64 counter) override;

public slots:
    // Stops the server and, when the front is on, starts a new one, which
    // is filled from the settings, the panel configuration and the state
    // model as they are when it is ready.
    void restart();
    void panelConfigChanged();
    void descriptionsChanged();
    // The panel link's readiness or counts changed.
    void commandScopeChanged();

signals:
    void zoneCommand(ushort nSh, uchar code);
    void partCommand(uchar nPart, uchar code);
    void relayCommand(uchar nRl, bool on);
    void runningChanged(bool running);
    // A warning or an error of the server, for every configuration client.
    void alertLine(QString line);
    // The server's other log lines and its clients coming and going, for
    // those who asked for them.
    void logLine(QString line);

private:
    void forwardCommands();
    void forwardReports();
    void updateSets();
    void fill();
    void fillZones();
    void fillPartitions();
    void fillRelays();
    OpcUaCommandScope commandScope() const;
    void controlZone(ushort nSh, uchar code);
    void controlPart(uchar nPart, uchar code);
    void controlRelay(uchar nRl, bool on);
    void setRunning(bool value);
    void serverLog(QUaLogLevel level, const QByteArray &message);
    void clientLine(bool connected, const QString &address, ushort port,
                    const QString &applicationName);

    OPCUA &front;
    const OpcUaSettings &settings;
    const C2000PP &panel;
    const ConfigC2000PP &config;
    const StateC2000PP &state;
    FrontSets sets;
    bool running = false;
};
