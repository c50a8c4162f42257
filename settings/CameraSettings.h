#pragma once

#include "core/Paths.h"
#include "settings/SettingsRecord.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <tuple>

// The RTSP cameras whose snapshots go to the bot's chats, and the zones that
// trigger them ("/Base/tlgBotRTSP.bin"; the URLs carry the cameras'
// passwords).
class CameraSettings : public SettingsRecord<CameraSettings> {
public:
    static constexpr const char *path = Paths::tlgBotRTSP;

    // Camera number → name.
    QMap<quint8, QString> names;
    // Camera number → RTSP URL.
    QMap<quint8, QUrl> urls;
    // Camera number → width of the snapshot in pixels.
    QMap<quint8, quint16> widths;
    // Zone → the cameras to snap on its events, several per zone.
    QMultiMap<quint16, quint8> zoneCameras;
    // Camera number → snap only on alarm-code events.
    QMap<quint8, bool> alarmOnly;

    // The stored record, less the addresses that do not parse (which Qt
    // would write back as empty ones): such a camera has no address. Hides
    // the record's own load, which every caller reaches through this class.
    void load();

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.names, self.urls, self.widths, self.zoneCameras, self.alarmOnly);
    }
};
