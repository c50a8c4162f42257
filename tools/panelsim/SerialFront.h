#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>

class QTimer;
class RequestCore;

// Modbus RTU on a serial line (a real port or one end of a pseudo-terminal
// pair). A frame ends when its length, known from the function code, is
// complete, or when the line stays quiet for the inter-frame gap; bytes
// that do not make a frame with a good CRC are dropped and counted in
// rejectedFrames(). Replies go out no sooner than one gap after the request.
// A pseudo-terminal carries no timing, so garbage is flushed only after at
// least 20 ms of quiet.
class SerialFront : public QObject {
    Q_OBJECT
public:
    struct Settings {
        qint32 baudRate = 9600;
        QSerialPort::Parity parity = QSerialPort::NoParity;
        QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    };

    explicit SerialFront(RequestCore &core, QObject *parent = nullptr);

    bool open(const QString &device, const Settings &settings);
    QString errorString() const;
    void close();
    int rejectedFrames() const { return rejected; }
    // The inter-frame gap of the line's baud rate, in microseconds.
    int gapMicroseconds() const;

private:
    void readPending();
    void takeFrames();
    void flushGarbage();
    void take(const QByteArray &frame);
    void send(const QByteArray &frame);

    RequestCore &core;
    QSerialPort *port;
    QTimer *quiet;
    QByteArray buffer;
    QElapsedTimer lastByte;
    int gapMicros = 0;
    int rejected = 0;
};
