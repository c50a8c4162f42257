#pragma once

#include "panel/model/EventC2000PP.h"
#include "service/canal/CanalClients.h"
#include "service/monitoring/EventRoad.h"
#include "service/monitoring/HistoryRecorder.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class C2000PP;
class Clock;
class HistoryFiles;
class HistorySettings;
class Modbus;
class QDataStream;
class SimpleFileDB;
class StateC2000PP;

// What the monitoring service reads and writes: the panel link and its
// transport, the event store, the state model, the zones' histories and the
// settings that say when a history grows, and the clock that stamps the
// histories' records.
struct MonitoringInputs {
    Clock &clock;
    C2000PP &panel;
    Modbus &modbus;
    SimpleFileDB &eventStore;
    StateC2000PP &state;
    HistoryFiles &historyFiles;
    const HistorySettings &historySettings;
};

// Serves the monitoring canal (2) of both channel servers. Everything the
// panel link reports passes through here: it is the only writer of the state
// model, the event store and the zones' ADC and counter histories, and it
// pushes every change to every monitoring client. Clients also ask for the
// current states, the stored events and the histories, and send zone,
// partition and relay commands, which go to the panel link without any
// front's hidden or no-control set. Worker thread only.
class OrvikMonitoring : public QObject {
    Q_OBJECT
public:
    enum class MonitoringCode : qint8 {
        Statistics = 1,
        GetPanelConfig = 2,
        PanelConfig = 3,
        GetDescriptions = 4,
        Descriptions = 5,
        GetVersion = 6,
        Version = 7,
        GetEventCount = 8,
        EventCount = 9,
        GetEvents = 10,
        Events = 11,
        Event = 12,
        GetZoneStates = 13,
        ZoneStates = 14,
        ZoneState = 15,
        GetRelayStates = 16,
        RelayStates = 17,
        RelayState = 18,
        Counter = 19,
        Adc = 20,
        MultiAdc = 21,
        ZoneCommand = 22,
        PartitionCommand = 23,
        RelayCommand = 24,
        GetAdcCount = 25,
        AdcCount = 26,
        GetAdcRecords = 27,
        AdcRecords = 28,
        GetCounterCount = 29,
        CounterCount = 30,
        GetCounterRecords = 31,
        CounterRecords = 32,
    };
    enum class MonitoringStatistics : qint8 {
        PerSecond = 0,
        PerMinute = 1,
        LinkState = 2,
        LinkError = 3,
    };

    explicit OrvikMonitoring(QObject *parent = nullptr);
    ~OrvikMonitoring() override;

    // Binds the service to what it serves and to the panel link's signals.
    // Only the first call counts.
    void bind(const MonitoringInputs &inputs);

    void sendToAll(const QByteArray &message);

    // The monitoring canal of the local and of the TCP channel server.
    CanalClients local;
    CanalClients tcp;
    // Every panel event's way from the link to the store, the clients, its
    // recipients and back to the link's acknowledgement.
    EventRoad events;

public slots:
    // A new panel configuration or new descriptions, uploaded or read.
    void slotNewConfigC2000PP();
    void slotNewDescriptions();

private slots:
    void slotVersionChanged(ushort ver);
    void slotShStateChanged(ushort nSh, uchar value);
    void slotRlStateChanged(uchar nRl, bool on);
    void slotOneCounter(ushort nSh, qulonglong counter);
    void slotOneAdc(ushort nSh, short value);
    void slotMultiAdc(const QMap<quint16, qint16> &values);
    void slotRxTxOneSec(ushort sent, ushort received);
    void slotRxTxOneMin(ushort sent, ushort received);
    void slotLinkState(bool up);
    void slotLinkError(const QString &text);

private:
    enum class History { Adc, Counter };

    void connectPanel();
    void processRequest(CanalClients &canal, qintptr socketDescriptor, const QByteArray &request);
    QByteArray panelConfigMessage() const;
    QByteArray descriptionsMessage() const;
    QByteArray versionMessage() const;

    // Requests: false when the request is malformed, which leaves
    // everything as it was and sends no reply.
    bool answer(MonitoringCode code, QDataStream &in, QDataStream &out);
    bool answerPanelConfig(QDataStream &in, QDataStream &out) const;
    bool answerDescriptions(QDataStream &in, QDataStream &out) const;
    bool answerVersion(QDataStream &in, QDataStream &out) const;
    bool answerEventCount(QDataStream &in, QDataStream &out) const;
    bool answerEvents(QDataStream &in, QDataStream &out);
    bool answerZoneStates(QDataStream &in, QDataStream &out) const;
    bool answerRelayStates(QDataStream &in, QDataStream &out) const;
    bool zoneCommand(QDataStream &in);
    bool partitionCommand(QDataStream &in);
    bool relayCommand(QDataStream &in);
    bool answerHistoryCount(QDataStream &in, QDataStream &out, History kind);
    bool answerHistoryRecords(QDataStream &in, QDataStream &out, History kind);
    SimpleFileDB *historyFile(History kind, quint16 nSh, bool create);

    C2000PP *panel = nullptr;
    Modbus *modbus = nullptr;
    SimpleFileDB *eventStore = nullptr;
    StateC2000PP *state = nullptr;
    HistoryFiles *historyFiles = nullptr;
    std::unique_ptr<HistoryRecorder> history;
};
