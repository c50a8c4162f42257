#!/usr/bin/python3
"""An RTSP source for the camera tests, on a loopback port of its own.

  --mode serve   GStreamer's RTSP server with these mounts, each client with a
                 pipeline of its own (so every session starts at a key frame):
                   /mjpeg   640x480 colour bars, JPEG
                   /h264    1280x720, H.264 from x264enc
                   /audio   audio only (mu-law)
                   /auth    as /mjpeg, behind basic authentication with
                            --user and --password
  --mode hang    accepts connections and never answers
  --mode silent  answers OPTIONS, DESCRIBE (one JPEG video track), SETUP and
                 PLAY, then sends no media
  --mode close   accepts connections and closes them at once

"PORT n" is printed on stdout once the port listens (n chosen by the system),
then "CLIENT" for every connection or session. SIGTERM ends it.
"""

import argparse
import signal
import socket
import sys
import threading

MJPEG = ("( videotestsrc pattern=smpte75 is-live=true "
         "! video/x-raw,format=I420,width=640,height=480,framerate=10/1 "
         "! jpegenc ! rtpjpegpay name=pay0 pt=26 )")
H264 = ("( videotestsrc is-live=true "
        "! video/x-raw,width=1280,height=720,framerate=25/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
        "! rtph264pay name=pay0 pt=96 config-interval=1 )")
AUDIO = ("( audiotestsrc is-live=true ! audioconvert ! audioresample "
         "! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay0 )")
SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=silent\r\nc=IN IP4 127.0.0.1\r\n"
       "t=0 0\r\nm=video 0 RTP/AVP 26\r\na=control:track1\r\n")


def announce(line):
    print(line, flush=True)


def serve(arguments):
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtspServer

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")

    # Every mount but /auth is open to anonymous clients.
    auth = GstRtspServer.RTSPAuth()
    anonymous = GstRtspServer.RTSPToken()
    anonymous.set_string("media.factory.role", "anonymous")
    auth.set_default_token(anonymous)
    user = GstRtspServer.RTSPToken()
    user.set_string("media.factory.role", "user")
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(arguments.user, arguments.password), user)
    server.set_auth(auth)

    mounts = server.get_mount_points()

    def add(path, launch, anonymous_plays=True):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(False)
        # An anonymous client may see the mount (so that it is challenged
        # for its credentials) but not play it where a login is wanted.
        for role, plays in (("anonymous", anonymous_plays), ("user", True)):
            factory.add_role_from_structure(Gst.Structure.from_string(
                "%s, media.factory.access=(boolean)true, media.factory.construct=(boolean)%s"
                % (role, "true" if plays else "false"))[0])
        mounts.add_factory(path, factory)

    add("/mjpeg", MJPEG)
    add("/h264", H264)
    add("/audio", AUDIO)
    add("/auth", MJPEG, anonymous_plays=False)
    server.connect("client-connected", lambda *_: announce("CLIENT"))
    if server.attach(None) == 0:
        sys.exit("rtsp_server: cannot listen")
    announce("PORT %d" % server.get_bound_port())
    GLib.MainLoop().run()


def read_request(connection, buffered):
    while b"\r\n\r\n" not in buffered:
        chunk = connection.recv(4096)
        if not chunk:
            return None, b""
        buffered += chunk
    head, _, rest = buffered.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), rest


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return ""


def answer_silently(connection):
    """Plays along up to PLAY; the media never comes."""
    buffered = b""
    while True:
        lines, buffered = read_request(connection, buffered)
        if lines is None:
            return
        method = lines[0].split(" ")[0]
        reply = ["RTSP/1.0 200 OK", "CSeq: " + header(lines, "cseq")]
        body = ""
        if method == "OPTIONS":
            reply.append("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN")
        elif method == "DESCRIBE":
            body = SDP
            base = lines[0].split(" ")[1] + "/"
            reply += ["Content-Type: application/sdp", "Content-Base: " + base]
        elif method == "SETUP":
            transport = header(lines, "transport")
            if "client_port" in transport:
                transport += ";server_port=9;ssrc=12345678"
            reply += ["Transport: " + transport, "Session: 12345678"]
        elif method in ("PLAY", "TEARDOWN"):
            reply.append("Session: 12345678")
        reply.append("Content-Length: %d" % len(body))
        connection.sendall(("\r\n".join(reply) + "\r\n\r\n" + body).encode("latin-1"))


def hold(connection, mode):
    with connection:
        try:
            if mode == "silent":
                answer_silently(connection)
            elif mode == "hang":
                while connection.recv(4096):
                    pass
        except OSError:
            pass


def listen(mode):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    announce("PORT %d" % listener.getsockname()[1])
    while True:
        connection, _ = listener.accept()
        announce("CLIENT")
        if mode == "close":
            connection.close()
            continue
        threading.Thread(target=hold, args=(connection, mode), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("serve", "hang", "silent", "close"), default="serve")
    parser.add_argument("--user", default="camera")
    parser.add_argument("--password", default="secret")
    arguments = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if arguments.mode == "serve":
        serve(arguments)
    else:
        listen(arguments.mode)


if __name__ == "__main__":
    main()
