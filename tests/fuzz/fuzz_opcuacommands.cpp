// Configuration command 22 (the OPC UA front) through the configuration
// canal, with the front and its glue behind it, in an application directory
// of its own for each input and in a network namespace of its own for the
// process; and log records of the server, as its stack may word them. An
// input is a run of requests of a local or a TCP client and of log records.
//
// Whatever comes: a message goes only to a client of the canal; the record
// file, once written, holds exactly the record in force; the record is
// replaced only by a Set that read whole, never with port 0; a warning or an
// error of the server reaches every client once, any other line only the
// clients that asked for the log, and no line carries a zero byte.
//
// Input: entries of a flag byte (bit 0: the TCP client, else the local one;
// bit 1: a log record of the server, else a request), a big-endian 16-bit
// length and that many bytes: those after the command's code for a request,
// a level byte and the message for a log record.
#include "config/OpcUaCommands.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "fronts/opcua/OPCUA.h"
#include "fronts/opcua/OpcUaGlue.h"
#include "panel/model/StateC2000PP.h"
#include "settings/OpcUaSettings.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/fuzz/FuzzDir.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/OwnNetwork.h"

#include <QFile>
#include <QSet>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using Sub = OpcUaCommands::OpcUaCommand;
using Sent = ConfigCanalRig::Sent;

// The line of the broken rule goes with the crash report.
void check(bool condition, int line = __builtin_LINE())
{
    if (condition)
        return;
    std::fprintf(stderr, "%s:%d: rule broken\n", __FILE__, line);
    abort();
}

QByteArray fileBytes()
{
    QFile file(baseDir() + QLatin1String(Paths::opcua));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The text of a message (22, sub, text).
QString textOf(const QByteArray &message)
{
    QDataStream in(message);
    in.setVersion(QDataStream::Qt_5_13);
    qint8 code = 0;
    qint8 sub = 0;
    QString text;
    in >> code >> sub >> text;
    return text;
}

// The canal with the front behind it, wired as the server wires them, and
// the clients that asked for the log as they should stand.
class Run {
public:
    Run()
        : front(serverClock), glue(front, settings, rig.panel, state),
          commands(rig.protocol, glue, settings)
    {
        rig.protocol.addChannelCommand(ConfigProtocol::ConfigCommand::OpcUa, commands);
    }

    void request(bool local, const QByteArray &payload)
    {
        const QByteArray before = settings.toBytes();
        rig.sent.clear();
        rig.send(local, payload);
        for (const Sent &sent : qAsConst(rig.sent))
            check(sent.local ? sent.client == ConfigCanalRig::localA ||
                                   sent.client == ConfigCanalRig::localB
                             : sent.client == ConfigCanalRig::tcpA);
        const quint8 sub = payload.size() > 1 ? quint8(payload.at(1)) : 0;
        if (sub == quint8(Sub::Monitor) && payload.size() == 3)
            subscribe(local, payload.at(2) != 0);
        const QByteArray now = settings.toBytes();
        check(!QFile::exists(baseDir() + QLatin1String(Paths::opcua)) || fileBytes() == now);
        if (now == before)
            return;
        OpcUaSettings received;
        check(sub == quint8(Sub::Set) && received.fromRequest(payload.mid(2)));
        check(settings.port != 0);
    }

    void log(const QByteArray &record)
    {
        const QUaLogLevel level = static_cast<QUaLogLevel>(qint8(record.at(0)));
        const bool alert = level == QUaLogLevel::Warning || level == QUaLogLevel::Error;
        rig.sent.clear();
        emit front.logMessage(level, record.mid(1));
        check(alert ? rig.of(quint8(ConfigProtocol::ConfigCommand::OpcUa), quint8(Sub::Log)) ==
                          ConfigCanalRig::toAll(rig.sent.value(0).data)
                    : rig.sent.size() == subscribers.size());
        for (const Sent &sent : qAsConst(rig.sent)) {
            check(alert || subscribers.contains({sent.local, sent.client}));
            check(!textOf(sent.data).contains(QChar(0)));
        }
    }

private:
    void subscribe(bool local, bool on)
    {
        const QPair<bool, qintptr> client{local,
                                          local ? ConfigCanalRig::localA : ConfigCanalRig::tcpA};
        if (on)
            subscribers.insert(client);
        else
            subscribers.remove(client);
    }

    ConfigCanalRig rig;
    StateC2000PP state{rig.clock};
    // The server's turns come from its own thread's event loop.
    SystemClock serverClock;
    OPCUA front;
    OpcUaSettings settings;
    OpcUaGlue glue;
    OpcUaCommands commands;
    QSet<QPair<bool, qintptr>> subscribers;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enterOwnNetwork("fuzz_opcuacommands");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    qRegisterMetaType<qintptr>("qintptr");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput::setUp();
    {
        // Before the members, which name their files by it.
        FuzzDir dir;
        AppGlobals::setBaseDir(dir.path());
        Run run;
        FuzzInput in(data, size);
        while (!in.atEnd()) {
            const quint8 flags = in.byte();
            const int length = in.word();
            QByteArray bytes;
            for (int i = 0; i < length && !in.atEnd(); ++i)
                bytes.append(char(in.byte()));
            if (flags & 2)
                run.log(bytes.isEmpty() ? QByteArray(1, '\0') : bytes);
            else
                run.request(!(flags & 1),
                            QByteArray(1, char(ConfigProtocol::ConfigCommand::OpcUa)) + bytes);
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
