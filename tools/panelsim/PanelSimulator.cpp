/*
 * Owns the panel model, the fault plan and the request log, and builds the request core on them
 * and the TCP, UDP and serial fronts on the core. Setters forward to the core. Listen and open
 * calls forward to a front, and on failure they copy that front's error text into lastError.
 */
#include "tools/panelsim/PanelSimulator.h"

#include "tools/panelsim/RequestCore.h"
#include "tools/panelsim/TcpFront.h"
#include "tools/panelsim/UdpFront.h"

// Members are built in declaration order, so panel, plan and requests exist before the core takes
// references to them, and the core exists before each front is given *core.
PanelSimulator::PanelSimulator(QObject *parent)
    : QObject(parent), panel(this), requests(this),
      core(new RequestCore(panel, plan, requests, this)), tcp(new TcpFront(*core, this)),
      udp(new UdpFront(*core, this)), serial(new SerialFront(*core, this))
{
}

PanelSimulator::~PanelSimulator()
{
    // All three transports stop before any front is deleted.
    close();
    // The fronts and the core refer to the model, the plan and the log, which
    // go before the children would: take them down first.
    delete serial;
    // The fronts hold a reference to the core, so the core is deleted last.
    delete udp;
    delete tcp;
    delete core;
}

void PanelSimulator::setUnit(quint8 unit)
{
    core->setUnit(unit);
}

quint8 PanelSimulator::unit() const
{
    return core->unit();
}

void PanelSimulator::setReplyDelay(int ms)
{
    core->setReplyDelay(ms);
}

void PanelSimulator::setWireTiming(const WireTiming &timing)
{
    core->setWireTiming(timing);
}

bool PanelSimulator::listenTcp(const QHostAddress &address, quint16 port)
{
    if (tcp->listen(address, port))
        return true;
    // lastError keeps only the latest failure; a successful call leaves an older message in place.
    lastError = tcp->errorString();
    return false;
}

quint16 PanelSimulator::tcpPort() const
{
    return tcp->port();
}

void PanelSimulator::dropTcpConnections()
{
    tcp->dropConnections();
}

bool PanelSimulator::listenUdp(const QHostAddress &address, quint16 port)
{
    if (udp->listen(address, port))
        return true;
    lastError = udp->errorString();
    return false;
}

quint16 PanelSimulator::udpPort() const
{
    return udp->port();
}

void PanelSimulator::setUdpReplyByte4(quint8 value)
{
    udp->setReplyByte4(value);
}

bool PanelSimulator::openSerial(const QString &device, const SerialFront::Settings &settings)
{
    if (serial->open(device, settings))
        return true;
    lastError = serial->errorString();
    return false;
}

int PanelSimulator::rejectedFrames() const
{
    // TCP contributes nothing here; only UDP datagrams and serial frames are counted.
    return udp->rejectedDatagrams() + serial->rejectedFrames();
}

void PanelSimulator::close()
{
    tcp->close();
    udp->close();
    serial->close();
}
