"""Black-box tests of the WebSocket server with independent clients.

Usage: server_e2e_test.py <test server program> <web folder>

The test server binds 127.0.0.1 on a free port, prints it, echoes every message
and stops when its standard input closes. Clients: python websockets (Debian's
python3-websockets) for the upgrade, curl for plain GETs.
"""

import asyncio
import os
import select
import socket
import subprocess
import sys
import unittest

import websockets

SERVER = sys.argv[1] if len(sys.argv) > 1 else ""
WEB = sys.argv[2] if len(sys.argv) > 2 else ""
PORT = 0
TIMEOUT = 10


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))


def curl(path):
    """Raw response (head and body) of a GET, and curl's exit code."""
    done = subprocess.run(
        ["curl", "-s", "-i", "--max-time", str(TIMEOUT), f"http://127.0.0.1:{PORT}{path}"],
        capture_output=True, timeout=TIMEOUT + 5)
    return done.stdout, done.returncode


def served_text(name):
    with open(os.path.join(WEB, name), "rb") as file:
        text = file.read()
    for placeholder, value in ((b"{%host%}", b"127.0.0.1"), (b"{%port%}", str(PORT).encode()), (b"{%ssl%}", b"")):
        text = replace_ignoring_case(text, placeholder, value)
    return text


def replace_ignoring_case(text, old, new):
    result, lower, start = b"", text.lower(), 0
    while True:
        found = lower.find(old, start)
        if found < 0:
            return result + text[start:]
        result += text[start:found] + new
        start = found + len(old)


class Handshake(unittest.TestCase):
    def connect(self, **options):
        return websockets.connect(f"ws://127.0.0.1:{PORT}/chat", open_timeout=TIMEOUT, close_timeout=2,
                                  **options)

    def test_upgrade_without_subprotocol(self):
        async def scenario():
            async with self.connect() as ws:
                self.assertIsNone(ws.subprotocol)
                self.assertEqual(ws.response_headers["Server"], "qvrWebSockets 4.5.2")
                self.assertNotIn("Sec-WebSocket-Protocol", ws.response_headers)
        run(scenario())

    def test_upgrade_negotiates_the_first_supported_subprotocol(self):
        async def scenario():
            async with self.connect(subprotocols=["superchat", "chat"]) as ws:
                self.assertEqual(ws.subprotocol, "chat")
        run(scenario())

    def test_unsupported_subprotocol_is_refused_without_response(self):
        async def scenario():
            with self.assertRaises(websockets.exceptions.InvalidHandshake) as refused:
                async with self.connect(subprotocols=["nope"]):
                    pass
            # The server wrote nothing: no HTTP status came back.
            self.assertNotIsInstance(refused.exception, websockets.exceptions.InvalidStatusCode)
        run(scenario())

    def test_origin_is_not_required(self):
        async def scenario():
            async with self.connect(origin="http://anywhere.example") as ws:
                self.assertIsNone(ws.subprotocol)
        run(scenario())


class Messages(unittest.TestCase):
    """The echo server's frames as an independent client sees them."""

    def connect(self, port=None):
        return websockets.connect(f"ws://127.0.0.1:{port or PORT}/", open_timeout=TIMEOUT, close_timeout=2,
                                  max_size=2 ** 22)

    def test_text_and_binary_are_echoed(self):
        async def scenario():
            async with self.connect() as ws:
                for message in ["Hello", "h\u00e9llo \u20ac \U0001F600", "", "x" * 70000, b"\x00\x01\xff", b""]:
                    await ws.send(message)
                    self.assertEqual(await ws.recv(), message)
        run(scenario())

    def test_fragmented_message_arrives_whole(self):
        async def scenario():
            async with self.connect() as ws:
                await ws.send(["Hel", "lo", " world"])
                self.assertEqual(await ws.recv(), "Hello world")
                await ws.send([b"\x01", b"\x02\x03"])
                self.assertEqual(await ws.recv(), b"\x01\x02\x03")
        run(scenario())

    def test_pings_are_answered(self):
        async def scenario():
            async with self.connect() as ws:
                for payload in [b"", b"x", b"y" * 125]:
                    pong = await ws.ping(payload)
                    await asyncio.wait_for(pong, TIMEOUT)
        run(scenario())

    def test_many_messages_keep_their_order(self):
        async def scenario():
            async with self.connect() as ws:
                for i in range(500):
                    await ws.send(str(i))
                for i in range(500):
                    self.assertEqual(await ws.recv(), str(i))
        run(scenario())

    def test_client_close_without_clean_disconnect_drops_the_socket(self):
        async def scenario():
            ws = await self.connect()
            await ws.close()
            # The server closes its socket without answering the close frame.
            self.assertEqual(ws.close_code, 1006)
        run(scenario())

    def test_client_close_with_clean_disconnect_is_answered(self):
        with ServerProcess("--clean-disconnect") as port:
            async def scenario():
                ws = await self.connect(port)
                await ws.send("ping")
                self.assertEqual(await ws.recv(), "ping")
                await ws.close(code=1001)
                self.assertEqual(ws.close_code, 1000)
            run(scenario())


class PlainGet(unittest.TestCase):
    def test_base_script_is_served_with_the_exact_head(self):
        if not os.path.exists(os.path.join(WEB, "qvrWebSockets.js")):
            self.skipTest("web/qvrWebSockets.js is not there")
        response, code = curl("/qvrWebSockets.js")
        self.assertEqual(code, 0)
        head = (b"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n"
                b"Content-Type: text/javascript; charset=utf-8\r\nServer: qvrWebSockets 4.5.2\r\n\r\n")
        self.assertEqual(response, head + served_text("qvrWebSockets.js") + b"\r\n\r\n")

    def test_missing_page_is_404(self):
        response, code = curl("/missing.html")
        self.assertEqual(code, 0)
        self.assertEqual(response, b"HTTP/1.1 404 Not Found\r\n\r\n")

    def test_favicon_is_closed_without_answer(self):
        response, code = curl("/favicon.ico")
        self.assertEqual(response, b"")
        self.assertEqual(code, 52)  # curl: empty reply from server


class RawSocket(unittest.TestCase):
    def test_garbage_first_request_closes_only_that_connection(self):
        with socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT) as raw:
            raw.sendall(b"\x00\xff\x13garbage\r\n\r\n")
            self.assertEqual(raw.recv(100), b"")

        async def scenario():
            async with websockets.connect(f"ws://127.0.0.1:{PORT}/", open_timeout=TIMEOUT, close_timeout=2):
                pass
        run(scenario())


class ServerProcess:
    """The test server with the given options: its port while the block runs; on
    leaving, its input is closed and it must exit cleanly."""

    def __init__(self, *options):
        self.options = options

    def __enter__(self):
        self.process = subprocess.Popen([SERVER, *self.options], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], TIMEOUT)
        if not ready:
            self.process.kill()
            raise RuntimeError("test server did not report its port")
        return int(self.process.stdout.readline())

    def __exit__(self, *error):
        self.process.stdin.close()
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise RuntimeError("test server did not stop when its input closed")
        if self.process.returncode != 0:
            raise RuntimeError(f"test server exited with {self.process.returncode}")
        return False


def main():
    global PORT
    with ServerProcess() as port:
        PORT = port
        program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
