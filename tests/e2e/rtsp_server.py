#!/usr/bin/python3
"""Small RTSP server for the end-to-end test: serves one H.264 clip over
TCP-interleaved transport only.

usage: rtsp_server.py PORT MOUNT CLIP
Prints "READY rtsp://127.0.0.1:PORT/MOUNT" on standard output once serving.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def pipeline_for(clip):
    if clip.endswith(".mkv"):
        demux = "matroskademux"
    else:
        demux = "qtdemux"
    return ("( filesrc location=\"%s\" ! %s ! h264parse ! "
            "rtph264pay name=pay0 pt=96 config-interval=1 )" % (clip, demux))


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: rtsp_server.py PORT MOUNT CLIP\n")
        return 2
    port, mount, clip = sys.argv[1], sys.argv[2], sys.argv[3]
    if not mount.startswith("/"):
        mount = "/" + mount

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(pipeline_for(clip))
    factory.set_shared(False)
    # The proxy only relays interleaved frames: refuse UDP outright.
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory(mount, factory)

    if server.attach(None) == 0:
        sys.stderr.write("rtsp_server: cannot listen on 127.0.0.1:%s\n" % port)
        return 1

    loop = GLib.MainLoop()

    def stop(*_):
        loop.quit()
        return GLib.SOURCE_REMOVE

    for signum in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, stop)
    print("READY rtsp://127.0.0.1:%s%s" % (port, mount), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
