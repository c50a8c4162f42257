#include "tools/panelsim/SerialFront.h"

#include "tools/panelsim/RequestCore.h"
#include "tools/panelsim/RtuFrame.h"
#include "tools/panelsim/WireTiming.h"

#include <QPointer>
#include <QTimer>
#include <QtMath>

namespace {

// A pseudo-terminal has no line timing, and the peer may sit in the same
// event loop: give a slow loop time before calling a partial frame garbage.
constexpr int minQuietMs = 20;
// Longer than any request frame (a write of 123 registers is 255 bytes).
constexpr int maxBuffer = 512;

int bitsPerChar(const SerialFront::Settings &settings)
{
    const int parity = settings.parity == QSerialPort::NoParity ? 0 : 1;
    const int stop = settings.stopBits == QSerialPort::TwoStop ? 2 : 1;
    return 1 + 8 + parity + stop;
}

} // namespace

SerialFront::SerialFront(RequestCore &core, QObject *parent)
    : QObject(parent), core(core), port(new QSerialPort(this)), quiet(new QTimer(this))
{
    quiet->setSingleShot(true);
    connect(port, &QSerialPort::readyRead, this, &SerialFront::readPending);
    connect(quiet, &QTimer::timeout, this, &SerialFront::flushGarbage);
}

bool SerialFront::open(const QString &device, const Settings &settings)
{
    close();
    port->setPortName(device);
    port->setBaudRate(settings.baudRate);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(settings.parity);
    port->setStopBits(settings.stopBits);
    port->setFlowControl(QSerialPort::NoFlowControl);
    gapMicros =
        WireTiming(quint32(qMax(1, settings.baudRate)), bitsPerChar(settings)).gapMicroseconds();
    return port->open(QIODevice::ReadWrite);
}

QString SerialFront::errorString() const
{
    return port->errorString();
}

void SerialFront::close()
{
    quiet->stop();
    buffer.clear();
    if (port->isOpen())
        port->close();
}

void SerialFront::readPending()
{
    buffer.append(port->readAll());
    lastByte.start();
    takeFrames();
    if (buffer.isEmpty())
        quiet->stop();
    else
        quiet->start(qMax(minQuietMs, int(qCeil(gapMicros / 1000.0))));
}

void SerialFront::takeFrames()
{
    while (!buffer.isEmpty()) {
        const int length = RtuFrame::requestLength(buffer);
        if (length <= 0 || buffer.size() < length) {
            // Wait for the rest, or for the quiet line to end a frame of
            // unknown length; never for ever.
            if (buffer.size() > maxBuffer) {
                ++rejected;
                buffer.clear();
            }
            return;
        }
        const QByteArray frame = buffer.left(length);
        buffer.remove(0, length);
        take(frame);
    }
}

void SerialFront::flushGarbage()
{
    // Whatever is left when the line falls quiet is one frame or nothing.
    if (!buffer.isEmpty())
        take(buffer);
    buffer.clear();
}

void SerialFront::take(const QByteArray &frame)
{
    quint8 unit = 0;
    QByteArray pdu;
    if (!RtuFrame::unwrap(frame, unit, pdu)) {
        // Framing is lost: drop what follows until the line is quiet again.
        ++rejected;
        buffer.clear();
        return;
    }
    const QPointer<SerialFront> guard(this);
    RequestCore::Responder responder;
    responder.send = [guard, unit](const QByteArray &reply) {
        if (guard)
            guard->send(RtuFrame::wrap(unit, reply));
    };
    responder.drop = [] {};
    core.handle(QStringLiteral("serial"), unit, pdu, responder);
}

int SerialFront::gapMicroseconds() const
{
    return gapMicros;
}

void SerialFront::send(const QByteArray &frame)
{
    // The reply may start only after the line was quiet for one gap.
    const qint64 waited = lastByte.isValid() ? lastByte.nsecsElapsed() / 1000 : gapMicros;
    const qint64 remaining = gapMicros - waited;
    if (remaining <= 0) {
        if (port->isOpen())
            port->write(frame);
        return;
    }
    const QPointer<SerialFront> guard(this);
    QTimer::singleShot(int(qCeil(remaining / 1000.0)), Qt::PreciseTimer, this, [guard, frame] {
        if (guard && guard->port->isOpen())
            guard->port->write(frame);
    });
}
