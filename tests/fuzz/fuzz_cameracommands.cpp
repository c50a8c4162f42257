// The camera sub-commands of configuration command 15 through the
// configuration canal, with the snapshot component and the Bot API client
// behind them, in an application directory of its own for each input and in
// a network namespace of its own for the process, so that a camera named by
// the input is never reached. An input is a run of requests of a local or a
// TCP client.
//
// Whatever comes: a message goes only to a client of the canal; the file,
// once written, holds exactly the record in force; the record is only ever
// replaced whole, by a record that reads whole; and no address in force is
// one the snapshot component would refuse.
//
// Input: requests as runChannelRequests reads them.
#include "config/CameraCommands.h"
#include "config/CameraSnapshots.h"
#include "config/TelegramCommands.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "core/SystemClock.h"
#include "notify/camera/CameraUrl.h"
#include "notify/camera/ChatSnapshots.h"
#include "notify/camera/RtspToImage.h"
#include "notify/telegram/TelegramBot.h"
#include "settings/CameraSettings.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/fuzz/ChannelRequests.h"
#include "tests/fuzz/OwnNetwork.h"

#include <QFile>

#include <cstdint>
#include <cstdlib>

namespace {

using Sub = TelegramCommands::TelegramCommand;

QByteArray fileBytes()
{
    QFile file(baseDir() + QLatin1String(Paths::tlgBotRTSP));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The commands wired as the server wires them.
class Run {
public:
    Run()
        : rtsp(clock), bot(clock), chatSnapshots(rtsp, bot, cameras),
          snapshots(rig.protocol, rtsp, chatSnapshots),
          commands(rig.protocol, cameras, rtsp, snapshots)
    {
        rig.protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Telegram, commands);
        QObject::connect(&rtsp, &RtspToImage::signalImage, &chatSnapshots,
                         &ChatSnapshots::relayImage);
        QObject::connect(&rtsp, &RtspToImage::signalError, &chatSnapshots,
                         &ChatSnapshots::relayError);
    }

    void request(bool local, const QByteArray &payload)
    {
        const QByteArray before = cameras.toBytes();
        rig.sent.clear();
        rig.send(local, payload);
        if (!rig.sentOnlyToClients())
            abort();
        checkRecord(before, payload);
    }

private:
    void checkRecord(const QByteArray &before, const QByteArray &payload) const
    {
        const QByteArray now = cameras.toBytes();
        if (QFile::exists(baseDir() + QLatin1String(Paths::tlgBotRTSP)) && fileBytes() != now)
            abort();
        for (auto it = cameras.urls.cbegin(); it != cameras.urls.cend(); ++it) {
            if (!it.value().isEmpty() && !CameraUrl::refusal(it.key(), it.value()).isEmpty())
                abort();
        }
        if (now == before)
            return;
        CameraSettings sent;
        if (payload.size() < 2 || quint8(payload.at(1)) != quint8(Sub::SetCameras) ||
            !sent.fromRequest(payload.mid(2)) || sent.toBytes() != now)
            abort();
    }

    SystemClock clock;
    ConfigCanalRig rig;
    CameraSettings cameras;
    RtspToImage rtsp;
    TelegramBot bot;
    ChatSnapshots chatSnapshots;
    CameraSnapshots snapshots;
    CameraCommands commands;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    enterOwnNetwork("fuzz_cameracommands");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    qRegisterMetaType<qintptr>("qintptr");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    runChannelRequests<Run>(data, size, quint8(ConfigProtocol::ConfigCommand::Telegram));
    return 0;
}
