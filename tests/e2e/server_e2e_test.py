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


def main():
    global PORT
    server = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ready, _, _ = select.select([server.stdout], [], [], TIMEOUT)
        if not ready:
            print("test server did not report its port", file=sys.stderr)
            return 1
        PORT = int(server.stdout.readline())
        program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
        ok = program.result.wasSuccessful()
    finally:
        server.stdin.close()
        try:
            server.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            server.kill()
            print("test server did not stop when its input closed", file=sys.stderr)
            return 1
    if server.returncode != 0:
        print(f"test server exited with {server.returncode}", file=sys.stderr)
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
