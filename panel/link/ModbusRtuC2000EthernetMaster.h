#pragma once

#include "panel/link/ModbusRtuFrame.h"

#include <QAbstractSocket>
#include <QModbusClient>
#include <QModbusDataUnit>
#include <QModbusPdu>
#include <QPointer>
#include <QQueue>

class Clock;
class ClockTimer;
class QModbusReply;
class QNetworkDatagram;
class QUdpSocket;

// A Modbus RTU master whose frames travel in UDP datagrams to a
// serial-to-UDP converter on the panel's RS-485 line. It serves one request
// at a time like Qt's serial RTU master: a response time-out, retries, CRC
// checks and exception responses. Each datagram carries a 5-byte header
// [0x10, frame length, sequence high, sequence low, 0x10] before the frame.
// The converter answers from, and to, the same port number it listens on,
// so the socket binds that port locally too. Worker thread only.
class ModbusRtuC2000EthernetMaster : public QModbusClient {
    Q_OBJECT
public:
    ModbusRtuC2000EthernetMaster(Clock &clock, QObject *parent = nullptr);

    // These hide the base class's functions, which would hand the request to
    // Qt's own transport; callers must use them through this type.
    QModbusReply *sendReadRequest(const QModbusDataUnit &read, int serverAddress);
    QModbusReply *sendWriteRequest(const QModbusDataUnit &write, int serverAddress);

    static constexpr int headerSize = 5;

    // The response a datagram from the converter carries: the 5-byte header
    // checked, the RTU frame after it decoded; nothing when either fails.
    static std::optional<ModbusRtuFrame::Response> decodeDatagram(const QByteArray &datagram);

protected:
    bool open() override;
    void close() override;

private:
    enum MasterState { Idle, Schedule, Send, Receive };

    struct QueueElement {
        QPointer<QModbusReply> reply;
        QModbusRequest request;
        QModbusDataUnit unit;
        int attemptsLeft = 0;
        QByteArray adu;
        qint64 bytesWritten = 0;
        // A read answered short, taken only when nothing better comes before
        // the time-out.
        QModbusResponse shortAnswer;
    };

    QModbusReply *enqueue(const QModbusRequest &request, const QModbusDataUnit &unit,
                          int serverAddress);
    void queueStep();
    void scheduleNext();
    void sendTimedOut();
    void receiveTimedOut();
    void failCurrent(const QString &text);
    void writeCurrent();
    void enterReceive();
    void onBytesWritten(qint64 bytes);
    void onReadyRead();
    QNetworkDatagram receiveDatagram();
    void dropPendingDatagrams();
    void onSocketError();
    void handleDatagram(const QByteArray &datagram);
    bool matchesCurrent(const ModbusRtuFrame::Response &response) const;
    bool mayAnswerShort(const QModbusResponse &response) const;
    void serveCurrent(QModbusResponse response);
    void deliver(QModbusReply *reply, const QModbusResponse &response, QModbusDataUnit unit);

    MasterState masterState = Idle;
    // The wait for the answer, on the clock handed in.
    ClockTimer *timer;
    QueueElement current;
    QQueue<QueueElement> queue;
    QUdpSocket *socket;
    quint16 sequenceNumber = 0;
};
