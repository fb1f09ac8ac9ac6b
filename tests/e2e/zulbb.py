"""Black-box harness for the proxy: starts proxy_console with a config of its
own, plays cameras and players against it, and looks at the process from
outside.

- Launcher: how the program is started, stopped and probed. LinuxLauncher
  runs it directly; another launcher (wine, say) gives a command prefix and
  its own path mapping, and answers None to the probes it cannot make.
- Proxy: one proxy_console child with its config, its output and its exit.
- FakeCamera: a TCP listener on 127.0.0.1 whose behaviour per connection is
  a coroutine (answer RTSP, send $ frames, garbage, nothing, hang up...).
- ZulClient: a player's control or data connection over the websockets
  library; RawWebSocket: a hand-made client for traffic that library refuses
  to send.

Needs Debian's /usr/bin/python3 with python3-websockets.
"""
import asyncio
import atexit
import base64
import ctypes
import functools
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

STEP_TIMEOUT = 10.0
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What a sanitizer writes when it finds something.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")


class HarnessError(Exception):
    pass


# What the scripts that are no unittest suites share: a failed check ends
# the script with "FAIL: " and its message.
class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def log(text):
    print(text, flush=True)


def free_port():
    """A port free on the IPv6 and IPv4 any-addresses (the proxy listens on both)."""
    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", 0))
    except OSError:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def closed_port():
    """A loopback port on which nothing listens (connects to it are refused)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def die_with_parent():
    # A driver killed by a harness time-out must not leave the proxy behind.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


# ---------------------------------------------------------------- launchers

@functools.lru_cache(maxsize=None)
def _build_markers(program):
    """Which of the sanitizers' marker symbols the program holds; its image
    is read once."""
    with open(program, "rb") as f:
        image = f.read()
    return frozenset(m for m in (b"__asan_init", b"__tsan_init", b"__ubsan_handle_dynamic_type_cache_miss_abort")
                     if m in image)


class LinuxLauncher:
    """Runs the Linux build of proxy_console directly."""

    name = "linux"
    library_suffix = ".so"
    program_name = "proxy_console"
    plugin_name = "libzul_rtsp.so"
    # A library of the build that loads but is no plug-in.
    loop_library = "libzul_loop.so"
    # What the loader says of a library without the export create (a regex).
    missing_export_text = "undefined symbol: create"

    def __init__(self, bin_dir):
        self.bin_dir = os.path.abspath(bin_dir)
        self.prefix = self.wrapper()
        self.program = os.path.join(self.bin_dir, self.program_name)
        self.plugin_dir = self.bin_dir
        self.library_without_create = os.path.join(self.bin_dir, self.loop_library)
        for path in (self.program, os.path.join(self.plugin_dir, self.plugin_name)):
            if not os.path.isfile(path):
                raise HarnessError("%s not found" % path)

    def wrapper(self):
        """What the program's command line starts with."""
        return []

    def program_path(self, host_path):
        """A host path as the program takes it."""
        return host_path

    def argv(self, port, config):
        return self.prefix + [self.program, str(port), self.program_path(config)]

    def preexec(self, nofile=None):
        def run():
            die_with_parent()
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        return run

    def can_limit_descriptors(self):
        return True

    def survives_descriptor_exhaustion(self):
        """False for a build whose UBSan vptr check is on and cannot be
        suppressed (-fno-sanitize-recover): the check probes memory through
        a pipe, and with no descriptor left it reports every type that its
        small cache misses as a bad one and ends the process."""
        return b"__ubsan_handle_dynamic_type_cache_miss_abort" not in _build_markers(self.program)

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)

    def environment(self):
        return {}

    def output_text(self, raw):
        """What the program wrote, from its standard streams."""
        return raw

    def sanitized(self):
        """True when the program is an AddressSanitizer or ThreadSanitizer
        build (memory and time run larger there)."""
        markers = _build_markers(self.program)
        return b"__asan_init" in markers or b"__tsan_init" in markers

    # Process probes; None when unavailable.
    def open_descriptors(self, pid):
        try:
            return len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return None

    def rss_kib(self, pid):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def threads(self, pid):
        try:
            return len(os.listdir("/proc/%d/task" % pid))
        except OSError:
            return None

    def cpu_seconds(self, pid):
        """User and system CPU time of the whole process."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            # utime and stime are fields 14 and 15 of stat(5); after the
            # ")" the third field is the 3rd of stat.
            ticks = int(fields[11]) + int(fields[12])
            return ticks / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return None

    def sockets_in_close_wait(self, pid, remote_port):
        """The process's TCP sockets in CLOSE-WAIT towards remote_port."""
        try:
            inodes = set()
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
            count = 0
            for table in ("/proc/net/tcp", "/proc/net/tcp6"):
                with open(table) as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        remote = int(fields[2].rsplit(":", 1)[1], 16)
                        if fields[3] == "08" and remote == remote_port and fields[9] in inodes:
                            count += 1
            return count
        except OSError:
            return None


# The wine debug channels that carry a program's debugger output.
WINE_CHANNELS = "-all,warn+debugstr,warn+seh"


def windows_path(host_path):
    """A host path as wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(host_path).replace("/", "\\")


def wine_debug_texts(raw):
    """The debugger output that wine's debugstr and seh channel lines carry,
    one entry per call, unescaped and read as UTF-8."""
    texts = []
    for line in raw.splitlines():
        for marker in (":warn:debugstr:OutputDebugStringA \"", ":warn:seh:OutputDebugStringA \""):
            at = line.find(marker)
            if at >= 0 and line.endswith("\""):
                escaped = line[at + len(marker):-1]
                texts.append(escaped.encode("latin-1", "backslashreplace").decode("unicode_escape", "replace")
                             .encode("latin-1", "replace").decode("utf-8", "replace"))
    return texts


class WineLauncher(LinuxLauncher):
    """Runs the Windows build, proxy_console.exe, under wine (scripts/wine.sh,
    in the build's own prefix). It takes Windows paths (the Z: drive), stops
    on a console Ctrl-C (SIGINT), and writes its debugger output to wine's
    debug channels on standard error. The process probes of the Linux
    launcher do not apply: the sockets live in wine's server."""

    name = "wine"
    library_suffix = ".dll"
    program_name = "proxy_console.exe"
    plugin_name = "zul_rtsp.dll"
    loop_library = "zul_loop.dll"
    # The system's text for error 127, in Windows' or wine's words.
    missing_export_text = "The specified procedure could not be found|Procedure not found"

    def wrapper(self):
        return [os.path.join(ROOT, "scripts", "wine.sh")]

    def program_path(self, host_path):
        return windows_path(host_path)

    def environment(self):
        return {"WINEDEBUG": WINE_CHANNELS}

    def preexec(self, nofile=None):
        return die_with_parent

    def can_limit_descriptors(self):
        return False

    def survives_descriptor_exhaustion(self):
        return False

    def stop(self, proc):
        proc.send_signal(signal.SIGINT)

    def sanitized(self):
        return False

    def output_text(self, raw):
        """The debugger output carried by the channel lines, followed by
        nothing else of wine's."""
        return "".join(wine_debug_texts(raw))

    def open_descriptors(self, pid):
        return None

    def rss_kib(self, pid):
        return None

    def threads(self, pid):
        return None

    def cpu_seconds(self, pid):
        return None

    def sockets_in_close_wait(self, pid, remote_port):
        return None


def launcher_from(bin_dir):
    """The Windows build under wine when bin_dir holds it, else the Linux one."""
    if os.path.isfile(os.path.join(bin_dir, "proxy_console.exe")):
        return WineLauncher(bin_dir)
    return LinuxLauncher(bin_dir)


# ---------------------------------------------------------------- the proxy

class Proxy:
    """One proxy_console child process."""

    def __init__(self, launcher, allow=("127.0.0.1",), deny=(), default="deny", nofile=None,
                 config_text=None, port=None, config_path=None):
        self.launcher = launcher
        self.folder = tempfile.mkdtemp(prefix="zulbb_")
        # Config and output go when the test ends; ZUL_KEEP_LOGS=1 keeps them.
        if os.environ.get("ZUL_KEEP_LOGS") != "1":
            atexit.register(shutil.rmtree, self.folder, True)
        self.port = port if port is not None else free_port()
        self.listen_port = self.port & 0xFFFF
        self.nofile = nofile
        self.config = config_path or os.path.join(self.folder, "proxy.ini")
        if config_path is None:
            if config_text is None:
                lines = ["[General]", "port=%d" % self.port,
                         "plugin_path=%s" % launcher.program_path(launcher.plugin_dir), "", "[ACL]"]
                lines += ["allow=%s" % a for a in allow]
                lines += ["deny=%s" % d for d in deny]
                lines += ["default=%s" % default, ""]
                config_text = "\n".join(lines)
            with open(self.config, "w") as f:
                f.write(config_text)
        self.out_path = os.path.join(self.folder, "stdout.log")
        self.err_path = os.path.join(self.folder, "stderr.log")
        self.proc = None
        self.exit_code = None

    def start(self, wait=True):
        env = dict(os.environ)
        # A small quarantine keeps a sanitized proxy's memory readable as
        # growth; leaks are looked for at exit.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        if "quarantine_size_mb" not in env["ASAN_OPTIONS"]:
            env["ASAN_OPTIONS"] += ":quarantine_size_mb=16"
        env.update(self.launcher.environment())
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # The plug-in folder is the working folder too: a config without
            # plugin_path still finds the plug-in.
            self.proc = subprocess.Popen(self.launcher.argv(self.port, self.config), stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, cwd=self.launcher.plugin_dir, env=env,
                                         preexec_fn=self.launcher.preexec(self.nofile))
        if wait:
            self.wait_listening()
        return self

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_listening(self, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise HarnessError("proxy_console ended with %s before listening; output:\n%s"
                                   % (self.proc.returncode, self.output()[-3000:]))
            try:
                socket.create_connection(("127.0.0.1", self.listen_port), timeout=1.0).close()
                return
            except OSError:
                time.sleep(0.05)
        raise HarnessError("proxy_console does not listen on port %d" % self.listen_port)

    def output(self):
        """Everything the proxy wrote so far, standard output first."""
        text = ""
        for path in (self.out_path, self.err_path):
            try:
                with open(path, "r", errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return self.launcher.output_text(text)

    async def wait_for_output(self, pattern, timeout=STEP_TIMEOUT, since=0):
        """Waits until the output after offset since matches pattern (a regex)."""
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern, self.output()[since:], re.M)
            if found:
                return found
            if time.monotonic() > deadline:
                return None
            await asyncio.sleep(0.05)

    def stop(self, grace=15.0):
        """SIGTERM, then the exit status; SIGKILL after grace seconds (killed=True)."""
        killed = False
        if self.alive():
            self.launcher.stop(self.proc)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                killed = True
        self.exit_code = self.proc.returncode
        return self.exit_code, killed

    def sanitizer_report(self):
        text = self.output()
        for mark in SANITIZER_MARKS:
            at = text.find(mark)
            if at >= 0:
                return text[max(0, at - 200):at + 4000]
        return None

    # Probes (None when the launcher has none).
    def descriptors(self):
        return self.launcher.open_descriptors(self.pid)

    def rss_kib(self):
        return self.launcher.rss_kib(self.pid)

    def threads(self):
        return self.launcher.threads(self.pid)

    def cpu_seconds(self):
        return self.launcher.cpu_seconds(self.pid)

    def sockets_in_close_wait(self, remote_port):
        return self.launcher.sockets_in_close_wait(self.pid, remote_port)


# ---------------------------------------------------------------- RTSP side

def rtsp_answer(request, status="200 OK", headers=(), body=b""):
    """The camera's answer to an RTSP request, with its CSeq."""
    cseq = re.search(rb"(?im)^cseq:\s*(\S+)", request)
    lines = [b"RTSP/1.0 " + status.encode()]
    if cseq:
        lines.append(b"CSeq: " + cseq.group(1))
    for name, value in headers:
        lines.append(("%s: %s" % (name, value)).encode())
    if body:
        lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def frame(channel, payload):
    return b"$" + bytes([channel]) + struct.pack(">H", len(payload)) + payload


def rtsp_request(method="OPTIONS", cseq=1, url="rtsp://127.0.0.1/test", extra=""):
    return "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)


class CameraConnection:
    """One accepted connection of a FakeCamera."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.requests = []
        self.reading = False
        self.ended = asyncio.get_running_loop().create_future()  # the proxy's side went away

    def _end(self):
        if not self.ended.done():
            self.ended.set_result(True)

    async def read_request(self, timeout=STEP_TIMEOUT):
        """One RTSP request (up to its blank line), or None when the proxy closed."""
        self.reading = True
        try:
            data = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
        except (asyncio.IncompleteReadError, ConnectionError):
            self._end()
            return None
        finally:
            self.reading = False
        self.requests.append(data)
        return data

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def wait_closed_by_proxy(self, timeout=STEP_TIMEOUT):
        """True once the proxy has closed or reset the connection; reads and
        drops what comes unless the camera's behaviour reads itself."""
        try:
            async with asyncio.timeout(timeout):
                if self.reading:
                    await asyncio.shield(self.ended)
                    return True
                self.reading = True
                try:
                    while await self.reader.read(65536):
                        pass
                finally:
                    self.reading = False
            self._end()
            return True
        except ConnectionError:
            self._end()
            return True
        except TimeoutError:
            return False

    def close(self):
        self.writer.close()


async def answering(conn):
    """A camera that answers every request with 200 OK and its CSeq."""
    while True:
        req = await conn.read_request(timeout=None)
        if req is None:
            return
        await conn.send(rtsp_answer(req))


def streaming(payload_size=1000, per_burst=4, interval=0.01, channel=0):
    """A camera that answers every request and, after PLAY, streams frames."""
    async def behaviour(conn):
        streamer = None
        try:
            while True:
                req = await conn.read_request(timeout=None)
                if req is None:
                    return
                await conn.send(rtsp_answer(req))
                if req.startswith(b"PLAY") and streamer is None:
                    streamer = asyncio.ensure_future(_stream(conn, payload_size, per_burst, interval, channel))
        finally:
            if streamer:
                streamer.cancel()
    return behaviour


async def _stream(conn, payload_size, per_burst, interval, channel):
    counter = 0
    try:
        while True:
            burst = b""
            for _ in range(per_burst):
                burst += frame(channel, struct.pack(">I", counter) + b"x" * (payload_size - 4))
                counter += 1
            conn.writer.write(burst)
            await conn.writer.drain()
            if interval:
                await asyncio.sleep(interval)
    except (ConnectionError, asyncio.CancelledError):
        pass


class FakeCamera:
    """A TCP listener whose behaviour per connection is a coroutine taking a
    CameraConnection. Use as an async context manager."""

    def __init__(self, behaviour=answering, host="127.0.0.1"):
        self.behaviour = behaviour
        self.host = host
        self.connections = []
        self.server = None
        self.port = None
        self.tasks = set()
        self.accepted = asyncio.Queue()

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, self.host, 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        await self.close()

    async def close(self):
        self.server.close()
        for conn in self.connections:
            conn.writer.close()
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        await self.server.wait_closed()

    async def _serve(self, reader, writer):
        conn = CameraConnection(reader, writer)
        self.connections.append(conn)
        await self.accepted.put(conn)
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            await self.behaviour(conn)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self.tasks.discard(task)

    async def next_connection(self, timeout=STEP_TIMEOUT):
        return await asyncio.wait_for(self.accepted.get(), timeout)


# ---------------------------------------------------------------- ZUL text

def zul_request(command, seq=1, headers=(), body="", version="1.1"):
    """A ZUL request; headers is a sequence of (name, value) pairs."""
    lines = ["ZUL/%s %s" % (version, command)]
    if seq is not None:
        lines.append("seq: %s" % seq)
    lines += ["%s: %s" % (name, value) for name, value in headers]
    return "\r\n".join(lines) + "\r\n\r\n" + body


class ZulResponse:
    def __init__(self, text):
        self.raw = text
        head, sep, self.body = text.partition("\r\n\r\n")
        if not sep:
            raise HarnessError("a ZUL response without a blank line: %r" % text[:200])
        lines = head.split("\r\n")
        status = re.match(r"ZUL/(\S+) (\d+) (.*)$", lines[0])
        if not status:
            raise HarnessError("not a ZUL status line: %r" % lines[0])
        self.version, self.code, self.reason = status.group(1), int(status.group(2)), status.group(3)
        self.header_list = [tuple(line.split(": ", 1)) for line in lines[1:]]
        self.headers = dict(self.header_list)

    @property
    def seq(self):
        return self.headers.get("seq")

    def __repr__(self):
        return "ZulResponse(%r)" % self.raw[:200]


# ---------------------------------------------------------------- players

class Closed(Exception):
    """The proxy closed the connection; code and reason as it sent them."""

    def __init__(self, code, reason):
        super().__init__("closed with %s %r" % (code, reason))
        self.code = code
        self.reason = reason


class ZulClient:
    """One player connection ("control" or "data") over the websockets library."""

    def __init__(self, ws):
        self.ws = ws
        self.seq = 0
        self.binary = []

    @classmethod
    async def open(cls, port, subprotocol, origin="http://127.0.0.1"):
        import websockets
        ws = await websockets.connect("ws://127.0.0.1:%d/" % port, subprotocols=[subprotocol], origin=origin,
                                      max_size=None, open_timeout=STEP_TIMEOUT, close_timeout=STEP_TIMEOUT,
                                      ping_interval=None, compression=None)
        return cls(ws)

    def next_seq(self):
        self.seq += 1
        return self.seq

    async def send(self, text_or_bytes):
        """Sends one message; Closed when the proxy closes the connection
        while the message is still on its way (as it does with one too big)."""
        import websockets
        try:
            await self.ws.send(text_or_bytes)
        except websockets.ConnectionClosed as e:
            raise Closed(e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else None)

    async def request(self, command, headers=(), body="", seq=None):
        """Sends a request and returns its answer (binary frames in between are kept)."""
        seq = self.next_seq() if seq is None else seq
        await self.send(zul_request(command, seq, headers, body))
        return await self.response()

    async def response(self, timeout=STEP_TIMEOUT):
        """The next ZUL response; raises Closed when the proxy closes instead."""
        import websockets
        deadline = time.monotonic() + timeout
        while True:
            try:
                msg = await asyncio.wait_for(self.ws.recv(), max(0.01, deadline - time.monotonic()))
            except websockets.ConnectionClosed as e:
                raise Closed(e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else None)
            if isinstance(msg, bytes) and not msg.startswith(b"ZUL/"):
                self.binary.append(msg)
                continue
            return ZulResponse(msg if isinstance(msg, str) else msg.decode("latin-1"))

    async def binary_message(self, timeout=STEP_TIMEOUT):
        if self.binary:
            return self.binary.pop(0)
        msg = await asyncio.wait_for(self.ws.recv(), timeout)
        if not isinstance(msg, bytes):
            raise HarnessError("a text message where a binary one was expected: %r" % msg[:200])
        return msg

    async def closed(self, timeout=STEP_TIMEOUT):
        """Waits for the proxy to close; returns (code, reason), or (None,
        "still open") after timeout seconds. Messages are dropped."""
        import websockets
        try:
            async with asyncio.timeout(timeout):
                while True:
                    await self.ws.recv()
        except websockets.ConnectionClosed as e:
            return (e.rcvd.code, e.rcvd.reason) if e.rcvd else (None, None)
        except TimeoutError:
            return None, "still open after %.0f s" % timeout

    async def close(self):
        try:
            await asyncio.wait_for(self.ws.close(), STEP_TIMEOUT)
        except Exception:
            pass


def init_headers(camera_port, host="127.0.0.1", proto="rtsp", extra=()):
    """The headers of an INIT for the camera at host:camera_port."""
    return [("proto", proto), ("host", host), ("port", camera_port)] + list(extra)


def init_request(camera_port, seq=1, **options):
    """The text of an INIT (options as for init_headers)."""
    return zul_request("INIT", seq, init_headers(camera_port, **options))


async def init(control, camera_port, **options):
    return await control.request("INIT", init_headers(camera_port, **options))


def check_stopped_cleanly(proxy):
    """Stops the proxy and fails unless it ended by itself, with exit code 0
    and no sanitizer report; its output goes to standard error if not."""
    code, killed = proxy.stop()
    report = proxy.sanitizer_report()
    if killed or code != 0 or report:
        sys.stderr.write("---- proxy_console output ----\n%s\n" % proxy.output()[-8000:])
    assert not killed, "proxy_console did not stop when asked"
    assert code == 0, "proxy_console ended with %s after it was asked to stop" % code
    assert report is None, "sanitizer report:\n" + report


class Session:
    """A whole player stream: control and data connections joined to one channel."""

    def __init__(self, control, data, channel):
        self.control, self.data, self.channel = control, data, channel

    @classmethod
    async def open(cls, proxy_port, camera_port):
        control = await ZulClient.open(proxy_port, "control")
        answer = await init(control, camera_port)
        if answer.code != 200 or "channel" not in answer.headers:
            raise HarnessError("INIT answered %r" % answer)
        data = await ZulClient.open(proxy_port, "data")
        joined = await data.request("JOIN", [("channel", answer.headers["channel"])])
        if joined.code != 200:
            raise HarnessError("JOIN answered %r" % joined)
        return cls(control, data, answer.headers["channel"])

    async def rtsp(self, method="OPTIONS", cseq=1):
        return await self.control.request("WRAP", body=rtsp_request(method, cseq))

    async def close(self):
        await self.control.close()
        await self.data.close()


async def normal_session(proxy_port, frames=3):
    """INIT, JOIN, WRAP and frames against a fresh streaming camera; raises
    HarnessError when any step fails. Leaves nothing open."""
    async with FakeCamera(streaming()) as camera:
        session = await Session.open(proxy_port, camera.port)
        try:
            answer = await session.rtsp("PLAY", 1)
            if answer.code != 200 or not answer.body.startswith("RTSP/1.0 200 OK"):
                raise HarnessError("WRAP PLAY answered %r" % answer)
            for _ in range(frames):
                msg = await session.data.binary_message()
                if not msg.startswith(b"$"):
                    raise HarnessError("a data message that is no frame: %r" % msg[:20])
        finally:
            await session.close()
        conn = camera.connections[0]
        if not await conn.wait_closed_by_proxy():
            raise HarnessError("the camera connection stayed open after the session ended")


# ---------------------------------------------------------------- raw WebSocket

class RawWebSocket:
    """A hand-made WebSocket client (RFC 6455) for traffic that a library
    refuses to send: any frame header, any payload, byte by byte."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.status = None
        self.response_headers = {}

    @classmethod
    async def connect(cls, port, host="127.0.0.1", rcvbuf=None):
        if rcvbuf is None:
            reader, writer = await asyncio.open_connection(host, port)
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, (host, port))
            reader, writer = await asyncio.open_connection(sock=sock)
        return cls(reader, writer)

    @staticmethod
    def handshake_request(port, subprotocols=("control",), origin="http://127.0.0.1", extra=()):
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET / HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: %s" % key, "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append("Origin: %s" % origin)
        if subprotocols:
            lines.append("Sec-WebSocket-Protocol: %s" % ", ".join(subprotocols))
        lines += list(extra)
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    @classmethod
    async def open(cls, port, subprotocols=("control",), **kwargs):
        """Connects and completes the handshake; raises unless answered 101."""
        ws = await cls.connect(port)
        status = await ws.handshake(cls.handshake_request(port, subprotocols, **kwargs))
        if status != 101:
            raise HarnessError("handshake answered %s" % status)
        return ws

    async def handshake(self, request, dribble=None):
        """Sends the request (one byte every dribble seconds if given) and
        reads the HTTP answer; returns its status, or None when the proxy
        closed without one."""
        if dribble is None:
            self.writer.write(request)
        else:
            for i in range(len(request)):
                self.writer.write(request[i:i + 1])
                await self.writer.drain()
                await asyncio.sleep(dribble)
        await self.writer.drain()
        try:
            head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), STEP_TIMEOUT)
        except (asyncio.IncompleteReadError, ConnectionError):
            return None
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                self.response_headers[name.strip().lower()] = value.strip()
        return self.status

    @staticmethod
    def frame_bytes(opcode, payload, fin=True, mask=True, rsv=0, length=None):
        """One client frame; length overrides the announced payload length."""
        length = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
        mask_bit = 0x80 if mask else 0
        if length < 126:
            head += bytes([mask_bit | length])
        elif length < 65536:
            head += bytes([mask_bit | 126]) + struct.pack(">H", length)
        else:
            head += bytes([mask_bit | 127]) + struct.pack(">Q", length)
        if not mask:
            return head + payload
        key = os.urandom(4)
        return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    async def send_frame(self, opcode, payload, **kwargs):
        if isinstance(payload, str):
            payload = payload.encode()
        self.writer.write(self.frame_bytes(opcode, payload, **kwargs))
        await self.writer.drain()

    async def send_text(self, text):
        await self.send_frame(0x1, text)

    async def send_raw(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def recv_frame(self, timeout=STEP_TIMEOUT):
        """(fin, opcode, payload) of the next frame; None at the end of the stream."""
        try:
            async with asyncio.timeout(timeout):
                head = await self.reader.readexactly(2)
                length = head[1] & 0x7F
                if length == 126:
                    length = struct.unpack(">H", await self.reader.readexactly(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", await self.reader.readexactly(8))[0]
                payload = await self.reader.readexactly(length)
        except (asyncio.IncompleteReadError, ConnectionError):
            return None
        return bool(head[0] & 0x80), head[0] & 0x0F, payload

    async def recv_message(self, timeout=STEP_TIMEOUT):
        """(opcode, payload) of the next data message; raises Closed at a close."""
        while True:
            got = await self.recv_frame(timeout)
            if got is None:
                raise Closed(None, None)
            fin, opcode, payload = got
            if opcode == 0x8:
                raise Closed(*self.parse_close(payload))
            if opcode in (0x1, 0x2):
                return opcode, payload

    async def response(self, timeout=STEP_TIMEOUT):
        opcode, payload = await self.recv_message(timeout)
        return ZulResponse(payload.decode("latin-1"))

    @staticmethod
    def parse_close(payload):
        if len(payload) < 2:
            return None, ""
        return struct.unpack(">H", payload[:2])[0], payload[2:].decode("utf-8", "replace")

    async def closed(self, timeout=STEP_TIMEOUT):
        """Reads until the proxy's close frame or the end of the stream;
        (code, reason) of the close frame, (None, None) when the stream ended
        without one."""
        try:
            while True:
                got = await self.recv_frame(timeout)
                if got is None:
                    return None, None
                if got[1] == 0x8:
                    return self.parse_close(got[2])
        except TimeoutError:
            return None, "still open after %.0f s" % timeout

    async def at_end(self, timeout=STEP_TIMEOUT):
        """True once the proxy has closed the TCP connection."""
        try:
            async with asyncio.timeout(timeout):
                while await self.reader.read(65536):
                    pass
            return True
        except ConnectionError:
            return True
        except TimeoutError:
            return False

    def close(self):
        self.writer.close()


# ---------------------------------------------------------------- suites

BIN_DIR = os.environ.get("ZUL_BIN_DIR")


def unittest_main():
    """Runs the calling suite: --bin BIN_DIR (or ZUL_BIN_DIR) names the build
    folder, kept in BIN_DIR; the other arguments go to unittest."""
    global BIN_DIR
    import sys
    import unittest
    argv = list(sys.argv)
    if "--bin" in argv:
        at = argv.index("--bin")
        BIN_DIR = argv[at + 1]
        del argv[at:at + 2]
    if not BIN_DIR:
        sys.exit("usage: %s --bin BIN_DIR [unittest options]" % argv[0])
    unittest.main(module="__main__", argv=argv, verbosity=2)
