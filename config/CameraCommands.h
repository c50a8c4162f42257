#pragma once

#include "config/ChannelCommand.h"

#include <QByteArray>
#include <QString>

class CameraSettings;
class CameraSnapshots;
class ConfigProtocol;
class RtspToImage;

// The camera sub-commands of configuration command 15: the cameras' record
// (names, addresses, widths, the zones that call for them), and a snapshot
// for the requesting client. A record whose addresses are not all RTSP URLs
// that parse is refused whole, so what is stored is what the grabs use; the
// refusal names the camera, never its address, which may hold a password.
// Worker thread only.
class CameraCommands : public ChannelCommand {
public:
    CameraCommands(ConfigProtocol &protocol, CameraSettings &settings, RtspToImage &rtsp,
                   CameraSnapshots &snapshots);

    bool handle(const ConfigRequest &request) override;

    // What a settings load does with the record just read: the addresses and
    // widths go to the grabs, and no request is left waiting.
    void settingsLoaded();

private:
    bool setCameras(const ConfigRequest &request);
    bool snapshot(const ConfigRequest &request);
    QByteArray camerasMessage() const;

    ConfigProtocol &protocol;
    CameraSettings &settings;
    RtspToImage &rtsp;
    CameraSnapshots &snapshots;
};
