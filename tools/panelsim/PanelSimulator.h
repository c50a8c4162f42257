#pragma once

#include "tools/panelsim/FaultPlan.h"
#include "tools/panelsim/PanelModel.h"
#include "tools/panelsim/RequestLog.h"
#include "tools/panelsim/SerialFront.h"
#include "tools/panelsim/WireTiming.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

class RequestCore;
class TcpFront;
class UdpFront;

// A simulated panel interface: a Modbus slave with the panel's register map,
// reachable over Modbus TCP, RTU on a serial line and RTU in UDP datagrams
// (as behind a serial-to-UDP converter), all at once if wished, every
// transport feeding the same request core, model, fault plan and log.
//
// Typical use in a test:
//
//     PanelSimulator panel;
//     QVERIFY(panel.listenTcp());                // 127.0.0.1, a free port
//     panel.model().setZoneState(5, 24);
//     panel.model().pushEvent(PanelEvent{...});
//     panel.faults().add({FaultPlan::Kind::Exception, 6, 0, 6, 40005, 2});
//     ... point the client at panel.tcpPort(), unit panel.unit() ...
//     QVERIFY(!panel.log().overlapSeen());
//
// Everything lives in the thread of the object and is driven by its event
// loop; nothing blocks, and nothing here may be called from another thread
// (reach it with queued calls). To give the panel a thread of its own, move
// the object there before anything is opened. Listening on port 0 picks a
// free port, which tcpPort()/udpPort() report.
class PanelSimulator : public QObject {
    Q_OBJECT
public:
    explicit PanelSimulator(QObject *parent = nullptr);
    ~PanelSimulator() override;

    PanelModel &model() { return panel; }
    FaultPlan &faults() { return plan; }
    RequestLog &log() { return requests; }

    // Modbus unit address of the panel (1 by default).
    void setUnit(quint8 unit);
    quint8 unit() const;
    // Added to every reply, on top of the wire time.
    void setReplyDelay(int ms);
    void setWireTiming(const WireTiming &timing);

    bool listenTcp(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 tcpPort() const;
    // Closes every TCP client connection now (the server keeps listening).
    void dropTcpConnections();
    bool listenUdp(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 udpPort() const;
    void setUdpReplyByte4(quint8 value);
    bool openSerial(const QString &device,
                    const SerialFront::Settings &settings = SerialFront::Settings());
    // Datagrams and serial frames dropped for bad framing or CRC.
    int rejectedFrames() const;
    // Stops every transport.
    void close();
    // Why the last listen or open failed.
    QString errorString() const { return lastError; }

private:
    PanelModel panel;
    FaultPlan plan;
    RequestLog requests;
    RequestCore *core;
    TcpFront *tcp;
    UdpFront *udp;
    SerialFront *serial;
    QString lastError;
};
