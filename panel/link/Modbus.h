#pragma once

#include <QList>
#include <QModbusDataUnit>
#include <QModbusDevice>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>

class C2000PP;
class Clock;
class QModbusClient;
class QModbusReply;

// The one Modbus client through which the panel's C2000PP interface is
// reached: RTU on a serial port, RTU in UDP datagrams through a serial-to-UDP
// converter, or Modbus TCP, as "/Base/port.ini" says. It carries the panel
// protocol's requests, hands every reply back to the C2000PP that asked, and
// restarts the client one second after any client error. It knows nothing
// of register meanings. Worker thread only.
//
// The configuration protocol reads the link settings from the public fields;
// only the setters and loadSettings change them.
class Modbus : public QObject {
    Q_OBJECT
public:
    enum PortType : quint8 { Serial = 0, C2000Ethernet = 1, Tcp = 2 };

    // The converter's factory address.
    static constexpr char defaultHost[] = "10.0.0.200";
    static constexpr int responseTimeout = 1000;
    static constexpr int restartDelay = 1000;
    static constexpr int slowInterFrameDelay = 35000;

    explicit Modbus(Clock &clock, QObject *parent = nullptr);
    ~Modbus() override;

    void loadSettings();
    void setSerial(const QString &portName, unsigned baudRate, quint8 parity, quint8 stopBits);
    void setC2000Ethernet(const QString &host, quint16 port);
    void setTcp(const QString &host, quint16 port);
    void setAddressPP(quint8 address);
    void setOn(bool on);

    void attachC2000PP(QObject *c2000pp);

    // The current client; none until a setter builds one.
    QModbusClient *client() const { return device; }

    QSettings settings;
    bool on = false;
    quint8 type = Serial;
    QString portName;
    quint32 baudRate = 9600;
    quint8 parity = 0;
    quint8 stopBits = 1;
    QString host = QString::fromLatin1(defaultHost);
    quint16 port = 40000;
    quint8 addressPP = 0;
    QString lastErrorText;

public slots:
    void restart();
    void reconnect();
    void sendReadRequest(const QModbusDataUnit &modbusDataUnit);
    void sendWriteRequest(const QModbusDataUnit &modbusDataUnit);
    void versionChanged(ushort ver);

signals:
    void extErrorOccurred(QModbusDevice::Error errCode, QString strErr);

private:
    template <typename T> void store(T &field, const T &value, const char *key);
    void replaceClient(QModbusClient *client);
    void dropClient();
    void connectClient();
    void warnBroadcastAddress() const;
    void deviceError(QModbusDevice::Error error);
    void deviceStateChanged(QModbusDevice::State state);
    void sendRequest(const QModbusDataUnit &unit, bool write);
    QModbusReply *clientRequest(const QModbusDataUnit &unit, bool write);
    void deliver(QModbusReply *reply, const QModbusDataUnit &unit, bool write,
                 const QPointer<C2000PP> &target);

    Clock &clock;
    QModbusClient *device = nullptr;
    QList<QPointer<C2000PP>> attached;
    bool restartPending = false;
    int lastError = QModbusDevice::NoError;
    // A client still closing refuses to connect; it is connected once closed.
    bool connectWhenClosed = false;
};
