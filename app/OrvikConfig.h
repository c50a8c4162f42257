#pragma once

#include "core/SimpleFileDB.h"
#include "panel/link/C2000PP.h"
#include "panel/link/Modbus.h"
#include "panel/model/StateC2000PP.h"
#include "service/canal/ServerLink.h"
#include "service/discovery/BroadcastListener.h"
#include "service/settings/CameraSettings.h"
#include "service/settings/GsmSettings.h"
#include "service/settings/HistorySettings.h"
#include "service/settings/MailSettings.h"
#include "service/settings/MqttSettings.h"
#include "service/settings/OpcUaSettings.h"
#include "service/settings/ServerSettings.h"
#include "service/settings/TelegramChatNames.h"
#include "service/settings/TelegramSettings.h"

#include <QDataStream>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QVariant>

// The composition root of the worker thread: owns and wires every device,
// channel and front. Members are declared in their construction order and
// destroyed in reverse; members still to come have their slots reserved in
// this order.
class OrvikConfig : public QObject {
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
        SetAdcConfig = 16,
        GetAdcConfig = 17,
        AdcConfig = 18,
        Restore = 19,
        Backup = 20,
    };

    explicit OrvikConfig(QObject *parent = nullptr);
    ~OrvikConfig() override;

    // Reads every settings file and applies it; at start and after a restore.
    void loadSettings();

    // Every setting in one blob, and the blob written back to the files and
    // loaded (after the current delivery); false, with nothing written, for a
    // blob that does not read whole.
    QByteArray backup();
    bool restoreSettings(const QByteArray &blob);

    // A zone's history files, opened on first use and kept open. Readers
    // pass create = false so that reading never creates a file.
    SimpleFileDB *adcFile(quint16 nSh, bool create);
    SimpleFileDB *counterFile(quint16 nSh, bool create);

    // One message to every configuration client, the local ones first.
    void sendToAll(const QByteArray &message);
    // Port name to description of every serial port present now.
    static QMap<QString, QString> serialPortList();

    // 1
    C2000PP c2000pp;
    // 2
    Modbus modbus;
    // 3
    SimpleFileDB eventStore;
    // 4
    StateC2000PP state;

private:
    SimpleFileDB *historyFile(QMap<quint16, SimpleFileDB *> &files, const char *pattern,
                              int recordSize, quint16 nSh, bool create);
    void loadPanelConfiguration();
    void loadServerSettings();
    void loadChannelSettings();
    void disconnectMembers();

    // The configuration protocol. A handler returns false for a request of
    // another shape than the tool sends; such a request changes nothing.
    void processCommand(bool local, qintptr socketDescriptor, const QByteArray &data);
    bool dispatch(bool local, qintptr socketDescriptor, quint8 code, QDataStream &in,
                  QDataStream &out);
    bool quit(bool local, QDataStream &in);
    bool setServer(QDataStream &in);
    bool setPort(QDataStream &in);
    bool setPanelConfig(bool local, qintptr socketDescriptor, QDataStream &in);
    bool setDescriptions(QDataStream &in);
    bool readPanelConfig(QDataStream &in);
    bool version(QDataStream &in, QDataStream &out);
    bool setAdcConfig(QDataStream &in);
    bool restore(QDataStream &in);
    QByteArray portSettingsMessage() const;
    QByteArray adcConfigMessage() const;
    ServerLink &link(bool local);

    // 5, 6: zone to open history file; the files are Qt children of the root.
    QMap<quint16, SimpleFileDB *> adcFiles;
    QMap<quint16, SimpleFileDB *> counterFiles;

public:
    // 7, 8: "/Base/server.ini" with the login's pass phrases.
    ServerSettings serverSettings;
    // 9
    ServerLink localLink;
    QSet<qintptr> localClients;
    // 10
    ServerLink tcpLink;
    QSet<qintptr> tcpClients;
    // 11 to 16: the channels' and fronts' settings records; their components
    // take their places beside them.
    MailSettings mailSettings;
    GsmSettings gsmSettings;
    TelegramSettings telegramSettings;
    TelegramChatNames telegramChatNames;
    CameraSettings cameraSettings;
    MqttSettings mqttSettings;
    OpcUaSettings opcuaSettings;
    // 19
    HistorySettings historySettings;
    // 20
    BroadcastListener broadcastListener;
    QMap<QByteArray, QVariant> discoveryInfo;

signals:
    void setAddress(QHostAddress host, ushort port);
    void addLogin(QString login, QString pwd1, QString pwd2);
    void signalNewConfigC2000PP();
    void signalNewDescriptions();
    void restartServer();

public slots:
    void newLocalConnection(qintptr socketDescriptor);
    void delLocalConnection(qintptr socketDescriptor);
    void readyReadLocal(qintptr socketDescriptor, QByteArray data);
    void newTcpConnection(qintptr socketDescriptor);
    void delTcpConnection(qintptr socketDescriptor);
    void readyReadTcp(qintptr socketDescriptor, QByteArray data);

private slots:
    void newPanelConfig();
    void progressRelay(signed char percent);
};
