#!/usr/bin/python3
"""Hostile players and cameras against proxy_console with the rtsp plug-in;
meant for the AddressSanitizer build (it runs against any build).

Every case ends with a fresh normal session served (INIT, JOIN, WRAP,
frames) and, once its clients are gone, the proxy's open descriptors back
within 5 of where they were, its memory not grown wildly, no thread added.
Each proxy must then stop on SIGTERM with exit code 0 and no sanitizer
report in its output. Against the Windows build, under wine, the process
probes are missing: those checks and the descriptor-limit case are left out.

usage: test_hostile.py --bin BIN_DIR [unittest options]
"""
import asyncio
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zulbb  # noqa: E402
from zulbb import (Closed, FakeCamera, RawWebSocket, Session, ZulClient, frame, init,  # noqa: E402
                   rtsp_answer, rtsp_request, zul_request)

DESCRIPTOR_SLACK = 5
SETTLE_SECONDS = 10.0  # for descriptors to come back after the clients went
QUIET_SECONDS = 1.5    # how long "no answer" is waited for


def launcher():
    return zulbb.launcher_from(zulbb.BIN_DIR)


class ProxyCase(unittest.IsolatedAsyncioTestCase):
    """Cases against one proxy of their own class; each ends healthy."""

    proxy_options = {}

    @classmethod
    def setUpClass(cls):
        cls.proxy = zulbb.Proxy(launcher(), **cls.proxy_options).start()
        cls.sanitized = cls.proxy.launcher.sanitized()
        # Memory a case may leave behind: a sanitized build keeps freed
        # memory in quarantine and shadow pages.
        cls.rss_slack_kib = (160 if cls.sanitized else 48) * 1024
        # The plug-in and the resolver are loaded before anything is measured.
        asyncio.run(zulbb.normal_session(cls.proxy.listen_port))

    @classmethod
    def tearDownClass(cls):
        zulbb.check_stopped_cleanly(cls.proxy)

    @property
    def port(self):
        return self.proxy.listen_port

    async def asyncSetUp(self):
        self.assertTrue(self.proxy.alive(), "the proxy is gone before the case")
        self.descriptors_before = self.proxy.descriptors()
        self.rss_before = self.proxy.rss_kib()
        self.threads_before = self.proxy.threads()
        self.output_before = len(self.proxy.output())

    async def asyncTearDown(self):
        # Checked for every case, also one whose own checks failed.
        if self.proxy.alive():
            await self.served_and_back()

    async def served_and_back(self):
        self.assertTrue(self.proxy.alive(), "the proxy is gone:\n" + self.proxy.output()[-3000:])
        try:
            await asyncio.wait_for(zulbb.normal_session(self.port), 20)
        except (zulbb.HarnessError, Closed, asyncio.TimeoutError, OSError) as e:
            self.fail("a normal session is not served after the case: %r" % e)
        if self.descriptors_before is not None:
            deadline = time.monotonic() + SETTLE_SECONDS
            while True:
                now = self.proxy.descriptors()
                if now <= self.descriptors_before + DESCRIPTOR_SLACK or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.1)
            self.assertLessEqual(now, self.descriptors_before + DESCRIPTOR_SLACK,
                                 "open descriptors %d, %d before the case" % (now, self.descriptors_before))
        if self.rss_before is not None:
            grown = self.proxy.rss_kib() - self.rss_before
            self.assertLess(grown, self.rss_slack_kib, "the proxy's memory grew by %d KiB" % grown)
        if self.threads_before is not None:
            self.assertLessEqual(self.proxy.threads(), self.threads_before)
        self.assertIsNone(self.proxy.sanitizer_report())

    def case_output(self):
        return self.proxy.output()[self.output_before:]

    async def logged(self, pattern, timeout=zulbb.STEP_TIMEOUT):
        return await self.proxy.wait_for_output(pattern, timeout, since=self.output_before)

    async def assertLogged(self, pattern, timeout=zulbb.STEP_TIMEOUT):
        found = await self.logged(pattern, timeout)
        self.assertIsNotNone(found, "no line matching %r in:\n%s" % (pattern, self.case_output()[-3000:]))

    async def assertNoAnswer(self, client, seconds=QUIET_SECONDS):
        with self.assertRaises(asyncio.TimeoutError, msg="an answer where none may come"):
            await client.response(timeout=seconds)


# ------------------------------------------------------------ connections

class Handshakes(ProxyCase):
    async def test_a_dribbled_handshake_is_served(self):
        ws = await RawWebSocket.connect(self.port)
        # About 1.5 s for the whole request: slow, inside the open time-out.
        request = RawWebSocket.handshake_request(self.port)
        self.assertEqual(await ws.handshake(request, dribble=1.5 / len(request)), 101)
        await ws.send_text(zul_request("INIT", 5))
        answer = await ws.response()
        self.assertEqual((answer.code, answer.reason, answer.seq), (400, "Bad request", "5"))
        ws.close()

    async def test_handshakes_that_never_finish_are_dropped_while_others_are_served(self):
        stalled = []
        for i in range(60):
            ws = await RawWebSocket.connect(self.port)
            if i % 3 == 1:
                await ws.send_raw(RawWebSocket.handshake_request(self.port)[:40])
            elif i % 3 == 2:
                # Header lines forever, one now and then.
                await ws.send_raw(b"GET / HTTP/1.1\r\n")
            stalled.append(ws)
        await zulbb.normal_session(self.port)
        feeding = asyncio.ensure_future(self._feed([ws for i, ws in enumerate(stalled) if i % 3 == 2]))
        try:
            ends = await asyncio.gather(*(ws.at_end(timeout=15) for ws in stalled))
        finally:
            feeding.cancel()
        self.assertEqual(ends.count(False), 0, "handshakes still open after 15 s")
        await self.assertLogged(r"The opening handshake timed out")
        for ws in stalled:
            ws.close()

    @staticmethod
    async def _feed(sockets):
        n = 0
        while True:
            for ws in sockets:
                try:
                    await ws.send_raw(b"X-Slow-%d: 1\r\n" % n)
                except ConnectionError:
                    pass
            n += 1
            await asyncio.sleep(0.5)


class DescriptorLimit(ProxyCase):
    # The limit that the idle connections run into.
    proxy_options = {"nofile": 256}
    idle_connections = 2000

    async def test_thousands_of_idle_connections_neither_spin_nor_stop_the_proxy(self):
        if not self.proxy.launcher.can_limit_descriptors():
            self.skipTest("the launcher cannot limit descriptors")
        if not self.proxy.launcher.survives_descriptor_exhaustion():
            self.skipTest("UBSan's vptr check fails without a free descriptor; the plain build runs this case")
        sockets = []
        try:
            for _ in range(self.idle_connections):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", self.port))
                sockets.append(sock)
            await asyncio.sleep(1.0)
            cpu_before = self.proxy.cpu_seconds()
            await asyncio.sleep(3.0)
            cpu_used = self.proxy.cpu_seconds() - cpu_before if cpu_before is not None else None
            self.assertTrue(self.proxy.alive())
        finally:
            for sock in sockets:
                sock.close()
        if cpu_used is not None:
            self.assertLess(cpu_used, 0.6, "the proxy used %.2f s of CPU in 3 s while idle connections sat"
                            % cpu_used)
        # The refusal is told.
        await self.assertLogged(r"Too many open files")


# ------------------------------------------------------------ WebSocket frames

class Frames(ProxyCase):
    async def test_an_oversized_frame_closes_the_connection(self):
        # Too big on every platform alike: a 32-bit build must not take a
        # length past 32 bits for an internal error, nor cut it to 32 bits.
        cases = [
            ("2^40 bytes announced", None, 1 << 40),
            ("above the largest message", None, 32000001),
            ("a length with its top bit set", None, (1 << 63) + 5),
            ("2^32 bytes, nothing in 32 bits", None, 1 << 32),
            ("2^40 bytes in a continuation", b"ZUL/1.1 ", 1 << 40),
        ]
        for what, first, length in cases:
            with self.subTest(what):
                ws = await RawWebSocket.open(self.port)
                opcode = 0x1
                if first is not None:
                    await ws.send_frame(0x1, first, fin=False)
                    opcode = 0x0
                await ws.send_raw(RawWebSocket.frame_bytes(opcode, b"", length=length))
                await ws.send_raw(b"ZUL/1.1 INIT\r\n" * 100)
                self.assertEqual((await ws.closed())[0], 1009)
                self.assertTrue(await ws.at_end())
                ws.close()

    async def test_fragmented_messages(self):
        async with FakeCamera() as camera:
            ws = await RawWebSocket.open(self.port)
            text = zulbb.init_request(camera.port, 3, extra=[("x-note", "caf\u00e9 \u2603")]).encode()
            # Cut inside the snowman's three bytes, a ping in between.
            cut = text.index("\u2603".encode()) + 1
            await ws.send_frame(0x1, text[:10], fin=False)
            await ws.send_frame(0x9, b"ping")
            await ws.send_frame(0x0, text[10:cut], fin=False)
            for i in range(cut, len(text)):
                await ws.send_frame(0x0, text[i:i + 1], fin=i == len(text) - 1)
            fin, opcode, payload = await ws.recv_frame()
            self.assertEqual((opcode, payload), (0xA, b"ping"))
            answer = await ws.response()
            self.assertEqual((answer.code, answer.seq), (200, "3"), answer.raw)
            ws.close()
        cases = [
            ("a continuation without a start", [(0x0, b"ZUL/1.1 INIT", True)]),
            ("a new message inside a fragmented one", [(0x1, b"ZUL/1.1 ", False), (0x1, b"INIT", True)]),
            ("a fragmented ping", [(0x9, b"pi", False), (0x0, b"ng", True)]),
        ]
        for what, frames in cases:
            with self.subTest(what):
                ws = await RawWebSocket.open(self.port)
                for opcode, payload, fin in frames:
                    await ws.send_frame(opcode, payload, fin=fin)
                self.assertEqual((await ws.closed())[0], 1002)
                ws.close()

    async def test_a_text_message_that_is_not_utf8(self):
        bad = b"ZUL/1.1 INIT\r\nseq: 1\r\nproto: \xff\xfe\xc3\r\n\r\n"
        ws = await RawWebSocket.open(self.port)
        await ws.send_frame(0x1, bad)
        self.assertEqual((await ws.closed())[0], 1007)
        ws.close()
        # The same bytes as a binary message are read as a request.
        ws = await RawWebSocket.open(self.port)
        await ws.send_frame(0x2, bad)
        self.assertEqual(await ws.closed(), (1008, "No backend found"))
        ws.close()

    async def test_thousands_of_headers(self):
        async with FakeCamera() as camera:
            control = await ZulClient.open(self.port, "control")
            headers = zulbb.init_headers(camera.port)
            headers += [("x-filler-%d" % i, "value %d" % i) for i in range(5000)]
            try:
                answer = await control.request("INIT", headers, seq=8)
                self.assertEqual((answer.code, answer.seq), (200, "8"))
            except Closed as closed:
                # A bound on header lines may refuse it instead.
                self.assertEqual((closed.code, closed.reason), (1007, "Bad handshake"))
            await control.close()

    async def test_a_header_value_of_several_megabytes(self):
        control = await ZulClient.open(self.port, "control")
        try:
            await control.send(zul_request("INIT", 2, [("x-big", "v" * (3 << 20))]))
            answer = await control.response()
            self.fail("answered %r" % answer)
        except Closed as closed:
            self.assertEqual(closed.code, 1009)

    async def test_one_huge_message_of_many_headers(self):
        control = await ZulClient.open(self.port, "control")
        text = "ZUL/1.1 INIT\r\nseq: 1\r\n" + "".join("h%d: v\r\n" % i for i in range(800000)) + "\r\n"
        try:
            await control.send(text)
            answer = await control.response(timeout=30)
            self.fail("answered %r" % answer)
        except Closed as closed:
            self.assertIn(closed.code, (1007, 1009))
        if self.rss_before is not None:
            grown = self.proxy.rss_kib() - self.rss_before
            self.assertLess(grown, 32 * 1024, "the proxy's memory grew by %d KiB" % grown)


# ------------------------------------------------------------ numbers

class Numbers(ProxyCase):
    async def test_seq_beyond_32_bits_negative_signed_or_zero_padded(self):
        cases = [
            ("2147483647", "2147483647"),
            ("2147483648", None),
            ("4294967295", None),
            ("4294967296", None),
            ("99999999999999999999999999", None),
            ("-1", "4294967295"),
            ("-2147483648", "2147483648"),
            ("-2147483649", None),
            ("+5", "5"),
            ("0000000000000000000000000000042", "42"),
            ("-0", "0"),
            ("--1", None),
            ("+-1", None),
            ("12abc", "12"),
            ("", None),
            ("x", None),
        ]
        for value, echoed in cases:
            with self.subTest(seq=value):
                control = await ZulClient.open(self.port, "control")
                await control.send("ZUL/1.1 INIT\r\nseq: %s\r\n\r\n" % value)
                if echoed is None:
                    self.assertEqual(await control.closed(), (1007, "Bad handshake"))
                else:
                    answer = await control.response()
                    self.assertEqual((answer.code, answer.seq), (400, echoed))
                    await control.close()

    async def test_port_beyond_16_bits_negative_signed_or_zero_padded(self):
        async with FakeCamera() as camera:
            p = camera.port
            resolve, connect = (3000, "Failed to resolve remote"), (3000, "Failed to connect to remote")
            cases = [
                ("000%d" % p, None),
                ("+%d" % p, None),
                (str(p + 65536), resolve),
                (str(p + (1 << 32)), resolve),
                ("65536", resolve),
                ("99999999999999999999999", resolve),
                ("-1", resolve),
                ("-%d" % ((1 << 64) - p), resolve),
                ("0", connect),
            ]
            for value, closed in cases:
                with self.subTest(port=value):
                    accepted = len(camera.connections)
                    control = await ZulClient.open(self.port, "control")
                    await control.send(zulbb.init_request(value))
                    if closed is None:
                        answer = await control.response()
                        self.assertEqual(answer.code, 200)
                        await control.close()
                    else:
                        self.assertEqual(await control.closed(), closed)
                        # Never the camera's port by wrapping around.
                        self.assertEqual(len(camera.connections), accepted)


# ------------------------------------------------------------ cameras

class Cameras(ProxyCase):
    async def test_a_camera_that_sends_garbage(self):
        async def garbage(conn):
            await conn.read_request()
            await conn.send(b"\x00\xffNOT RTSP\r\n\r\n" * 1000)
            await conn.wait_closed_by_proxy(timeout=None)

        async with FakeCamera(garbage) as camera:
            session = await Session.open(self.port, camera.port)
            await session.control.send(zul_request("WRAP", 1, body=rtsp_request()))
            # The read loop ends without a word; the session is not answered.
            await self.assertNoAnswer(session.control)
            await session.control.close()
            self.assertEqual(await session.data.closed(), (1000, "remote closed"))
            self.assertTrue(await camera.connections[0].wait_closed_by_proxy())
            await self.assertLogged(r": session destroyed")

    async def test_a_header_block_that_never_ends(self):
        async def endless(conn):
            await conn.read_request()
            await conn.send(b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n")
            while True:
                await conn.send(b"X-Filler: " + b"f" * 1000 + b"\r\n")
                await asyncio.sleep(0.001)

        async with FakeCamera(endless) as camera:
            session = await Session.open(self.port, camera.port)
            await session.control.send(zul_request("WRAP", 1, body=rtsp_request()))
            # Both connections of the session, as for any failed read.
            self.assertEqual(await session.control.closed(), (1011, "Remote read error"))
            self.assertEqual(await session.data.closed(), (1011, "Remote read error"))
            await self.assertLogged(r"read rtsp: header block larger than")

    async def test_a_content_length_that_cannot_be_served(self):
        for length in ("1099511627776", "4000000000", "-1", "lots"):
            with self.subTest(content_length=length):
                async def huge(conn):
                    req = await conn.read_request()
                    await conn.send(rtsp_answer(req, headers=[("Content-Length", length)]) + b"x" * 1000)
                    await conn.wait_closed_by_proxy(timeout=None)

                async with FakeCamera(huge) as camera:
                    session = await Session.open(self.port, camera.port)
                    await session.control.send(zul_request("WRAP", 1, body=rtsp_request()))
                    self.assertEqual(await session.control.closed(), (1011, "Remote read error"))
                    self.assertEqual(await session.data.closed(), (1011, "Remote read error"))
                    self.assertTrue(await camera.connections[0].wait_closed_by_proxy())

    async def test_a_frame_cut_short_by_the_camera(self):
        whole = frame(0, b"p" * 1000)

        async def cut_short(conn):
            req = await conn.read_request()
            await conn.send(rtsp_answer(req) + frame(1, b"whole") + whole[:500])
            conn.close()

        async with FakeCamera(cut_short) as camera:
            session = await Session.open(self.port, camera.port)
            self.assertEqual((await session.rtsp()).code, 200)
            self.assertEqual(await session.data.binary_message(), frame(1, b"whole"))
            await self.assertLogged(r"read rtp: ")
            # No part of the cut frame goes out.
            with self.assertRaises(asyncio.TimeoutError):
                await session.data.binary_message(timeout=QUIET_SECONDS)
            await session.close()

    async def test_a_camera_that_accepts_and_never_answers(self):
        async def mute(conn):
            await conn.wait_closed_by_proxy(timeout=None)

        async with FakeCamera(mute) as camera:
            session = await Session.open(self.port, camera.port)
            await session.control.send(zul_request("WRAP", 1, body=rtsp_request()))
            await self.assertNoAnswer(session.control)
            # Other sessions go on meanwhile.
            await zulbb.normal_session(self.port)
            await session.data.close()
            self.assertEqual(await session.control.closed(), (1000, "remote closed"))
            self.assertTrue(await camera.connections[0].wait_closed_by_proxy())

    async def test_a_camera_that_hangs_up(self):
        async def hang_up(conn):
            req = await conn.read_request()
            await conn.send(rtsp_answer(req))
            conn.close()

        async with FakeCamera(hang_up) as camera:
            session = await Session.open(self.port, camera.port)
            self.assertEqual((await session.rtsp()).code, 200)
            await self.assertLogged(r"read headers: ")
            waiting = None
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                waiting = self.proxy.sockets_in_close_wait(camera.port)
                if not waiting:
                    break
                await asyncio.sleep(0.1)
            await session.close()
            if waiting is not None:
                self.assertEqual(waiting, 0, "the proxy keeps the hung-up camera's socket in CLOSE-WAIT")


# ------------------------------------------------------------ players

class Players(ProxyCase):
    async def test_a_player_that_stops_reading_its_data_connection(self):
        frame_payload = 60000

        async with FakeCamera(zulbb.streaming(payload_size=frame_payload, per_burst=16, interval=0.01)) as camera:
            control = await ZulClient.open(self.port, "control")
            channel = (await init(control, camera.port)).headers["channel"]
            data = await RawWebSocket.connect(self.port, rcvbuf=4096)
            self.assertEqual(await data.handshake(RawWebSocket.handshake_request(self.port, ("data",))), 101)
            await data.send_text(zul_request("JOIN", 1, [("channel", channel)]))
            self.assertEqual((await data.response()).code, 200)
            # From here on the data connection is never read.
            self.assertEqual((await control.request("WRAP", body=rtsp_request("PLAY"))).code, 200)
            peak = 0
            for _ in range(10):
                await asyncio.sleep(0.4)
                rss = self.proxy.rss_kib()
                if rss is not None:
                    peak = max(peak, rss - self.rss_before)
            await self.assertLogged(r": data connection is behind, dropping frames")
            # The control connection still answers while the data one is stuck.
            answer = await control.request("WRAP", body=rtsp_request("GET_PARAMETER", 2))
            self.assertEqual(answer.code, 200)
            self.assertIn("CSeq: 2", answer.body)
            if self.rss_before is not None:
                self.assertLess(peak, self.rss_slack_kib, "the proxy grew by %d KiB" % peak)
            await control.close()
            data.close()

    async def test_a_player_that_vanishes_while_the_camera_streams(self):
        async with FakeCamera(zulbb.streaming(payload_size=1400, per_burst=8, interval=0.002)) as camera:
            sessions = [await Session.open(self.port, camera.port) for _ in range(4)]
            for session in sessions:
                self.assertEqual((await session.rtsp("PLAY")).code, 200)
            await asyncio.sleep(0.5)
            # Reset rather than closed: no close handshake, no FIN.
            for session in sessions:
                for ws in (session.control.ws, session.data.ws):
                    sock = ws.transport.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    ws.transport.abort()
                    await ws.wait_closed()
            for conn in camera.connections:
                self.assertTrue(await conn.wait_closed_by_proxy())

    async def test_close_frames_out_of_the_ordinary_end_the_session(self):
        cases = [
            ("a normal close", struct.pack(">H", 1000) + b"bye", 1000),
            ("no payload", b"", 1000),
            ("a one-byte payload", b"\x03", 1002),
            ("a reserved code", struct.pack(">H", 1005), 1002),
            ("a code below 1000", struct.pack(">H", 999), 1002),
            ("a reason that is not UTF-8", struct.pack(">H", 1000) + b"\xff\xfe", 1002),
        ]
        async with FakeCamera() as camera:
            for what, payload, code in cases:
                with self.subTest(what):
                    control = await RawWebSocket.open(self.port)
                    await control.send_text(zulbb.init_request(camera.port))
                    channel = (await control.response()).headers["channel"]
                    data = await ZulClient.open(self.port, "data")
                    self.assertEqual((await data.request("JOIN", [("channel", channel)])).code, 200)
                    await control.send_frame(0x8, payload)
                    self.assertEqual((await control.closed())[0], code)
                    self.assertEqual(await data.closed(), (1000, "remote closed"))
                    control.close()

    async def test_a_second_init_on_one_control_connection(self):
        async with FakeCamera() as camera:
            control = await ZulClient.open(self.port, "control")
            first = await init(control, camera.port)
            second = await init(control, camera.port)
            self.assertEqual((first.code, second.code), (200, 200))
            await control.close()
            for conn in camera.connections:
                self.assertTrue(await conn.wait_closed_by_proxy(timeout=5),
                                "a camera connection stays open after its control connection closed")


# ------------------------------------------------------------ configuration

class Configuration(unittest.IsolatedAsyncioTestCase):
    """Cases that need a proxy of their own configuration."""

    async def run_proxy(self, case, wait=True, **options):
        proxy = zulbb.Proxy(launcher(), **options)
        proxy.start(wait=wait)
        try:
            await case(proxy)
        finally:
            zulbb.check_stopped_cleanly(proxy)

    async def test_an_empty_or_missing_config_keeps_the_access_check(self):
        async def case(proxy):
            await asyncio.sleep(0.5)
            if not proxy.alive():
                # Refusing to run without a config is as good.
                self.assertNotEqual(proxy.proc.returncode, 0)
                return
            proxy.wait_listening()
            async with FakeCamera(host="127.0.0.2") as camera:
                control = await ZulClient.open(proxy.listen_port, "control")
                await control.send(zulbb.init_request(camera.port, host="127.0.0.2"))
                self.assertEqual(await control.closed(), (1008, "host 127.0.0.2 is not allowed"))

        for what, options in (("empty", {"config_text": ""}),
                              ("missing", {"config_path": "/nonexistent/zul/proxy.ini"})):
            with self.subTest(what):
                await self.run_proxy(case, wait=False, **options)

    async def test_ipv6_spellings_of_a_denied_ipv4_host(self):
        async def case(proxy):
            async with FakeCamera(host="::") as camera:
                for host in ("127.0.0.1", "::1", "::ffff:127.0.0.1", "[::1]"):
                    with self.subTest(host=host):
                        control = await ZulClient.open(proxy.listen_port, "control")
                        await control.send(zulbb.init_request(camera.port, host=host))
                        # A bracketed text is no name on any platform.
                        refused = ((3000, "Failed to resolve remote") if host.startswith("[")
                                   else (1008, "host %s is not allowed" % host))
                        self.assertEqual(await control.closed(), refused)
                self.assertEqual(camera.connections, [])

        await self.run_proxy(case, allow=(), deny=("127.0.0.0/8",), default="allow")

    async def test_a_bracketed_host_names_nothing_on_any_platform(self):
        # Windows' resolver reads the address inside the brackets; an access
        # list that lets everything through shows it.
        async def case(proxy):
            async with FakeCamera(host="::") as camera:
                for host in ("[::1]", "[::ffff:127.0.0.1]", "[127.0.0.1]", "[::1]:%d" % camera.port):
                    with self.subTest(host=host):
                        control = await ZulClient.open(proxy.listen_port, "control")
                        await control.send(zulbb.init_request(camera.port, host=host))
                        self.assertEqual(await control.closed(), (3000, "Failed to resolve remote"))
                self.assertEqual(camera.connections, [])

        await self.run_proxy(case, allow=(), deny=(), default="allow")

    async def test_a_port_beyond_16_bits(self):
        low = zulbb.free_port()

        async def case(proxy):
            await asyncio.sleep(1.0)
            accepted = True
            try:
                socket.create_connection(("127.0.0.1", low), timeout=1.0).close()
            except OSError:
                accepted = False
            self.assertFalse(accepted, "port %d + 65536 listens on %d" % (low, low))

        await self.run_proxy(case, wait=False, port=low + 65536)


if __name__ == "__main__":
    zulbb.unittest_main()
