#!/usr/bin/python3
"""End-to-end test: a whole RTSP session through the proxy against a real
RTSP server (GStreamer), with the player's side spoken as a ZUL client over
one "control" and one "data" WebSocket connection.

usage: zul_rtsp_e2e.py --bin BIN_DIR [--wine] [--direct] [--keep]

BIN_DIR holds proxy_console and libzul_rtsp.so (or set ZUL_BIN_DIR).
--wine runs the Windows build instead: proxy_console.exe and zul_rtsp.dll
under wine (scripts/wine.sh), told its paths in Windows form.
--direct runs the same RTSP conversation straight against the RTSP server,
without the proxy: it checks the test itself and the server set-up.
--keep keeps the temporary folder (clip, config, logs).

Exit code 0 when every check passes; 1 with a "FAIL: " line otherwise.
"""
import argparse
import asyncio
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zulbb import WINE_CHANNELS, TestFailure, check, die_with_parent, free_port, log, windows_path  # noqa: E402
WINE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "wine.sh")
PYTHON = "/usr/bin/python3"


class Program:
    """How proxy_console is started and stopped: natively, or under wine,
    where it takes Windows paths and stops on a console Ctrl-C (SIGINT)."""

    def __init__(self, wine):
        self.wine = wine
        self.name = "proxy_console.exe" if wine else "proxy_console"
        self.plugin = "zul_rtsp.dll" if wine else "libzul_rtsp.so"
        self.stop_signal = signal.SIGINT if wine else signal.SIGTERM

    def argv(self, bin_dir, *args):
        program = os.path.join(bin_dir, self.name)
        return ([WINE, program] if self.wine else [program]) + list(args)

    def path(self, path):
        return windows_path(path) if self.wine else path


PROGRAM = Program(wine=False)
MOUNT = "/test"

STEP_TIMEOUT = 10.0     # one request/answer, one connect, one close
COLLECT_SECONDS = 2.0   # streaming time after PLAY
SCENARIO_TIMEOUT = 40.0
MIN_RTP_FRAMES = 20


# ---------------------------------------------------------------- processes

class Processes:
    def __init__(self):
        self.items = []  # (name, Popen)

    def start(self, name, argv, **kwargs):
        proc = subprocess.Popen(argv, preexec_fn=die_with_parent, **kwargs)
        self.items.append((name, proc))
        return proc

    def stop(self, proc, grace=10.0, stop_signal=signal.SIGTERM):
        """stop_signal, then SIGKILL after grace seconds. Returns (returncode, killed)."""
        if proc.poll() is not None:
            return proc.returncode, False
        proc.send_signal(stop_signal)
        try:
            return proc.wait(timeout=grace), False
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait(), True

    def stop_all(self):
        for _, proc in reversed(self.items):
            try:
                self.stop(proc, grace=5.0)
            except Exception:  # keep going: every process must go
                pass


def tail(path, lines=80):
    try:
        with open(path, "r", errors="replace") as f:
            content = f.read().splitlines()
    except OSError:
        return "(no log)"
    return "\n".join(content[-lines:])


def make_clip(folder):
    clip = os.path.join(folder, "clip.mp4")
    argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "5",
            "-c:v", "libx264", "-pix_fmt", "yuv420p", clip]
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        raise TestFailure("ffmpeg not found (Debian package ffmpeg)")
    check(result.returncode == 0 and os.path.getsize(clip) > 0,
          "ffmpeg could not make the test clip: " + result.stderr.strip())
    return clip


def start_rtsp_server(procs, folder, clip):
    """Starts the RTSP server; returns (port, log path). Retries on a port race."""
    log_path = os.path.join(folder, "rtsp_server.log")
    for _ in range(3):
        port = free_port()
        with open(log_path, "ab") as errlog:
            proc = procs.start("rtsp_server",
                               [PYTHON, os.path.join(HERE, "rtsp_server.py"),
                                str(port), MOUNT, clip],
                               stdout=subprocess.PIPE, stderr=errlog)
        deadline = time.monotonic() + 15.0
        line = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                line = proc.stdout.readline()
                break
            if proc.poll() is not None:
                break
        if line.startswith(b"READY "):
            return port, log_path
        procs.stop(proc, grace=2.0)
        if b"cannot listen" not in open(log_path, "rb").read():
            break
    raise TestFailure("the RTSP server did not start; its log:\n" + tail(log_path))


def start_proxy(procs, folder, bin_dir):
    port = free_port()
    config = os.path.join(folder, "proxy.ini")
    with open(config, "w") as f:
        f.write("[General]\n"
                "port=%d\n"
                "plugin_path=%s\n"
                "\n"
                "[ACL]\n"
                "allow=127.0.0.1\n"
                "default=deny\n" % (port, PROGRAM.path(bin_dir)))
    log_path = os.path.join(folder, "proxy_console.log")
    # Under wine the debugger output shows on the debug channels.
    env = dict(os.environ, WINEDEBUG=WINE_CHANNELS) if PROGRAM.wine else None
    with open(log_path, "wb") as out:
        proc = procs.start("proxy_console",
                           PROGRAM.argv(bin_dir, str(port), PROGRAM.path(config)),
                           stdout=out, stderr=subprocess.STDOUT, cwd=folder, env=env)
    return proc, port, log_path


# ---------------------------------------------------------------- RTSP text

def split_header_block(data):
    """bytes -> (header block including the blank line, rest)."""
    end = data.find(b"\r\n\r\n")
    check(end >= 0, "no blank line ending the header block in %r" % data[:200])
    return data[:end + 4], data[end + 4:]


def parse_rtsp_headers(block):
    """Header block -> (status line, {lower-case name: value}); first one wins."""
    lines = block.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if not line:
            break
        name, sep, value = line.partition(":")
        if sep:
            headers.setdefault(name.strip().lower(), value.strip())
    return lines[0], headers


def first_media(sdp, base):
    """-> (control URL, payload type) of the first m= section of an SDP."""
    in_media = False
    pt = None
    for line in sdp.splitlines():
        if line.startswith("m="):
            if in_media:
                break
            in_media = True
            fields = line[2:].split()
            check(len(fields) >= 4, "malformed media line %r" % line)
            pt = int(fields[3])
        elif in_media and line.startswith("a=control:"):
            control = line[len("a=control:"):].strip()
            if control.startswith("rtsp://"):
                return control, pt
            if control == "*":
                return base, pt
            return base + ("" if base.endswith("/") else "/") + control, pt
    raise TestFailure("no media section with a control attribute in the SDP:\n" + sdp)


# ---------------------------------------------------------------- paths

class ProxyPath:
    """RTSP through the proxy: WRAP on "control", frames on "data"."""

    def __init__(self, proxy_port, proxy_proc, rtsp_port):
        self.proxy_port = proxy_port
        self.proxy_proc = proxy_proc
        self.rtsp_port = rtsp_port
        self.seq = 0
        self.frames = []
        self.data_texts = []
        self.control = None
        self.data = None
        self.reader = None

    def next_seq(self):
        self.seq += 1
        return self.seq

    async def connect(self, subprotocol):
        import websockets
        uri = "ws://127.0.0.1:%d/" % self.proxy_port
        origin = "http://127.0.0.1:%d" % self.proxy_port
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            check(self.proxy_proc.poll() is None,
                  "proxy_console exited early with code %s" % self.proxy_proc.returncode)
            try:
                ws = await websockets.connect(
                    uri, subprotocols=[subprotocol], origin=origin,
                    max_size=None, open_timeout=STEP_TIMEOUT, close_timeout=STEP_TIMEOUT,
                    ping_interval=None)
                break
            except OSError:
                # The proxy may not listen yet.
                if time.monotonic() > deadline:
                    raise TestFailure("cannot connect to the proxy on port %d" % self.proxy_port)
                await asyncio.sleep(0.1)
        check(ws.subprotocol == subprotocol,
              "the proxy selected subprotocol %r instead of %r" % (ws.subprotocol, subprotocol))
        return ws

    async def receive_text(self, ws, what):
        import websockets
        try:
            msg = await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)
        except asyncio.TimeoutError:
            raise TestFailure("no answer to %s within %.0f s" % (what, STEP_TIMEOUT))
        except websockets.ConnectionClosed as e:
            raise TestFailure("connection closed while waiting for the answer to %s: code %s reason %r"
                              % (what, e.code, e.reason))
        check(isinstance(msg, str), "answer to %s is a binary message, not text: %r" % (what, msg[:100]))
        log("<<< %s answer: %r" % (what, msg[:160] + ("..." if len(msg) > 160 else "")))
        return msg

    @staticmethod
    def parse_zul(text, what, seq):
        """Checks a ZUL 200 answer echoing seq; returns (headers, body as bytes)."""
        head, sep, body = text.partition("\r\n\r\n")
        check(sep, "%s answer has no blank line: %r" % (what, text[:200]))
        lines = head.split("\r\n")
        check(lines[0] == "ZUL/1.1 200 OK",
              "%s answer's first line is %r, not 'ZUL/1.1 200 OK'" % (what, lines[0]))
        check(len(lines) >= 2 and lines[1] == "seq: %d" % seq,
              "%s answer's first header is %r, not 'seq: %d'" % (what, lines[1:2], seq))
        headers = {}
        for line in lines[2:]:
            name, sep, value = line.partition(": ")
            check(sep, "%s answer has a malformed header line %r" % (what, line))
            headers[name] = value
        return headers, body.encode("utf-8")

    async def open(self):
        self.control = await self.connect("control")
        seq = self.next_seq()
        await self.control.send("ZUL/1.1 INIT\r\nseq: %d\r\nproto: rtsp\r\nhost: 127.0.0.1\r\n"
                                "port: %d\r\n\r\n" % (seq, self.rtsp_port))
        headers, body = self.parse_zul(await self.receive_text(self.control, "INIT"), "INIT", seq)
        check(list(headers) == ["channel"] and body == b"",
              "INIT answer should carry exactly one 'channel' header and no body, got %r %r"
              % (headers, body))
        channel = headers["channel"]
        check(channel.startswith("127.0.0.1-"),
              "channel %r does not begin with the Origin host '127.0.0.1-'" % channel)

        self.data = await self.connect("data")
        seq = self.next_seq()
        await self.data.send("ZUL/1.1 JOIN\r\nseq: %d\r\nchannel: %s\r\n\r\n" % (seq, channel))
        text = await self.receive_text(self.data, "JOIN")
        check(text == "ZUL/1.1 200 OK\r\nseq: %d\r\n\r\n" % seq,
              "JOIN answer is %r" % text)
        self.reader = asyncio.ensure_future(self.read_data())

    async def read_data(self):
        import websockets
        try:
            async for msg in self.data:
                if isinstance(msg, bytes):
                    self.frames.append(msg)
                else:
                    self.data_texts.append(msg)
        except websockets.ConnectionClosed:
            pass

    async def rtsp(self, text, what):
        seq = self.next_seq()
        await self.control.send("ZUL/1.1 WRAP\r\nseq: %d\r\n\r\n%s" % (seq, text))
        _, body = self.parse_zul(await self.receive_text(self.control, "WRAP " + what), "WRAP " + what, seq)
        return body

    async def close(self):
        """Closing the control connection must end the data connection with 1000 "remote closed"."""
        await asyncio.wait_for(self.control.close(), STEP_TIMEOUT)
        log("control connection closed: code %s reason %r"
            % (self.control.close_code, self.control.close_reason))
        try:
            await asyncio.wait_for(asyncio.shield(self.reader), STEP_TIMEOUT)
        except asyncio.TimeoutError:
            raise TestFailure("the proxy did not close the data connection within %.0f s "
                              "of the control connection's close" % STEP_TIMEOUT)
        await asyncio.wait_for(self.data.wait_closed(), STEP_TIMEOUT)
        code, reason = self.data.close_code, self.data.close_reason
        log("data connection closed by the proxy: code %s reason %r" % (code, reason))
        check(code == 1000 and reason == "remote closed",
              "data connection closed with code %s reason %r, expected 1000 'remote closed'"
              % (code, reason))
        check(not self.data_texts, "unexpected text messages on the data connection: %r"
              % self.data_texts[:3])

    async def abort(self):
        for ws in (self.control, self.data):
            if ws is not None:
                try:
                    await asyncio.wait_for(ws.close(), 2.0)
                except Exception:
                    pass
        if self.reader is not None:
            self.reader.cancel()


class DirectPath:
    """The same conversation straight over TCP to the RTSP server."""

    def __init__(self, rtsp_port):
        self.rtsp_port = rtsp_port
        self.frames = []
        self.responses = asyncio.Queue()
        self.reader_task = None
        self.writer = None

    async def open(self):
        reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", self.rtsp_port), STEP_TIMEOUT)
        self.reader_task = asyncio.ensure_future(self.read_loop(reader))

    async def read_loop(self, reader):
        try:
            while True:
                start = await reader.readexactly(4)
                if start[0] == 0x24:
                    size = int.from_bytes(start[2:4], "big")
                    self.frames.append(start + await reader.readexactly(size))
                elif start == b"RTSP":
                    block = start + await reader.readuntil(b"\r\n\r\n")
                    _, headers = parse_rtsp_headers(block)
                    length = int(headers.get("content-length", "0"))
                    await self.responses.put(block + await reader.readexactly(length))
                else:
                    await self.responses.put(b"unexpected start " + start)
                    return
        except (asyncio.IncompleteReadError, ConnectionError):
            pass

    async def rtsp(self, text, what):
        self.writer.write(text.encode("latin-1"))
        await self.writer.drain()
        try:
            return await asyncio.wait_for(self.responses.get(), STEP_TIMEOUT)
        except asyncio.TimeoutError:
            raise TestFailure("no RTSP answer to %s within %.0f s" % (what, STEP_TIMEOUT))

    async def close(self):
        self.writer.close()
        await asyncio.wait_for(self.reader_task, STEP_TIMEOUT)

    async def abort(self):
        if self.writer is not None:
            self.writer.close()
        if self.reader_task is not None:
            self.reader_task.cancel()


# ---------------------------------------------------------------- scenario

def check_rtsp_answer(body, what, cseq):
    """Checks one RTSP answer; returns (headers, entity body)."""
    check(body.startswith(b"RTSP/1.0 200 OK"),
          "%s: the answer's body does not start with 'RTSP/1.0 200 OK': %r" % (what, body[:200]))
    block, entity = split_header_block(body)
    _, headers = parse_rtsp_headers(block)
    check(headers.get("cseq") == str(cseq),
          "%s: CSeq of the answer is %r, the request had %d" % (what, headers.get("cseq"), cseq))
    length = int(headers.get("content-length", "0"))
    check(len(entity) == length,
          "%s: the answer carries %d bytes after the header block, Content-Length says %d"
          % (what, len(entity), length))
    return headers, entity


def check_frames(frames, rtp_pt):
    check(frames, "no binary message arrived on the data connection")
    per_channel = {}
    last_seq = None
    rtp_count = 0
    for index, frame in enumerate(frames):
        check(len(frame) >= 4 and frame[0] == 0x24,
              "binary message %d does not start with '$': %r" % (index, frame[:16]))
        length = int.from_bytes(frame[2:4], "big")
        check(length + 4 == len(frame),
              "binary message %d: length field %d + 4 != message size %d"
              % (index, length, len(frame)))
        channel = frame[1]
        check(channel in (0, 1), "binary message %d on channel %d, SETUP asked for 0-1"
              % (index, channel))
        per_channel[channel] = per_channel.get(channel, 0) + 1
        if channel != 0:
            continue
        rtp = frame[4:]
        check(len(rtp) >= 12 and rtp[0] >> 6 == 2,
              "channel 0 message %d is not RTP version 2: %r" % (index, rtp[:12]))
        check(rtp[1] & 0x7F == rtp_pt,
              "channel 0 message %d has payload type %d, the SDP says %d"
              % (index, rtp[1] & 0x7F, rtp_pt))
        seq = int.from_bytes(rtp[2:4], "big")
        if last_seq is not None:
            check(seq == (last_seq + 1) % 65536,
                  "RTP sequence gap: %d follows %d (message %d)" % (seq, last_seq, index))
        last_seq = seq
        rtp_count += 1
    log("frames: %d binary messages, per channel %s, %d bytes"
        % (len(frames), dict(sorted(per_channel.items())), sum(len(f) for f in frames)))
    check(rtp_count >= MIN_RTP_FRAMES,
          "only %d RTP frames arrived on channel 0, expected at least %d"
          % (rtp_count, MIN_RTP_FRAMES))


async def scenario(path, rtsp_port):
    url = "rtsp://127.0.0.1:%d%s" % (rtsp_port, MOUNT)
    agent = "User-Agent: zul-e2e\r\n"
    cseq = 0

    async def request(method, target, extra=""):
        nonlocal cseq
        cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n" % (method, target, cseq, agent, extra)
        log(">>> %s %s (CSeq %d)" % (method, target, cseq))
        body = await path.rtsp(text, method)
        return check_rtsp_answer(body, method, cseq)

    try:
        await path.open()
        await request("OPTIONS", url)

        headers, sdp = await request("DESCRIBE", url, "Accept: application/sdp\r\n")
        check("content-length" in headers and int(headers["content-length"]) > 0,
              "DESCRIBE answer has no Content-Length")
        sdp = sdp.decode("utf-8")
        check(sdp.startswith("v=0"), "DESCRIBE body is not an SDP: %r" % sdp[:80])
        base = headers.get("content-base", url)
        control, rtp_pt = first_media(sdp, base)

        headers, _ = await request("SETUP", control,
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        check("session" in headers, "SETUP answer has no Session header")
        session = headers["session"].split(";")[0].strip()
        transport = headers.get("transport", "")
        check("interleaved=0-1" in transport,
              "SETUP answer's transport %r is not interleaved=0-1" % transport)

        await request("PLAY", url, "Session: %s\r\nRange: npt=0.000-\r\n" % session)
        await asyncio.sleep(COLLECT_SECONDS)
        await request("TEARDOWN", url, "Session: %s\r\n" % session)

        await path.close()
    except BaseException:
        await path.abort()
        raise
    check_frames(path.frames, rtp_pt)


# ---------------------------------------------------------------- main

def run(args, folder, procs):
    if not args.direct:
        check(args.bin, "no bin folder: pass --bin BIN_DIR or set ZUL_BIN_DIR")
        bin_dir = os.path.abspath(args.bin)
        for name in (PROGRAM.name, PROGRAM.plugin):
            check(os.path.isfile(os.path.join(bin_dir, name)),
                  "%s not found in %s" % (name, bin_dir))
    try:
        import websockets  # noqa: F401
    except ImportError:
        raise TestFailure("python3-websockets is missing for %s" % sys.executable)

    clip = make_clip(folder)
    rtsp_port, rtsp_log = start_rtsp_server(procs, folder, clip)
    log("RTSP server on 127.0.0.1:%d%s" % (rtsp_port, MOUNT))

    if args.direct:
        asyncio.run(asyncio.wait_for(scenario(DirectPath(rtsp_port), rtsp_port), SCENARIO_TIMEOUT))
        return

    proxy, proxy_port, proxy_log = start_proxy(procs, folder, bin_dir)
    log("proxy_console on port %d" % proxy_port)
    try:
        try:
            asyncio.run(asyncio.wait_for(
                scenario(ProxyPath(proxy_port, proxy, rtsp_port), rtsp_port), SCENARIO_TIMEOUT))
        except asyncio.TimeoutError:
            raise TestFailure("the session did not finish within %.0f s" % SCENARIO_TIMEOUT)
        check(proxy.poll() is None, "proxy_console exited during the test with code %s"
              % proxy.returncode)
        code, killed = procs.stop(proxy, stop_signal=PROGRAM.stop_signal)
        check(not killed, "proxy_console did not stop within 10 s of its stop signal")
        check(code == 0, "proxy_console ended with %s after its stop signal"
              % ("signal %d" % -code if code < 0 else "exit code %d" % code))
    except Exception:
        procs.stop(proxy, stop_signal=PROGRAM.stop_signal)
        sys.stderr.write("---- proxy_console output (last lines) ----\n%s\n" % tail(proxy_log))
        sys.stderr.write("---- RTSP server log (last lines) ----\n%s\n" % tail(rtsp_log, 30))
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("ZUL_BIN_DIR"),
                        help="folder of proxy_console and the rtsp plug-in")
    parser.add_argument("--wine", action="store_true",
                        help="run the Windows build under wine")
    parser.add_argument("--direct", action="store_true",
                        help="talk to the RTSP server without the proxy")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    global PROGRAM
    PROGRAM = Program(wine=args.wine)

    # A harness that stops the driver still gets the servers stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL: interrupted by SIGTERM"))

    folder = tempfile.mkdtemp(prefix="zul_rtsp_e2e_")
    procs = Processes()
    try:
        run(args, folder, procs)
    except TestFailure as e:
        print("FAIL: %s" % e, file=sys.stderr, flush=True)
        return 1
    except Exception as e:
        import traceback
        traceback.print_exc()
        print("FAIL: unexpected %s: %s" % (type(e).__name__, e), file=sys.stderr, flush=True)
        return 1
    finally:
        procs.stop_all()
        if args.keep:
            log("kept %s" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    log("PASS: RTSP session through %s" % ("the RTSP server directly" if args.direct else "the proxy"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
