// Configuration command 12 through the configuration canal, with the modem
// driver behind it, in an application directory of its own for each input
// and in a mount namespace of its own for the process with no devices in
// it, so that a port named by the input is never opened. An input is a run
// of requests of a local or a TCP client.
//
// Whatever comes: a message goes only to a client of the canal; the modem's
// status and a refused port's error go only to the client that asked or to
// one that subscribed; the file, once written, holds exactly the record in
// force, which only a Set read whole replaces; and no port is ever taken,
// since nothing here names a serial device.
//
// Input: requests of a flag byte (bit 0: the TCP client, else the first
// local one), a big-endian 16-bit length and that many bytes after the
// command's code.
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "tests/config/GsmCommandsRig.h"
#include "tests/fuzz/ChannelRequests.h"
#include "tests/fuzz/HiddenDevices.h"

#include <QFile>
#include <QSet>

#include <cstdlib>
#include <utility>

namespace {

using Sub = GsmCommands::GsmCommand;

QByteArray storedRecord()
{
    QFile file(baseDir() + QLatin1String(Paths::gsm));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The canal with command 12 behind it, wired as the server wires it.
class Run {
public:
    Run() : rig(gsm) {}

    void request(bool local, const QByteArray &payload)
    {
        const GsmSettings before = rig.settings;
        const std::pair<bool, qintptr> requester{local, local ? ConfigCanalRig::localA
                                                              : ConfigCanalRig::tcpA};
        rig.sent.clear();
        rig.send(local, payload);
        for (const ConfigCanalRig::Sent &sent : qAsConst(rig.sent))
            checkRecipient(sent, requester);
        const quint8 sub = payload.size() > 1 ? quint8(payload.at(1)) : 0;
        if (sub == quint8(Sub::Subscribe) && payload.size() == 3) {
            if (payload.at(2) != 0)
                subscribers.insert(requester);
            else
                subscribers.remove(requester);
        }
        // Compared field by field: a null and an empty port are one.
        GsmSettings stored;
        if (QFile::exists(baseDir() + QLatin1String(Paths::gsm)) &&
            !(stored.fromBytes(storedRecord()) && stored == rig.settings))
            abort();
        GsmSettings sentRecord;
        if (!(rig.settings == before) &&
            (sub != quint8(Sub::Set) || !sentRecord.fromRequest(payload.mid(2))))
            abort();
        if (!rig.settings.port.isEmpty())
            abort();
    }

private:
    void checkRecipient(const ConfigCanalRig::Sent &sent,
                        const std::pair<bool, qintptr> &requester) const
    {
        const bool known = sent.local ? sent.client == ConfigCanalRig::localA ||
                                            sent.client == ConfigCanalRig::localB
                                      : sent.client == ConfigCanalRig::tcpA;
        if (!known)
            abort();
        const quint8 sub = sent.data.size() > 1 ? quint8(sent.data.at(1)) : 0;
        const bool status = sub >= quint8(Sub::Level) && sub <= quint8(Sub::LastError);
        const std::pair<bool, qintptr> recipient{sent.local, sent.client};
        if (status && recipient != requester && !subscribers.contains(recipient))
            abort();
    }

    SystemClock clock;
    GsmSMS gsm{clock};
    GsmCommandsRig rig;
    QSet<std::pair<bool, qintptr>> subscribers;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hideDevices("fuzz_gsmcommands");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    qRegisterMetaType<qintptr>("qintptr");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    runChannelRequests<Run>(data, size, quint8(ConfigProtocol::ConfigCommand::Gsm));
    return 0;
}
