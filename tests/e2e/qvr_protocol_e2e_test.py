"""Black-box tests of the message protocol server with an independent client.

Usage: qvr_protocol_e2e_test.py <qvr_test_server program>

The program listens on 127.0.0.1 on a free port (--port 0), says
"listening on port N" on standard error, and serves the subprotocol
"qvr.jsonrpc". Client: python websockets (Debian's python3-websockets).
Every text is compared byte for byte.
"""

import asyncio
import itertools
import json
import re
import subprocess
import sys
import threading
import unittest

import websockets

SERVER = sys.argv[1] if len(sys.argv) > 1 else ""
PORT = 0
TIMEOUT = 10
PROTOCOL = "qvr.jsonrpc"
CALLS = itertools.count(1)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def ack(id):
    return '{"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":"%s"}' % id


def event(channel, message):
    return '{"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"%s","message":"%s"}}' % (channel, message)


def publish(channel, message, queue="queueLevel0", id=None):
    text = ('{"jsonrpc":"2.0","method":"qvr@publish","params":{"channel":"%s","message":"%s","queue":"%s"}'
            % (channel, message, queue))
    return text + (',"id":"%s"}' % id if id else "}")


def subscribe(channel, id=None):
    text = '{"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"%s"}' % channel
    return text + (',"id":"%s"}' % id if id else "}")


def subscribed(channel, id=None):
    text = '{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"%s"}' % channel
    return text + (',"id":"%s"}' % id if id else "}")


METHOD_NOT_FOUND = ('{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found. The method does not '
                    'exist / is not available."},"qos":"qosLevel0","id":"%s"}')


class Client:
    """One connection: its session Guid and bounded reads."""

    def __init__(self, ws, session):
        self.ws = ws
        self.session = session
        self.guid = session[len('{"jsonrpc":"2.0","result":{"method":"qvr@session","message":"'):][:32]

    async def send(self, text):
        await self.ws.send(text)

    async def next(self):
        return await asyncio.wait_for(self.ws.recv(), TIMEOUT)

    async def nothing_more(self, test):
        """Nothing else was sent: the next text answers a probe sent now."""
        await self.send('{"jsonrpc":"2.0","method":"qvr@protocol"}')
        test.assertEqual(await self.next(), PROTOCOL)

    async def events(self, test, expected):
        """Waits (bounded) until the server's event log of this connection ends with expected."""
        for _ in range(50):
            id = "events%d" % next(CALLS)
            await self.send('{"jsonrpc":"2.0","method":"events","id":"%s"}' % id)
            test.assertEqual(await self.next(), ack(id))
            answer = json.loads(await self.next())
            test.assertEqual(answer["id"], id)
            if answer["result"][-len(expected):] == expected:
                return
            await asyncio.sleep(0.02)
        test.fail("events never ended with %r: %r" % (expected, answer["result"]))


class QvrProtocol(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.sockets = []

    async def asyncTearDown(self):
        for ws in self.sockets:
            await ws.close()

    async def connect(self):
        ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/qvr", subprotocols=[PROTOCOL],
                                      open_timeout=TIMEOUT, close_timeout=2)
        self.sockets.append(ws)
        self.assertEqual(ws.subprotocol, PROTOCOL)
        session = await asyncio.wait_for(ws.recv(), TIMEOUT)
        return Client(ws, session)

    async def test_session_text_on_connect(self):
        client = await self.connect()
        self.assertRegex(client.guid, r"^[0-9A-F]{32}$")
        self.assertEqual(client.session,
                         '{"jsonrpc":"2.0","result":{"method":"qvr@session","message":"%s"},'
                         '"qos":"qosLevel0","id":"%s"}' % (client.guid, client.guid))
        await client.events(self, ["connect"])

    async def test_subscribe_with_id_acknowledges_replies_and_raises_the_event(self):
        client = await self.connect()
        await client.send(subscribe("news", "1"))
        self.assertEqual(await client.next(), ack("1"))
        self.assertEqual(await client.next(), subscribed("news", "1"))
        await client.events(self, ["subscription:news"])

    async def test_subscribe_two_channels_only_the_first_reply_has_the_id(self):
        client = await self.connect()
        await client.send(subscribe("a,b", "2"))
        self.assertEqual(await client.next(), ack("2"))
        self.assertEqual(await client.next(), subscribed("a", "2"))
        self.assertEqual(await client.next(), subscribed("b"))

    async def test_publish_reaches_the_subscribed_publisher_and_not_others(self):
        publisher, other = await self.connect(), await self.connect()
        await publisher.send(subscribe("pub"))
        self.assertEqual(await publisher.next(), subscribed("pub"))
        await publisher.send(publish("pub", "m", id="p"))
        self.assertEqual(await publisher.next(), ack("p"))
        self.assertEqual(await publisher.next(), event("pub", "m"))
        await other.nothing_more(self)

    async def test_broadcast_with_and_without_channel(self):
        sender, listener = await self.connect(), await self.connect()
        await sender.send('{"jsonrpc":"2.0","method":"qvr@broadcast","params":{"message":"all"}}')
        everyone = '{"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"","message":"all"}}'
        self.assertEqual(await sender.next(), everyone)
        self.assertEqual(await listener.next(), everyone)

        await listener.send(subscribe("room"))
        self.assertEqual(await listener.next(), subscribed("room"))
        await sender.send('{"jsonrpc":"2.0","method":"qvr@broadcast","params":{"channel":"room","message":"x"},'
                          '"id":"b"}')
        self.assertEqual(await sender.next(), ack("b"))
        self.assertEqual(await listener.next(),
                         '{"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"room","message":"x"},"id":"b"}')
        await sender.nothing_more(self)

    async def test_message_raises_on_message(self):
        client = await self.connect()
        await client.send('{"jsonrpc":"2.0","method":"qvr@message","params":{"message":"hi"},"id":"4"}')
        self.assertEqual(await client.next(), ack("4"))
        await client.events(self, ["message:hi"])

    async def test_protocol_request_gets_the_plain_name(self):
        client = await self.connect()
        await client.send('{"jsonrpc":"2.0","method":"qvr@protocol","id":"3"}')
        self.assertEqual(await client.next(), ack("3"))
        self.assertEqual(await client.next(), "qvr.jsonrpc")

    async def test_call_results_and_errors(self):
        client = await self.connect()
        cases = [
            ('{"jsonrpc":"2.0","method":"sum","params":"1,2","id":"9"}',
             '{"jsonrpc":"2.0","result":"3","qos":"qosLevel0","id":"9"}'),
            ('{"jsonrpc":"2.0","method":"sum","params":[4,5],"id":"10"}',
             '{"jsonrpc":"2.0","result":"9","qos":"qosLevel0","id":"10"}'),
            ('{"jsonrpc":"2.0","method":"fail","params":"why","id":"11"}',
             '{"jsonrpc":"2.0","error":{"code":-32000,"message":"Failure","data":"why"},"qos":"qosLevel0","id":"11"}'),
            ('{"jsonrpc":"2.0","method":"mul","params":"2,3","id":"12"}', METHOD_NOT_FOUND % "12"),
        ]
        for request, answer in cases:
            with self.subTest(request=request):
                await client.send(request)
                id = json.loads(request)["id"]
                self.assertEqual(await client.next(), ack(id))
                self.assertEqual(await client.next(), answer)

    async def test_notification_is_raised_and_not_answered(self):
        client = await self.connect()
        await client.send('{"jsonrpc":"2.0","method":"ping","params":"now"}')
        await client.nothing_more(self)
        await client.events(self, ["notification:ping:now"])

    async def test_retained_messages_are_replayed_to_new_subscribers(self):
        publisher = await self.connect()
        for queue, replayed in (("queueLevel1", ["m2"]), ("queueLevel2", ["m1", "m2"])):
            with self.subTest(queue=queue):
                channel = "retained-" + queue
                await publisher.send(publish(channel, "m1", queue, "a"))
                self.assertEqual(await publisher.next(), ack("a"))
                await publisher.send(publish(channel, "m2", queue, "b"))
                self.assertEqual(await publisher.next(), ack("b"))
                subscriber = await self.connect()
                await subscriber.send(subscribe(channel))
                self.assertEqual(await subscriber.next(), subscribed(channel))
                for message in replayed:
                    self.assertEqual(await subscriber.next(), event(channel, message))
                await subscriber.nothing_more(self)

    async def test_qos_level_2_receipt_and_release(self):
        client = await self.connect()
        await client.send('{"jsonrpc":"2.0","method":"qvr@message","params":{"message":"held"},'
                          '"qos":"qosLevel2","id":"5"}')
        self.assertEqual(await client.next(), '{"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"5"}')
        await client.nothing_more(self)
        await client.send('{"jsonrpc":"2.0","method":"qvr@pubrel","qos":"qosLevel2","id":"5"}')
        self.assertEqual(await client.next(), ack("5"))
        await client.events(self, ["message:held"])
        await client.send('{"jsonrpc":"2.0","method":"qvr@pubrel","qos":"qosLevel2","id":"5"}')
        self.assertEqual(await client.next(), ack("5"))
        await client.nothing_more(self)

    async def test_transaction_commit_and_rollback(self):
        client = await self.connect()
        await client.send(subscribe("tx"))
        self.assertEqual(await client.next(), subscribed("tx"))
        for finish in ("qvr@commit", "qvr@rollback"):
            with self.subTest(finish=finish):
                await client.send('{"jsonrpc":"2.0","method":"qvr@transaction","params":{"channel":"tx"},"id":"t"}')
                self.assertEqual(await client.next(), ack("t"))
                await client.send(publish("tx", "one", id="1"))
                await client.send(publish("tx", "two", id="2"))
                self.assertEqual(await client.next(), ack("1"))
                self.assertEqual(await client.next(), ack("2"))
                await client.nothing_more(self)
                await client.send('{"jsonrpc":"2.0","method":"%s","params":{"channel":"tx"}}' % finish)
                if finish == "qvr@commit":
                    self.assertEqual(await client.next(), event("tx", "one"))
                    self.assertEqual(await client.next(), event("tx", "two"))
                await client.nothing_more(self)
                await client.events(self, ["notification:%s:{\"channel\":\"tx\"}" % finish])

    async def test_wildcard_subscription(self):
        known, client = await self.connect(), await self.connect()
        await known.send(subscribe("sport.football,sport.tennis"))
        self.assertEqual(await known.next(), subscribed("sport.football"))
        self.assertEqual(await known.next(), subscribed("sport.tennis"))
        await known.events(self, ["subscription:sport.football"])
        await client.send(subscribe("SPORT.*"))
        replies = {await client.next(), await client.next()}
        self.assertEqual(replies, {subscribed("sport.football"), subscribed("sport.tennis")})
        await known.send(publish("sport.tennis", "ace"))
        self.assertEqual(await client.next(), event("sport.tennis", "ace"))

    async def test_unsubscribe_all(self):
        client, publisher = await self.connect(), await self.connect()
        await client.send(subscribe("u1,u2"))
        self.assertEqual(await client.next(), subscribed("u1"))
        self.assertEqual(await client.next(), subscribed("u2"))
        await client.events(self, ["subscription:u1"])
        await client.send('{"jsonrpc":"2.0","method":"qvr@unsubscribe_all","id":"x"}')
        self.assertEqual(await client.next(), ack("x"))
        await client.events(self, ["unsubscription:u1", "unsubscription:u2"])
        await publisher.send(publish("u1", "late"))
        await publisher.send(publish("u2", "late"))
        await publisher.nothing_more(self)
        await client.nothing_more(self)

    async def test_malformed_text_leaves_the_connection_open(self):
        client = await self.connect()
        await client.send("not json")
        await client.send('{"jsonrpc":"1.0","method":"x","id":"1"}')
        await client.send('{"jsonrpc":"2.0","method":"qvr@protocol","id":"after"}')
        self.assertEqual(await client.next(), ack("after"))
        self.assertEqual(await client.next(), PROTOCOL)


def main():
    global PORT
    server = subprocess.Popen([SERVER, "--port", "0"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stderr.readline()
        found = re.match(r"listening on port (\d+)", line)
        if not found:
            print("test server did not start: %r" % line, file=sys.stderr)
            return 1
        PORT = int(found.group(1))
        # Later lines (errors the server reports) are passed on, so the pipe never fills.
        threading.Thread(target=lambda: [sys.stderr.write(rest) for rest in server.stderr], daemon=True).start()
        result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
        return 0 if result.wasSuccessful() else 1
    finally:
        server.terminate()
        try:
            server.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
