#pragma once

#include "panel/model/EventC2000PP.h"
#include "tests/support/canal/LocalCanalClient.h"
#include "tests/support/canal/TcpCanalClient.h"
#include "tests/support/system/AppRunner.h"
#include "tools/panelsim/PanelSimulator.h"

#include <QByteArray>
#include <QSet>
#include <QString>

// The real server beside the panel simulator (Modbus TCP on loopback), with
// the configuration tool's clients: the test's main client over the local
// socket or logged in over TCP, and the other one ready to join.
class ServerRig {
public:
    static constexpr int bound = 20000;
    static constexpr int replyBound = 5000;
    static constexpr quint8 configCanal = 1;
    static constexpr quint8 monitoringCanal = 2;

    // An empty directory means a fresh one.
    explicit ServerRig(bool overTcp, const QString &directory = QString());

    // Writes the panel-link settings, the TCP port and the configuration
    // image, starts the server and connects the main client. A TCP port
    // another program took meanwhile is replaced by a new one.
    bool start();
    bool connectLocal(LocalCanalClient &client);
    // Logs in with the installation's default pass phrases.
    bool connectTcp(TcpCanalClient &client);
    bool connectTcp(TcpCanalClient &client, quint16 tcpPort, const QString &pwd1,
                    const QString &pwd2);
    QString localServerName() const;
    QString defaultPassPhrase(int n) const;

    // The client of the other kind, beside the main one.
    bool connectOther();

    // On the main client.
    void send(quint8 canal, const QByteArray &payload);
    // The first message on the canal that starts with the code; the others
    // stay for later.
    bool take(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs = replyBound);
    // Messages received and not taken yet, in order of arrival, unsealed.
    QList<LocalCanalClient::Frame> pending() const;
    // The same on the other client.
    bool takeOther(quint8 canal, qint8 code, QByteArray &payload, int timeoutMs = replyBound);
    // The event count the monitoring canal reports; -1 without an answer.
    qint32 storedEvents();

    QString basePath(const QString &name) const { return app.baseDir() + name; }
    QString storePath() const { return basePath("/Events/C2000PP.bin"); }
    // The whole records the event store holds, read from its file.
    QList<EventC2000PP> storedRecords() const;
    // SIGTERM, and the orderly stop that must follow.
    bool stop();
    // Stops the server and starts it again over the settings it left, and
    // connects the main client anew (on port, with passPhrase1/2).
    bool restart();

    bool overTcp;
    // The TCP port and the pass phrases the main client uses; empty pass
    // phrases mean the installation's defaults.
    quint16 port;
    QString passPhrase1;
    QString passPhrase2;
    // What "/Base/configPP.cnu" holds at start; the panel's own image when
    // left as it is.
    QByteArray configImage;
    // What "/Base/port.ini" holds at start; Modbus TCP to the simulator when
    // left empty.
    QString portSettings;
    PanelSimulator panel;
    AppRunner app;
    LocalCanalClient local;
    TcpCanalClient tcp;

private:
    bool writeSettings();
    bool reach(TcpCanalClient &client, quint16 tcpPort);
    bool logIn(TcpCanalClient &client, const QString &pwd1, const QString &pwd2);
};
