#pragma once

#include <QProcess>
#include <QString>
#include <QUrl>

// The RTSP source of the camera tests (tools/rtspserver/rtsp_server.py):
// GStreamer's RTSP server on a loopback port with the mounts "/mjpeg"
// (640x480), "/h264" (1280x720), "/audio" (no video) and "/auth" (basic
// authentication with user and password), or a listener that hangs, plays
// along and stays silent, or closes every connection; or, for Refuse, a port
// where nothing listens.
class RtspTestServer {
public:
    enum class Mode { Serve, Hang, Silent, Close, Refuse };

    static const QString user;
    // Holds "@", ":" and "/", which must reach the server as one password.
    static const QString password;

    RtspTestServer() = default;
    ~RtspTestServer();
    RtspTestServer(const RtspTestServer &) = delete;
    RtspTestServer &operator=(const RtspTestServer &) = delete;

    // Bounded by a generous start-up time.
    bool start(Mode mode = Mode::Serve);
    void stop();
    quint16 port() const { return listenPort; }
    // rtsp://127.0.0.1:port/path, with the credentials when given.
    QUrl url(const QString &path, const QString &userName = QString(),
             const QString &userPassword = QString()) const;
    // Connections (sessions, for Serve) the server has seen so far.
    int clients();

private:
    QProcess process;
    quint16 listenPort = 0;
    int clientCount = 0;
};
