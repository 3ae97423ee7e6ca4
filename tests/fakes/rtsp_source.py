#!/usr/bin/python3
"""A live RTSP camera for capture tests.

Serves an H.264 (or, with --codec h265, H.265) test pattern with AAC sound on rtsp://127.0.0.1:<port>/main
(or --main-path) and a smaller picture on /sub (both shared between clients, like a camera).
Credentials in the client's address are accepted and not checked.

Prints "READY <port>" on standard output once it accepts connections, then
runs until it is killed or, with --watch-stdin, until its standard input
closes (so it never outlives the test that started it). With --watch-stdin it
also takes commands, one a line, each answered on standard output:
"stall" stops sending pictures (the connections stay open, as those of a
camera that froze), "resume" sends them again ("STALLED", "RESUMED").
With --play-delay each client's PLAY is answered that many seconds late, as a
camera that takes long to connect and send its first picture.
"""

import argparse
import os
import socket
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def picture_source(picture, fps):
    # One raw I420 picture of the main stream's size, shown for ever.
    path, width, height = picture
    return (
        f'filesrc location="{path}" ! rawvideoparse width={width} height={height} format=i420 framerate={fps}/1 '
        "! imagefreeze is-live=true ! videoscale ! videoconvert"
    )


def encoder(codec, fps, bitrate, keyframe_seconds):
    if codec == "h265":
        return (
            f"x265enc tune=zerolatency speed-preset=ultrafast key-int-max={fps * keyframe_seconds} bitrate={bitrate} "
            "! video/x-h265,profile=main ! rtph265pay name=pay0 pt=96 config-interval=1"
        )
    return (
        f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={fps * keyframe_seconds} bitrate={bitrate} "
        "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1"
    )


def pipeline(width, height, fps, audio, bitrate, pattern, keyframe_seconds, codec, picture=None):
    source = picture_source(picture, fps) if picture else f"videotestsrc is-live=true pattern={pattern}"
    video = (
        f"{source} ! video/x-raw,width={width},height={height},framerate={fps}/1 "
        f"! valve name=gate drop-mode=forward-sticky-events ! {encoder(codec, fps, bitrate, keyframe_seconds)}"
    )
    if not audio:
        return f"( {video} )"
    sound = (
        "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=44100,channels=1 ! audioconvert "
        "! voaacenc bitrate=64000 ! rtpmp4gpay name=pay1 pt=97"
    )
    return f"( {video} {sound} )"


def describe(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        request = f"DESCRIBE rtsp://127.0.0.1:{port}{path} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
        conn.sendall(request.encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = conn.recv(4096)
            if not chunk:
                break
            reply += chunk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=360)
    parser.add_argument("--fps", type=int, default=15)
    parser.add_argument("--no-audio", action="store_true")
    parser.add_argument("--bitrate", type=int, default=500, help="kbit/s of the main stream")
    parser.add_argument("--pattern", default="ball", help="videotestsrc pattern (snow: every frame differs)")
    parser.add_argument("--keyframe-seconds", type=int, default=1, help="seconds between key frames")
    parser.add_argument("--picture", default="", help="a raw I420 picture of the main size to show instead")
    parser.add_argument("--codec", default="h264", choices=["h264", "h265"])
    parser.add_argument("--main-path", default="/main", help="where the main stream is served")
    parser.add_argument("--play-delay", type=float, default=0, help="seconds before each PLAY is answered")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="take commands on standard input; end when it closes")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()

    picture = (args.picture, args.width, args.height) if args.picture else None
    streams = {
        args.main_path: pipeline(args.width, args.height, args.fps, not args.no_audio, args.bitrate,
                                 args.pattern, args.keyframe_seconds, args.codec, picture),
        "/sub": pipeline(
            max(args.width // 2, 16), max(args.height // 2, 16), args.fps, not args.no_audio,
            max(args.bitrate // 4, 50), args.pattern, args.keyframe_seconds, args.codec, picture),
    }
    # The picture gates of every stream made, closed while the camera stalls.
    gates = []
    stalled = threading.Event()

    def configured(factory, media):
        gate = media.get_element().get_by_name("gate")
        gate.set_property("drop", stalled.is_set())
        gates.append(gate)

    for path, launch in streams.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(True)
        factory.connect("media-configure", configured)
        mounts.add_factory(path, factory)

    if args.play_delay > 0:
        # Each client in a thread of its own, so that one late PLAY holds no other.
        server.get_thread_pool().set_max_threads(16)

        def late_play(client, context):
            time.sleep(args.play_delay)
            return GstRtsp.RTSPStatusCode.OK

        server.connect("client-connected", lambda srv, client: client.connect("pre-play-request", late_play))

    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("ERROR cannot listen", flush=True)
        return 1

    def set_stalled(stall):
        if stall:
            stalled.set()
        else:
            stalled.clear()
        for gate in gates:
            gate.set_property("drop", stall)
        print("STALLED" if stall else "RESUMED", flush=True)
        return False

    def watch_stdin():
        # Commands, one a line; our parent closing the pipe (or dying) ends the source.
        try:
            for line in os.fdopen(0, "r", buffering=1):
                command = line.strip()
                if command in ("stall", "resume"):
                    GLib.idle_add(set_stalled, command == "stall")
        except OSError:
            pass
        GLib.idle_add(loop.quit)

    def prepare_then_announce():
        # A shared stream that several clients ask for at the same moment
        # while it is still being prepared fails some of them; asking for it
        # once first prepares it, the way a camera's stream is always ready.
        port = server.get_bound_port()
        for path in streams:
            describe(port, path)
        print(f"READY {port}", flush=True)

    if args.watch_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=prepare_then_announce, daemon=True).start()
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
