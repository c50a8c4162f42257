#pragma once

#include "config/ChannelCommand.h"
#include "config/ConfigInputs.h"
#include "config/SettingsArchive.h"
#include "service/canal/CanalClients.h"

#include <QByteArray>
#include <QDataStream>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>

// The configuration canal (1) of both channel servers: the panel-link
// settings, the panel configuration and its descriptions, the server's port
// and pass phrases, the history-recording settings, backup and restore, and
// a quit from the local canal. Worker thread only.
class ConfigProtocol : public QObject {
    Q_OBJECT
public:
    static constexpr char loginName[] = "C2000PP";

    // The first byte of every canal-1 message.
    enum class ConfigCommand : quint8 {
        Quit = 1,
        SetServer = 2,
        GetPort = 3,
        PortSettings = 4,
        SetPort = 5,
        SetPanelConfig = 6,
        SetDescriptions = 7,
        ReadPanelConfig = 8,
        ReadProgress = 9,
        Version = 10,
        Mail = 11,
        Gsm = 12,
        Script = 14,
        Telegram = 15,
        SetAdcConfig = 16,
        GetAdcConfig = 17,
        AdcConfig = 18,
        Restore = 19,
        Backup = 20,
        Mqtt = 21,
        OpcUa = 22,
    };

    explicit ConfigProtocol(const ConfigInputs &inputs, QObject *parent = nullptr);

    // The handler of a command with sub-commands (mail, GSM, scenario,
    // Telegram, MQTT, OPC UA); such a command without one is ignored.
    void addChannelCommand(ConfigCommand code, ChannelCommand &handler);

    // One message to every configuration client, the local ones first.
    void sendToAll(const QByteArray &message);
    // Port name to description of every serial port present now.
    static QMap<QString, QString> serialPortList();

    // The configuration canal of the local and of the TCP channel server.
    CanalClients local;
    CanalClients tcp;
    const SettingsArchive archive;

signals:
    void setAddress(QHostAddress host, ushort port);
    void addLogin(QString login, QString pwd1, QString pwd2);
    void serverPortChanged(quint16 port);
    void signalNewConfigC2000PP();
    void signalNewDescriptions();
    // Every settings file was written back from a backup; they are to be
    // loaded again once the current delivery is over.
    void settingsRestored();

public slots:
    // Reading progress of the panel configuration: 0 to 100, or negative
    // for a cancelled or failed reading.
    void progressRelay(signed char percent);

private:
    // A handler returns false for a request of another shape than the tool
    // sends; such a request changes nothing.
    void processCommand(CanalClients &canal, qintptr socketDescriptor, const QByteArray &data);
    bool dispatch(CanalClients &canal, qintptr socketDescriptor, quint8 code, QDataStream &in,
                  QDataStream &out);
    bool dispatchChannel(CanalClients &canal, qintptr socketDescriptor, quint8 code,
                         QDataStream &in, QDataStream &out);
    bool quit(CanalClients &canal, QDataStream &in);
    bool setServer(QDataStream &in);
    bool setPort(QDataStream &in);
    bool setPanelConfig(CanalClients &canal, qintptr socketDescriptor, QDataStream &in);
    bool setDescriptions(QDataStream &in);
    bool readPanelConfig(QDataStream &in);
    bool version(QDataStream &in, QDataStream &out);
    bool setAdcConfig(QDataStream &in);
    bool restore(QDataStream &in);
    QByteArray portSettingsMessage() const;
    QByteArray adcConfigMessage() const;

    ConfigInputs inputs;
    QMap<quint8, ChannelCommand *> channelCommands;
};
