#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <tuple>

// The RTSP cameras whose snapshots go to the bot's chats, and the zones that
// trigger them ("/Base/tlgBotRTSP.bin"; the URLs carry the cameras'
// passwords).
class CameraSettings {
public:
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

    QByteArray toBytes() const;
    // Takes the record only when `data` holds a whole, sound one.
    bool fromBytes(const QByteArray &data);
    // The stored record; the defaults when the file is missing, empty or
    // damaged (the last with a critical message).
    void load();
    bool save() const;

    bool operator==(const CameraSettings &other) const;

    // The fields in file order.
    template <typename Self> static auto fields(Self &self)
    {
        return std::tie(self.names, self.urls, self.widths, self.zoneCameras, self.alarmOnly);
    }
};
