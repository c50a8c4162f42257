#pragma once

#include <QString>
#include <QUrl>

// What may be a camera's address: an RTSP URL (rtsp or rtsps) that parses.
// Anything else would let the media library read local files or other
// protocols on behalf of a chat.
class CameraUrl {
public:
    // Empty when the address may be used; otherwise why not, in words that
    // name the camera and never the address, which may hold a password.
    static QString refusal(quint8 camera, const QUrl &url);
    // The form the media library takes: fully percent-encoded, so that a
    // password holding "@", ":" or "/" stays one password.
    static QByteArray encoded(const QUrl &url);
};
