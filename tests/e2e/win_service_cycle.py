#!/usr/bin/python3
"""The Windows service's whole cycle under wine's Service Control Manager:
install (twice), start, a ZUL INIT served by the running service, start
again, stop, stop again, remove, the version and the usage text; then the
service's debugger output and event-log entries, read from wine's debug
channels.

usage: win_service_cycle.py --bin BUILD_WINDOWS_BIN [--keep]

It runs in a wine prefix of its own, made fresh beside the bin folder
(build-windows/wine-service, its debug channels in wine-service.log) and
ended when it is done. Exit code 0 when
every check passes; 1 with a "FAIL: " line otherwise.
"""
import argparse
import asyncio
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zulbb import WINE_CHANNELS, TestFailure, check, free_port, log, wine_debug_texts, windows_path  # noqa: E402
ROOT = os.path.dirname(os.path.dirname(HERE))
WINE = os.path.join(ROOT, "scripts", "wine.sh")
NAME = "Quellix Proxy Service"
STEP_TIMEOUT = 30.0


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
        return True
    except OSError:
        return False



class Prefix:
    """A wine prefix of the test's own. A keeper process holds it open, so
    that its Service Control Manager (services.exe) lives for the whole
    test; the keeper is the first process of the prefix's wineserver, so
    services.exe and the services it starts inherit its debug channels
    (debugstr and seh for the debugger output, eventlog for the event log)
    and write them to its log."""

    CHANNELS = WINE_CHANNELS + ",+eventlog"

    def __init__(self, folder):
        self.folder = folder
        self.env = dict(os.environ, ZUL_WINEPREFIX=folder)
        self.log_path = folder + ".log"
        self.keeper = None

    def start(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        subprocess.run([WINE, "--start"], env=self.env, check=True, timeout=180)
        subprocess.run([WINE, "--stop"], env=self.env, check=True, timeout=60)
        with open(self.log_path, "wb") as channels:
            self.keeper = subprocess.Popen([WINE, "cmd.exe"], env=dict(self.env, WINEDEBUG=self.CHANNELS),
                                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=channels)
        # No other process before the manager runs: it would start one of its own.
        ready = os.path.join(self.folder, "services-ready.txt")
        self.keeper.stdin.write(b"sc query Eventlog > " + windows_path(ready).encode() + b"\r\n")
        self.keeper.stdin.flush()
        wait_until(lambda: os.path.isfile(ready) and b"RUNNING" in open(ready, "rb").read(), 120,
                   "the prefix's services")

    def stop(self):
        if self.keeper is not None:
            self.keeper.stdin.close()
            try:
                self.keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.keeper.kill()
            self.keeper = None
        if os.path.isdir(self.folder):
            subprocess.run([WINE, "--stop"], env=self.env, timeout=60)

    def run(self, program, *args, channels=None):
        """Runs a program; gives (exit code, what it printed on the console).
        With a list for channels, what its debug channels showed is added to it."""
        env = dict(self.env, WINEDEBUG=self.CHANNELS if channels is not None else "-all")
        result = subprocess.run([WINE, program] + list(args), env=env, capture_output=True,
                                timeout=STEP_TIMEOUT * 2)
        if channels is not None:
            channels.append(result.stderr.decode("utf-8", "replace"))
        text = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        if program.endswith("proxy_service.exe"):
            log("$ %s %s -> %d\n%s" % (os.path.basename(program), " ".join(args), result.returncode, text))
        return result.returncode, text

    def debug_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def common_documents(self):
        return os.path.join(self.folder, "drive_c", "users", "Public", "Documents")


async def init_answered(port, camera_port):
    """One INIT through the service; gives its answer's text."""
    import websockets
    async with websockets.connect("ws://127.0.0.1:%d/" % port, subprotocols=["control"],
                                  origin="http://127.0.0.1:%d" % port, open_timeout=STEP_TIMEOUT) as ws:
        await ws.send("ZUL/1.1 INIT\r\nseq: 7\r\nproto: rtsp\r\nhost: 127.0.0.1\r\nport: %d\r\n\r\n"
                      % camera_port)
        return await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TestFailure("timed out waiting for " + what)
        time.sleep(0.2)


def scenario(bin_dir, prefix):
    service = os.path.join(bin_dir, "proxy_service.exe")
    check(os.path.isfile(service), "no proxy_service.exe in " + bin_dir)
    port = free_port()
    camera = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    camera.bind(("127.0.0.1", 0))
    camera.listen(8)
    camera_port = camera.getsockname()[1]

    # The configuration where the service looks for it: Common Documents.
    config_dir = os.path.join(prefix.common_documents(), "Quellix", "Halvetra")
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, "tarnis.ini"), "w") as f:
        f.write("[General]\nport=%d\nplugin_path=%s\n[ACL]\nallow=127.0.0.1\ndefault=deny\n"
                % (port, windows_path(bin_dir)))

    code, text = prefix.run(service, "-install")
    check(code == 0 and text == NAME + " is installed.\n", "-install: %d %r" % (code, text))
    code, text = prefix.run(service, "-install")
    check(code == 1 and text == "CreateService failed w/err 0x00000431\n", "second -install: %d %r" % (code, text))

    code, text = prefix.run(service, "-start")
    check(code == 0 and text == NAME + " is started.\n", "-start: %d %r" % (code, text))
    wait_until(lambda: listening(port), STEP_TIMEOUT, "the service to listen on %d" % port)

    answer = asyncio.run(init_answered(port, camera_port))
    check(answer.startswith("ZUL/1.1 200 OK\r\nseq: 7\r\nchannel: 127.0.0.1-1 "),
          "INIT through the service was answered %r" % answer)

    code, text = prefix.run(service, "-start")
    check(code == 1 and text == "StartService failed w/err 0x00000420\n", "second -start: %d %r" % (code, text))

    code, text = prefix.run(service, "-stop")
    check(code == 0 and text.startswith("Stopping " + NAME + ".") and text.endswith("\n" + NAME + " is stopped.\n")
          and set(text[len("Stopping " + NAME + "."):-len("\n" + NAME + " is stopped.\n")]) <= {"."},
          "-stop: %d %r" % (code, text))
    wait_until(lambda: not listening(port), 10.0, "the listener to go")

    code, text = prefix.run(service, "-stop")
    check(code == 1 and text == "", "second -stop: %d %r" % (code, text))

    code, text = prefix.run(service, "-remove")
    check(code == 0 and text == NAME + " is removed.\n", "-remove: %d %r" % (code, text))
    code, text = prefix.run(service, "-version")
    check(code == 0 and text == "Halvetra version: 1.8\n", "-version: %d %r" % (code, text))
    console_channels = []
    code, text = prefix.run(service, channels=console_channels)
    check(code == 0 and text.startswith("Parameters:\n -install          to install the service.\n")
          and "app --config \"C:\\Users\\Public\\Documents\\Quellix\\Halvetra\\tarnis.ini\"\n" in text,
          "no arguments: %d %r" % (code, text))
    camera.close()

    # What the service, and the program run from the console, left in the
    # debugger output and the event log.
    channels = prefix.debug_log()
    texts = wine_debug_texts(channels)
    for wanted in ("SM::OnStart 1. " + NAME + "\n", "start server on %d\n" % port, "stopped\n"):
        check(wanted in texts, "the service's debugger output lacks %r; it holds:\n%s" % (wanted, "".join(texts[-60:])))
    texts = wine_debug_texts(console_channels[0])
    for wanted in ("SM::wmain 1. " + windows_path(service) + "\n", "wmain, Run\n",
                   "Service failed to run w/err 0x427\n"):
        check(wanted in texts, "the console run's debugger output lacks %r; it holds:\n%s" % (wanted, "".join(texts)))
    # The last error at the end is whatever the calls since the dispatcher left.
    check(texts[-1].startswith("wmain, exit (0) last error("), "the console run ended with %r" % texts[-1:])
    for event in ("Quellix Proxy Service in OnStart", "Quellix Proxy Service in OnStop"):
        check(":trace:eventlog:ReportEventW L\"%s\"" % event in channels,
              "no event-log entry %r; the channels hold:\n%s" % (event, channels[-4000:]))


def copy_program(bin_dir, folder):
    """proxy_service.exe and the DLLs it needs, in another folder."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(bin_dir):
        if name == "proxy_service.exe" or name.endswith(".dll"):
            shutil.copy(os.path.join(bin_dir, name), folder)
    return os.path.join(folder, "proxy_service.exe")


def odd_paths(bin_dir, prefix, scratch):
    """Non-ASCII and over-long paths: the program's own and the --config
    start parameter. They work, or end in a clear error; never a crash."""
    port = free_port()
    odd = os.path.join(scratch, "Pr\u00fcfung \u20ac \U0001F600")
    service = copy_program(bin_dir, odd)
    config = os.path.join(odd, "tarnis \u00fc.ini")
    with open(config, "w", encoding="utf-8") as f:
        f.write("[General]\nport=%d\nplugin_path=%s\n" % (port, windows_path(bin_dir)))
    code, text = prefix.run(service, "-install")
    check(code == 0, "-install from %r: %d %r" % (odd, code, text))
    code, text = prefix.run("sc.exe", "start", NAME, "--config", windows_path(config))
    check(code == 0, "sc start with --config %r: %d %r" % (config, code, text))
    wait_until(lambda: listening(port), STEP_TIMEOUT, "the service started with a non-ASCII --config")
    code, text = prefix.run(service, "-stop")
    check(code == 0, "-stop: %d %r" % (code, text))

    # A configuration path past the classic path limit: read where the
    # system takes long paths (wine does), else a clear "Fatal error" and the
    # service stopped.
    long_config = os.path.join(scratch, "c" * 150, "d" * 150, "tarnis.ini")
    os.makedirs(os.path.dirname(long_config), exist_ok=True)
    shutil.copy(config, long_config)
    prefix.run("sc.exe", "start", NAME, "--config", windows_path(long_config))

    def state():
        return subprocess.run([WINE, "sc.exe", "query", NAME], env=prefix.env, capture_output=True,
                              timeout=STEP_TIMEOUT).stdout

    wait_until(lambda: listening(port) or b"STOPPED" in state(), STEP_TIMEOUT,
               "the service with an over-long --config to listen or stop")
    if listening(port):
        code, text = prefix.run(service, "-stop")
        check(code == 0, "-stop: %d %r" % (code, text))
    else:
        texts = wine_debug_texts(prefix.debug_log())
        check("Fatal error: settings is not initialized\n" in texts,
              "no \"Fatal error\" for the over-long --config; the debugger output ends with:\n%s"
              % "".join(texts[-20:]))
    code, text = prefix.run(service, "-remove")
    check(code == 0, "-remove: %d %r" % (code, text))

    # A program path past the buffer the service manager is given: refused
    # before anything is registered.
    long_folder = os.path.join(scratch, "p" * 130, "q" * 130)
    service = copy_program(bin_dir, long_folder)
    code, text = prefix.run(service, "-install")
    check(code == 1 and text == "GetModuleFileName failed w/err 0x0000007a\n",
          "-install from a %d-character path: %d %r" % (len(service), code, text))
    code, text = prefix.run(service, "-remove")
    check(code == 1 and text == "OpenService failed w/err 0x00000424\n",
          "-remove after the refused install: %d %r" % (code, text))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="build-windows/bin")
    parser.add_argument("--keep", action="store_true", help="leave the prefix's wineserver running")
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    prefix = Prefix(os.path.join(os.path.dirname(bin_dir), "wine-service"))
    scratch = os.path.join(os.path.dirname(bin_dir), "wine-service-files")
    try:
        prefix.start()
        shutil.rmtree(scratch, ignore_errors=True)
        scenario(bin_dir, prefix)
        odd_paths(bin_dir, prefix, scratch)
    except TestFailure as e:
        log("FAIL: %s" % e)
        return 1
    except subprocess.TimeoutExpired as e:
        log("FAIL: %s timed out" % e.cmd)
        return 1
    finally:
        if not args.keep:
            prefix.stop()
            shutil.rmtree(scratch, ignore_errors=True)
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
