#pragma once

#include "config/ChannelCommand.h"
#include "config/JournalCommands.h"
#include "config/Subscribers.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

class ConfigProtocol;
class GsmSMS;
class GsmSettings;
class LogFile;

// Configuration command 12: the SMS settings (recipients with their filters,
// the switch and the modem's port), the serial ports present, a test SMS and
// a USSD request, the journal "gsm.log" of every SMS's outcome, and the
// modem's status (level, identity, registration and operator, last error)
// for the clients that subscribed to it. Incoming SMS, USSD answers and each
// journal line go to every configuration client.
//
// A port name from the tool must name a serial device: anything else would
// have the modem's commands written to whatever file it names. Such a name
// is neither applied nor stored; the requester is told why as a last-error
// status. Worker thread only.
class GsmCommands : public QObject, public ChannelCommand {
    Q_OBJECT
public:
    enum class GsmCommand : quint8 {
        Set = 1,
        Get = 2,
        Settings = 3,
        GetPorts = 4,
        SetPort = 5,
        Ports = 6,
        SendSms = 7,
        SmsReceived = 9,
        SendUssd = 10,
        UssdReceived = 11,
        Subscribe = 12,
        Level = 13,
        Model = 14,
        Operator = 15,
        LastError = 16,
        ClearLog = 17,
        GetLogCount = 18,
        LogCount = 19,
        GetLogLines = 20,
        LogLines = 21,
        SmsSent = 22,
    };

    GsmCommands(ConfigProtocol &protocol, GsmSettings &settings, GsmSMS &gsm, LogFile &journal,
                QObject *parent = nullptr);

    bool handle(const ConfigRequest &request) override;

    // Runs the modem on the stored port while SMS are on, else stops it; at
    // a settings load and after a new record.
    void applySettings();

    // One status item (Level, Model, Operator or LastError) as it stands: to
    // the client `descriptor` of the local or TCP canal, or with descriptor
    // 0 to every status subscriber, the local ones first.
    void sendGsmStatus(GsmCommand item, qintptr descriptor = 0, bool local = true);

public slots:
    // The outcome of one SMS: a journal line, pushed to every client.
    void slotSMSsent(const QByteArray &phone, bool ok);
    void slotSMSreceived(const QByteArray &phone, const QDateTime &dateTime, const QString &msg);
    void slotUSSDreceived(const QString &msg);
    // The modem's status: stored, then pushed to the subscribers.
    void slotGSMLevel(uchar level);
    void slotGSMModel(const QByteArray &manufacturer, const QByteArray &model,
                      const QByteArray &imei);
    void slotGSMOperator(uchar state, const QString &name);
    void slotGSMLastError(const QString &err);

private:
    bool set(const ConfigRequest &request);
    bool setPort(const ConfigRequest &request);
    bool sendSms(QDataStream &in);
    bool sendUssd(const ConfigRequest &request);
    bool subscribe(const ConfigRequest &request);
    bool portAccepted(const ConfigRequest &request, const QString &port) const;
    QByteArray settingsMessage() const;
    QByteArray portsMessage() const;
    QByteArray statusMessage(GsmCommand item) const;

    ConfigProtocol &protocol;
    GsmSettings &settings;
    GsmSMS &gsm;
    JournalCommands journalCommands;
    Subscribers statusSubscribers;
    // The modem's status as last reported; empty until it reports.
    quint8 level = 0;
    QByteArray manufacturer;
    QByteArray model;
    QByteArray imei;
    quint8 registration = 0;
    QString operatorName;
    QString lastError;
};
