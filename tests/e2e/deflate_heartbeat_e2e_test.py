"""Compression extensions and the heartbeat seen by independent clients.

Usage: deflate_heartbeat_e2e_test.py <test server program>

The echo test server runs with --permessage-deflate --deflate-frame, or with
--heartbeat; clients are python websockets (Debian's python3-websockets) and raw
sockets with python's zlib for exact bytes.
"""

import asyncio
import base64
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import zlib

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

SERVER = sys.argv[1] if len(sys.argv) > 1 else ""
TIMEOUT = 10


class Server:
    def __init__(self, *flags):
        self.process = subprocess.Popen([SERVER, *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.errors = []
        self.reader = threading.Thread(target=self._read_errors, daemon=True)
        self.reader.start()

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line.strip())

    def wait_error(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(text in line for line in self.errors):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT * 2))


class RawClient:
    def __init__(self, port, extensions):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /chat HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Sec-WebSocket-Extensions: {extensions}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.head = head.decode().split("\r\n")

    def extension_lines(self):
        return [line for line in self.head if line.lower().startswith("sec-websocket-extensions")]

    def send_frame(self, first, payload):
        mask = b"\x01\x02\x03\x04"
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        if len(payload) < 126:
            head = bytes([first, 0x80 | len(payload)])
        else:
            head = bytes([first, 0x80 | 126]) + struct.pack("!H", len(payload))
        self.sock.sendall(head + mask + masked)

    def _need(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk

    def read_frame(self):
        self._need(2)
        first, length = self.buffer[0], self.buffer[1] & 0x7F
        at = 2
        if length == 126:
            self._need(4)
            length, at = struct.unpack("!H", self.buffer[2:4])[0], 4
        elif length == 127:
            self._need(10)
            length, at = struct.unpack("!Q", self.buffer[2:10])[0], 10
        self._need(at + length)
        payload = self.buffer[at:at + length]
        self.buffer = self.buffer[at + length:]
        return first, payload

    def closed_within(self, seconds):
        self.sock.settimeout(seconds)
        try:
            while True:
                if not self.sock.recv(4096):
                    return True
        except socket.timeout:
            return False
        except OSError:
            return True


def deflate(text, compressor):
    data = compressor.compress(text) + compressor.flush(zlib.Z_SYNC_FLUSH)
    assert data.endswith(b"\x00\x00\xff\xff")
    return data[:-4]


class Compression(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--permessage-deflate", "--deflate-frame")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, **options):
        return websockets.connect(f"ws://127.0.0.1:{self.server.port}/chat", open_timeout=TIMEOUT, close_timeout=2,
                                  max_size=2 ** 22, **options)

    # Texts that refer back into earlier ones: context takeover matters.
    TEXTS = ["quote " * 50 + str(n) + " " + "AAPL 151.20 " * (n + 1) for n in range(6)]

    def exchange(self, **options):
        async def go():
            async with self.connect(**options) as ws:
                header = ws.response_headers.get("Sec-WebSocket-Extensions")
                echoes = []
                for text in self.TEXTS:
                    await ws.send(text)
                    echoes.append(await ws.recv())
                return header, echoes
        return run(go())

    def test_default_offer_with_context_takeover_both_ways(self):
        header, echoes = self.exchange()
        self.assertEqual(header, "permessage-deflate;client_max_window_bits=15")
        self.assertEqual(echoes, self.TEXTS)

    def test_no_context_takeover_and_a_ten_bit_server_window(self):
        # A long random piece repeated twice: a 15-bit window would refer 2000 bytes
        # back, which the client's 10-bit inflater cannot follow.
        piece = base64.b64encode(os.urandom(1500)).decode()
        factory = ClientPerMessageDeflateFactory(client_no_context_takeover=True, server_max_window_bits=10,
                                                 client_max_window_bits=None)

        async def go():
            async with self.connect(extensions=[factory], compression=None) as ws:
                header = ws.response_headers.get("Sec-WebSocket-Extensions")
                for n in range(3):
                    await ws.send(piece + piece + str(n))
                    self.assertEqual(await ws.recv(), piece + piece + str(n))
                return header
        self.assertEqual(run(go()), "permessage-deflate;client_no_context_takeover;server_max_window_bits=10")

    def test_exact_response_lines_and_server_frames(self):
        client = RawClient(self.server.port, "permessage-deflate; client_no_context_takeover; server_max_window_bits=10")
        self.assertEqual(client.extension_lines(),
                         ["Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover;server_max_window_bits=10"])
        compressor = zlib.compressobj(wbits=-15)
        inflater = zlib.decompressobj(wbits=-10)
        for text in (b"hello hello hello", b"hello hello hello again"):
            client.send_frame(0xC1, deflate(text, zlib.compressobj(wbits=-15)))
            first, payload = client.read_frame()
            self.assertEqual(first, 0xC1)  # FIN, RSV1, text
            self.assertEqual(inflater.decompress(payload + b"\x00\x00\xff\xff"), text)
        del compressor

    def test_deflate_frame_only_when_permessage_is_not_offered(self):
        both = RawClient(self.server.port, "x-webkit-deflate-frame, permessage-deflate")
        self.assertEqual(both.extension_lines(), ["Sec-WebSocket-Extensions: permessage-deflate"])
        frame = RawClient(self.server.port, "x-webkit-deflate-frame")
        self.assertEqual(frame.extension_lines(), ["Sec-WebSocket-Extensions: x-webkit-deflate-frame"])
        compressor = zlib.compressobj(wbits=-15)
        inflater = zlib.decompressobj(wbits=-15)
        for text in (b"frame one frame one", b"frame one frame two"):
            frame.send_frame(0xC1, deflate(text, compressor))
            first, payload = frame.read_frame()
            self.assertEqual(first, 0xC1)
            self.assertEqual(inflater.decompress(payload + b"\x00\x00\xff\xff"), text)

    def test_invalid_window_bits_refuses_the_handshake(self):
        client = RawClient(self.server.port, "permessage-deflate; client_max_window_bits=7")
        self.assertNotIn("101", client.head[0] if client.head else "")
        self.assertTrue(client.closed_within(TIMEOUT))

    def test_corrupted_frame_ends_only_its_connection(self):
        async def go():
            async with self.connect() as bystander:
                bad = RawClient(self.server.port, "permessage-deflate")
                bad.send_frame(0xC1, b"\xff\xfe\xfd\xfc\xfb\xfa\xf9")
                self.assertTrue(bad.closed_within(TIMEOUT))
                await bystander.send("still here")
                return await bystander.recv()
        self.assertEqual(run(go()), "still here")
        self.assertTrue(self.server.wait_error("Error Deflating Frame.", TIMEOUT))


class HeartBeat(unittest.TestCase):
    def check(self, flags):
        server = Server("--heartbeat", flags)
        try:
            async def go():
                # websockets answers pings by itself.
                async with websockets.connect(f"ws://127.0.0.1:{server.port}/chat", open_timeout=TIMEOUT,
                                              close_timeout=2, ping_interval=None) as answering:
                    silent = RawClient(server.port, "none")
                    closed = await asyncio.get_running_loop().run_in_executor(None, silent.closed_within, 8)
                    await answering.send("alive")
                    return closed, await answering.recv()
            closed, echo = run(go())
            self.assertTrue(closed)
            self.assertEqual(echo, "alive")
            self.assertTrue(server.wait_error("HeartBeat Timeout exceeded.", TIMEOUT))
            self.assertEqual(sum("HeartBeat Timeout exceeded." in line for line in server.errors), 1)
        finally:
            server.stop()

    def test_interval_shorter_than_timeout(self):
        self.check("1,2")

    def test_interval_longer_than_timeout(self):
        self.check("2,1")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
