#!/usr/bin/python3
"""The ZUL protocol end to end: proxy_console with the real rtsp plug-in,
players and a fake camera on loopback.

usage: test_protocol.py --bin BIN_DIR [unittest options]
"""
import asyncio
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zulbb  # noqa: E402
from zulbb import FakeCamera, RawWebSocket, Session, ZulClient, frame, init, rtsp_answer  # noqa: E402

UNRESOLVABLE = "nonexistent.invalid"


class Protocol(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = zulbb.Proxy(zulbb.launcher_from(zulbb.BIN_DIR), allow=("127.0.0.1", UNRESOLVABLE)).start()

    @classmethod
    def tearDownClass(cls):
        zulbb.check_stopped_cleanly(cls.proxy)

    @property
    def port(self):
        return self.proxy.listen_port

    async def control(self):
        return await ZulClient.open(self.port, "control")

    def assertAnswer(self, answer, code, reason, seq):
        self.assertEqual((answer.version, answer.code, answer.reason, answer.seq), ("1.1", code, reason, str(seq)),
                         answer.raw)

    async def test_handshake_selects_only_control_or_data_as_first_subprotocol(self):
        cases = [
            (["control"], 101, "control"),
            (["data"], 101, "data"),
            (["data", "control"], 101, "data"),
            (["Control"], 400, None),
            (["video", "control"], 400, None),
            ([], 400, None),
        ]
        for requested, status, selected in cases:
            with self.subTest(requested=requested):
                ws = await RawWebSocket.connect(self.port)
                try:
                    got = await ws.handshake(RawWebSocket.handshake_request(self.port, requested))
                    self.assertEqual(got, status)
                    self.assertEqual(ws.response_headers.get("sec-websocket-protocol"), selected)
                finally:
                    ws.close()

    async def test_init_answers_200_with_channel_and_seq(self):
        async with FakeCamera() as camera:
            control = await self.control()
            answer = await control.request("INIT", zulbb.init_headers(camera.port), seq=7)
            self.assertAnswer(answer, 200, "OK", 7)
            # The seq line first, then only the channel, no body.
            self.assertEqual([name for name, _ in answer.header_list], ["seq", "channel"])
            self.assertRegex(answer.headers["channel"], r"^127\.0\.0\.1-\d+ \d+$")
            self.assertEqual(answer.body, "")
            await camera.next_connection()
            await control.close()

    async def test_init_without_proto_is_a_bad_request_and_the_connection_goes_on(self):
        async with FakeCamera() as camera:
            control = await self.control()
            answer = await control.request("INIT", [("host", "127.0.0.1"), ("port", camera.port)], seq=12)
            self.assertAnswer(answer, 400, "Bad request", 12)
            self.assertAnswer(await init(control, camera.port), 200, "OK", control.seq)
            await control.close()

    async def test_init_failures_close_the_control_connection(self):
        cases = [
            ("unknown protocol", "nosuchproto", "127.0.0.1", None, 1008, "No backend found"),
            ("refused host", "rtsp", "10.1.2.3", None, 1008, "host 10.1.2.3 is not allowed"),
            ("unresolvable host", "rtsp", UNRESOLVABLE, None, 3000, "Failed to resolve remote"),
            ("refused connect", "rtsp", "127.0.0.1", zulbb.closed_port(), 3000, "Failed to connect to remote"),
        ]
        async with FakeCamera() as camera:
            for what, proto, host, port, code, reason in cases:
                with self.subTest(what):
                    control = await self.control()
                    await control.send(zulbb.init_request(port or camera.port, host=host, proto=proto))
                    self.assertEqual(await control.closed(), (code, reason))

    async def test_join_answers(self):
        async with FakeCamera() as camera:
            control = await self.control()
            channel = (await init(control, camera.port)).headers["channel"]
            cases = [
                ("the session's channel", "JOIN", [("channel", channel)], 200, "OK"),
                ("an unknown channel", "JOIN", [("channel", channel + "0")], 404, "Control connection not found"),
                ("no channel", "JOIN", [], 400, "Bad request"),
                ("not JOIN", "INIT", [("channel", channel), ("proto", "rtsp")], 400, "Bad request"),
            ]
            for what, command, headers, code, reason in cases:
                with self.subTest(what):
                    data = await ZulClient.open(self.port, "data")
                    self.assertAnswer(await data.request(command, headers, seq=33), code, reason, 33)
                    if code != 200:
                        await data.close()
            await control.close()

    async def test_wrap_is_answered_with_the_cameras_reply_and_the_requests_seq(self):
        sdp = b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\n"

        async def camera_behaviour(conn):
            while (req := await conn.read_request(timeout=None)) is not None:
                await conn.send(rtsp_answer(req, headers=[("Content-Type", "application/sdp")], body=sdp))

        async with FakeCamera(camera_behaviour) as camera:
            session = await Session.open(self.port, camera.port)
            body = zulbb.rtsp_request("DESCRIBE", 5)
            answer = await session.control.request("WRAP", body=body, seq=41)
            self.assertAnswer(answer, 200, "OK", 41)
            self.assertEqual(answer.body.encode(), rtsp_answer(body.encode(), headers=[
                ("Content-Type", "application/sdp")], body=sdp))
            # The request reached the camera byte for byte.
            self.assertEqual(camera.connections[0].requests, [body.encode()])
            await session.close()

    async def test_frames_arrive_as_binary_messages_on_the_data_connection(self):
        frames = [frame(0, b"first"), frame(1, b""), frame(0, bytes(range(256)) * 4)]

        async def camera_behaviour(conn):
            req = await conn.read_request()
            # Frames in one segment with the answer, and one split in two.
            await conn.send(b"".join(frames) + rtsp_answer(req) + frames[0][:3])
            await asyncio.sleep(0.05)
            await conn.send(frames[0][3:])
            await conn.wait_closed_by_proxy(timeout=None)

        async with FakeCamera(camera_behaviour) as camera:
            session = await Session.open(self.port, camera.port)
            self.assertEqual((await session.rtsp("PLAY")).code, 200)
            got = [await session.data.binary_message() for _ in range(4)]
            self.assertEqual(got, frames + [frames[0]])
            await session.close()

    async def test_wrap_with_an_empty_body_is_a_bad_request(self):
        async with FakeCamera() as camera:
            session = await Session.open(self.port, camera.port)
            self.assertAnswer(await session.control.request("WRAP", seq=9), 400, "Bad request", 9)
            # The session is still served.
            self.assertEqual((await session.rtsp()).code, 200)
            await session.close()

    async def test_a_message_that_does_not_parse_closes_with_1007(self):
        cases = [
            ("control", "no version prefix", "INIT\r\nseq: 1\r\n\r\n"),
            ("control", "no seq", "ZUL/1.1 INIT\r\nproto: rtsp\r\n\r\n"),
            ("control", "no blank line", "ZUL/1.1 INIT\r\nseq: 1\r\n"),
            ("data", "no seq", "ZUL/1.1 JOIN\r\nchannel: x\r\n\r\n"),
        ]
        for subprotocol, what, text in cases:
            with self.subTest(subprotocol=subprotocol, what=what):
                client = await ZulClient.open(self.port, subprotocol)
                await client.send(text)
                self.assertEqual(await client.closed(), (1007, "Bad handshake"))

    async def test_closing_one_connection_closes_the_other_with_remote_closed(self):
        for closing in ("control", "data"):
            with self.subTest(closing=closing):
                async with FakeCamera() as camera:
                    session = await Session.open(self.port, camera.port)
                    first, other = ((session.control, session.data) if closing == "control"
                                    else (session.data, session.control))
                    await first.close()
                    self.assertEqual(await other.closed(), (1000, "remote closed"))
                    # And the camera connection goes with the session.
                    self.assertTrue(await camera.connections[0].wait_closed_by_proxy())


class BrokenPlugins(unittest.IsolatedAsyncioTestCase):
    """A plug-in file that does not load, and a library without create, in
    the configured plug-in folder (the real rtsp plug-in is found in the
    working folder, searched next)."""

    async def test_are_refused_with_the_plugin_hosts_texts_and_the_proxy_serves_on(self):
        launcher = zulbb.launcher_from(zulbb.BIN_DIR)
        folder = tempfile.mkdtemp(prefix="zulbb_plugins_")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "zul_garbage" + launcher.library_suffix), "wb") as f:
            f.write(b"MZ this is no library" * 50)
        shutil.copy(launcher.library_without_create, os.path.join(folder, "zul_nocreate" + launcher.library_suffix))
        proxy = zulbb.Proxy(launcher, config_text="[General]\nplugin_path=%s\n[ACL]\nallow=127.0.0.1\n"
                            % launcher.program_path(folder)).start()
        try:
            async with FakeCamera() as camera:
                for proto, line in (("garbage", "failed to load plugin zul_garbage"),
                                    ("nocreate", "Cannot load symbol create: ")):
                    with self.subTest(proto):
                        control = await ZulClient.open(proxy.listen_port, "control")
                        await control.send(zulbb.init_request(camera.port, proto=proto))
                        self.assertEqual(await control.closed(), (1008, "No backend found"))
                        self.assertIsNotNone(await proxy.wait_for_output(re.escape(line)), proxy.output()[-3000:])
                # The system's own text for the missing export.
                self.assertRegex(proxy.output(), "Cannot load symbol create: .*(%s)" % launcher.missing_export_text)
                control = await ZulClient.open(proxy.listen_port, "control")
                self.assertEqual((await init(control, camera.port)).code, 200)
                await control.close()
        finally:
            zulbb.check_stopped_cleanly(proxy)


if __name__ == "__main__":
    zulbb.unittest_main()
