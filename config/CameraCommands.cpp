/*
 * Handles the camera sub-commands of the Telegram configuration command. Setting the record checks
 * each address with CameraUrl::refusal, reading a record replies with the stored settings, and a
 * snapshot request is passed to CameraSnapshots. A record given to SettingsSet::take passes
 * through three steps: admit checks it, apply hands the stored addresses and widths to the grabs,
 * and message builds the record reply. settingsLoaded makes the same hand-over as apply and also
 * drops every waiting snapshot request.
 */
#include "config/CameraCommands.h"

#include "config/CameraSnapshots.h"
#include "config/ConfigProtocol.h"
#include "config/SettingsSet.h"
#include "config/TelegramCommands.h"
#include "core/WireMessage.h"
#include "notify/camera/CameraUrl.h"
#include "notify/camera/RtspToImage.h"
#include "settings/CameraSettings.h"

#include <optional>
#include <utility>

namespace {

using Sub = TelegramCommands::TelegramCommand;
using WireMessage::complete;

// A wire message headed by the Telegram configuration command and the sub-command as a qint8,
// followed by the given fields in order.
template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return WireMessage::build(ConfigProtocol::ConfigCommand::Telegram, qint8(sub), fields...);
}

// The first camera whose address may not be used, with why; an empty
// address is a camera without one.
std::optional<std::pair<quint8, QString>> firstRefusal(const CameraSettings &cameras)
{
    // Stops at the first refused address, so a record with several bad addresses names only one
    // camera.
    for (auto it = cameras.urls.cbegin(); it != cameras.urls.cend(); ++it) {
        // An empty address is never checked and never refuses the record.
        if (it.value().isEmpty())
            continue;
        const QString refusal = CameraUrl::refusal(it.key(), it.value());
        if (!refusal.isEmpty())
            return std::make_pair(it.key(), refusal);
    }
    return std::nullopt;
}

} // namespace

CameraCommands::CameraCommands(ConfigProtocol &protocol, CameraSettings &settings,
                               RtspToImage &rtsp, CameraSnapshots &snapshots)
    : protocol(protocol), settings(settings), rtsp(rtsp), snapshots(snapshots)
{
}

bool CameraCommands::handle(const ConfigRequest &request)
{
    switch (Sub(request.sub)) {
    case Sub::SetCameras:
        return setCameras(request);
    case Sub::GetCameras:
        // GetCameras reads no fields, so the reply is written only when complete accepts the
        // stream as it stands.
        if (!complete(request.in))
            return false;
        WireMessage::append(request.out, camerasMessage());
        return true;
    case Sub::Snapshot:
        return snapshot(request);
    // An unknown sub-command reads nothing, writes no reply and still counts as well formed.
    default:
        return true;
    }
}

// A refused record changes nothing and is answered to the requester alone,
// as a snapshot error of the refused camera: the message the tool shows for
// a camera that cannot be reached.
bool CameraCommands::setCameras(const ConfigRequest &request)
{
    SettingsSet::Steps<CameraSettings> steps;
    // Returning Answered after appending the error means the refusal is the only reply this
    // request gets.
    steps.admit = [&request](const CameraSettings &received) {
        const auto refused = firstRefusal(received);
        if (!refused)
            return SettingsSet::Admission::Take;
        qCritical("[CameraCommands::setCameras] %s Камеры не изменены.",
                  qUtf8Printable(refused->second));
        WireMessage::append(request.out,
                            message(Sub::SnapshotError, qint8(refused->first), refused->second));
        return SettingsSet::Admission::Answered;
    };
    // Reads the members of settings rather than the received record, so the grabs get what is
    // stored.
    steps.apply = [this] { rtsp.setCameras(settings.urls, settings.widths); };
    steps.message = [this] { return camerasMessage(); };
    return SettingsSet::take(protocol, request, settings, steps);
}

// Camera 0 is no camera.
bool CameraCommands::snapshot(const ConfigRequest &request)
{
    // Starts at 0 so that a short stream, which leaves camera unread, still has a defined value.
    qint8 camera = 0;
    request.in >> camera;
    if (!complete(request.in))
        return false;
    // The result of requestForClient is not passed on: this method returns true whether or not a
    // grab was started.
    if (camera != 0)
        snapshots.requestForClient(request.canal, request.client, quint8(camera));
    return true;
}

void CameraCommands::settingsLoaded()
{
    // The grabs must match the freshly read record, and clearing the snapshots discards requests
    // made for the cameras that were there before.
    rtsp.setCameras(settings.urls, settings.widths);
    snapshots.clear();
}

QByteArray CameraCommands::camerasMessage() const
{
    // The Cameras header is followed directly by the serialized settings.
    return message(Sub::Cameras) + settings.toBytes();
}
