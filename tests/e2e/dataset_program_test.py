"""Black-box tests of the brevane-grid program, headless, with an independent client.

Usage: dataset_program_test.py <brevane-grid program>

Each test starts the program with --headless --port 0 on a fresh table, reads the
bound port from its standard error ("listening on port N") and speaks the dataset
protocol "dataset.qvr.jsonrpc" with python websockets (Debian's
python3-websockets). Standard output carries the log lines, one per line.
"""

import asyncio
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import websockets

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else ""
SUBPROTOCOL = "dataset.qvr.jsonrpc"
TIMEOUT = 20  # generous: the machine may be shared
# Long enough that the simulator never steps during a test that needs a still table.
STILL = "3600000"

METADATA = (
    '{"jsonrpc":"2.0","result":{"method":"qvr@metadata","channel":"","dataset_name":"cdsQuotes","metadata":{'
    '"field0":{"fieldname":"ID","datatype":"ftInteger","datasize":4,"keyfield":true},'
    '"field1":{"fieldname":"NAME","datatype":"ftString","datasize":31,"keyfield":false},'
    '"field2":{"fieldname":"EXCHANGE","datatype":"ftString","datasize":31,"keyfield":false},'
    '"field3":{"fieldname":"OPEN","datatype":"ftFloat","datasize":8,"keyfield":false},'
    '"field4":{"fieldname":"HIGH","datatype":"ftFloat","datasize":8,"keyfield":false},'
    '"field5":{"fieldname":"LOW","datatype":"ftFloat","datasize":8,"keyfield":false},'
    '"field6":{"fieldname":"LAST","datatype":"ftFloat","datasize":8,"keyfield":false},'
    '"field7":{"fieldname":"CHANGE","datatype":"ftFloat","datasize":8,"keyfield":false}}}}')
START = ('{"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@start","dataset_name":"cdsQuotes",'
         '"dataset_recordcount":%d}}')
END = '{"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@end","dataset_name":"cdsQuotes"}}'
PRICE = r'"-?\d+,\d\d"'
RECORD = re.compile(
    r'\{"jsonrpc":"2\.0","result":\{"method":"qvr@dataset","channel":"(?P<channel>qvr@dataset@(?:update|delete))",'
    r'(?:"updatemode":"upWhereAll",)?"dataset_name":"cdsQuotes","dataset_recno":(?P<recno>\d+),'
    r'"dataset_encode_base64":false,"dataset":\{"ID":(?P<id>-?\d+),"NAME":"[^"]*","EXCHANGE":"[^"]*",'
    r'"OPEN":' + PRICE + ',"HIGH":' + PRICE + ',"LOW":' + PRICE + ',"LAST":' + PRICE + ',"CHANGE":' + PRICE +
    r'\}\}\}$')
LOG_LINE = re.compile(
    r'^(Connected: [0-9A-F]{32}|Disconnected \(\d+\): [0-9A-F]{32}|Error: [0-9A-F]{32}:.*|'
    r'Message Received \([0-9A-F]{32}\): .*|Subscribed: [0-9A-F]{32}:.*|Unsubscribed: [0-9A-F]{32}:.*)$')


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT * 3))


def price(text):
    return float(text.replace(",", "."))


def record(text):
    """The "dataset" object of a record message, prices as numbers; checks the exact form."""
    match = RECORD.match(text)
    if not match:
        raise AssertionError("not a record message: " + text)
    result = json.loads(text)["result"]
    fields = result["dataset"]
    for name in ("OPEN", "HIGH", "LOW", "LAST", "CHANGE"):
        fields[name] = price(fields[name])
    fields["_channel"] = result["channel"]
    fields["_recno"] = result["dataset_recno"]
    fields["_updatemode"] = result.get("updatemode")
    return fields


def send_record(kind, dataset):
    return json.dumps({"jsonrpc": "2.0", "result": {"method": "qvr@dataset", "channel": "qvr@dataset@" + kind,
                                                     "dataset": dataset}}, separators=(",", ":"))


def subscribe(channel):
    return '{"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"%s"}}' % channel


class Program:
    """The program, running headless on a free port; its output lines gathered by threads."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([PROGRAM, "--headless", "--port", "0", *arguments],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = queue.Queue()
        self.stderr = []
        self.stderr_changed = threading.Condition()
        self.threads = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for thread in self.threads:
            thread.start()
        line = self.wait_stderr(lambda line: line.startswith("listening on port "))
        self.port = int(line.rsplit(" ", 1)[1])

    def _read_stdout(self):
        for line in self.process.stdout:
            self.stdout.put(line.decode().rstrip("\n"))
        self.stdout.put(None)

    def _read_stderr(self):
        for line in self.process.stderr:
            with self.stderr_changed:
                self.stderr.append(line.decode().rstrip("\n"))
                self.stderr_changed.notify_all()
        with self.stderr_changed:
            self.stderr.append(None)
            self.stderr_changed.notify_all()

    def wait_stderr(self, predicate):
        """The first standard error line that satisfies predicate; fails on end or time-out."""
        deadline = time.monotonic() + TIMEOUT
        with self.stderr_changed:
            while True:
                for line in self.stderr:
                    if line is None:
                        raise AssertionError("program ended; standard error: %r" % self.stderr)
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such line on standard error: %r" % self.stderr)
                self.stderr_changed.wait(left)

    def log_line(self):
        line = self.stdout.get(timeout=TIMEOUT)
        if line is None:
            raise AssertionError("standard output ended")
        return line

    def url(self):
        return "ws://127.0.0.1:%d/" % self.port

    def stop(self, sig=signal.SIGINT):
        """Sends the signal; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=TIMEOUT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            for thread in self.threads:
                thread.join(timeout=TIMEOUT)
            self.process.stdout.close()
            self.process.stderr.close()


class ProgramTest(unittest.TestCase):
    arguments = ("--interval", STILL)

    def setUp(self):
        self.program = Program(*self.arguments)

    def tearDown(self):
        self.program.stop(signal.SIGKILL)

    def connect(self):
        return websockets.connect(self.program.url(), subprotocols=[SUBPROTOCOL], open_timeout=TIMEOUT,
                                  close_timeout=2)

    async def recv(self, ws):
        return await asyncio.wait_for(ws.recv(), TIMEOUT)

    async def session(self, ws):
        """Reads the connect sequence; returns the Guid and the twenty records."""
        text = await self.recv(ws)
        match = re.fullmatch(r'\{"jsonrpc":"2\.0","result":\{"method":"qvr@session","message":"([0-9A-F]{32})"\},'
                             r'"qos":"qosLevel0","id":"\1"\}', text)
        self.assertIsNotNone(match, text)
        self.assertEqual(await self.recv(ws), METADATA)
        records = await self.synchronisation(ws, 20)
        return match.group(1), records

    async def synchronisation(self, ws, count):
        self.assertEqual(await self.recv(ws), START % count)
        records = [record(await self.recv(ws)) for _ in range(count)]
        self.assertEqual(await self.recv(ws), END)
        for position, fields in enumerate(records, 1):
            self.assertEqual(fields["_recno"], position)
            self.assertEqual(fields["_channel"], "qvr@dataset@update")
            self.assertEqual(fields["_updatemode"], "upWhereAll")
        return records

    async def subscribed(self, ws, channel):
        await ws.send(subscribe(channel))
        self.assertEqual(await self.recv(ws),
                         '{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"%s"}}' % channel)

    async def records(self, ws):
        await ws.send('{"jsonrpc":"2.0", "method":"qvr@dataset@req@records"}')
        text = await self.recv(ws)
        count = int(re.fullmatch(r'.*"dataset_recordcount":(\d+)\}\}', text).group(1))
        self.assertEqual(text, START % count)
        records = [record(await self.recv(ws)) for _ in range(count)]
        self.assertEqual(await self.recv(ws), END)
        return {fields["ID"]: fields for fields in records}


class ConnectAndRequests(ProgramTest):
    def test_a_client_gets_session_metadata_and_the_twenty_quotes_in_id_order(self):
        async def scenario():
            async with self.connect() as ws:
                self.assertEqual(ws.subprotocol, SUBPROTOCOL)
                guid, records = await self.session(ws)
                self.assertEqual([fields["ID"] for fields in records], list(range(1, 21)))
                for fields in records:
                    self.assertEqual(fields["NAME"], "Symbol %d" % fields["ID"])
                    self.assertEqual(fields["EXCHANGE"], "Exchange")
                    self.assertEqual(fields["CHANGE"], fields["LAST"] - fields["OPEN"])
                    self.assertLess(fields["LOW"], fields["OPEN"])
                    self.assertLess(fields["OPEN"], fields["HIGH"])
                return guid
        guid = run(scenario())
        self.assertEqual(self.program.log_line(), "Connected: " + guid)

    def test_records_and_metadata_requests_are_answered(self):
        async def scenario():
            async with self.connect() as ws:
                _, first = await self.session(ws)
                again = await self.records(ws)
                self.assertEqual(sorted(again), list(range(1, 21)))
                self.assertEqual(again[7], first[6])
                await ws.send('{"jsonrpc":"2.0", "method":"qvr@dataset@req@metadata"}')
                self.assertEqual(await self.recv(ws), METADATA)
        run(scenario())


class ClientChanges(ProgramTest):
    async def watcher_and_sender(self, stack):
        watcher = await stack.enter_async_context(self.connect())
        _, before = await self.session(watcher)
        await self.subscribed(watcher, "qvr@dataset@update")
        await self.subscribed(watcher, "qvr@dataset@delete")
        sender = await stack.enter_async_context(self.connect())
        await self.session(sender)
        return watcher, sender, {fields["ID"]: fields for fields in before}

    def scenario(self, body):
        async def outer():
            from contextlib import AsyncExitStack
            async with AsyncExitStack() as stack:
                watcher, sender, before = await self.watcher_and_sender(stack)
                await body(watcher, sender, before)
        run(outer())

    def test_an_update_holding_only_id_and_last_changes_last_and_change(self):
        async def body(watcher, sender, before):
            await sender.send(send_record("update", {"ID": 5, "LAST": "1234,50"}))
            fields = record(await self.recv(watcher))
            self.assertEqual((fields["_channel"], fields["_recno"], fields["ID"]), ("qvr@dataset@update", 5, 5))
            self.assertEqual(fields["LAST"], 1234.5)
            self.assertEqual(fields["CHANGE"], round(1234.5 - before[5]["OPEN"], 2))
            for name in ("NAME", "EXCHANGE", "OPEN", "HIGH", "LOW"):
                self.assertEqual(fields[name], before[5][name], name)
        self.scenario(body)

    def test_an_update_for_an_unknown_id_inserts_it(self):
        async def body(watcher, sender, _):
            await sender.send(send_record("update", {"ID": 99, "NAME": "Symbol 99", "OPEN": "10", "LAST": "12"}))
            fields = record(await self.recv(watcher))
            self.assertEqual((fields["_channel"], fields["_recno"], fields["ID"]), ("qvr@dataset@update", 21, 99))
            self.assertEqual((fields["NAME"], fields["CHANGE"]), ("Symbol 99", 2.0))
            self.assertEqual(sorted(await self.records(sender)), list(range(1, 21)) + [99])
        self.scenario(body)

    def test_a_deletion_of_quote_3_is_announced_before_it_goes(self):
        async def body(watcher, sender, before):
            await sender.send(send_record("delete", {"ID": 3}))
            text = await self.recv(watcher)
            self.assertNotIn("updatemode", text)
            fields = record(text)
            self.assertEqual((fields["_channel"], fields["_recno"], fields["ID"]), ("qvr@dataset@delete", 3, 3))
            self.assertEqual(fields["LAST"], before[3]["LAST"])
            remaining = await self.records(sender)
            self.assertEqual(sorted(remaining), [id for id in range(1, 21) if id != 3])
        self.scenario(body)

    def test_a_value_that_does_not_convert_leaves_the_table_untouched(self):
        async def body(watcher, sender, before):
            await sender.send(send_record("update", {"ID": 5, "NAME": "Changed", "LAST": "abc"}))
            # A valid change afterwards is the next thing announced: nothing came of the failed one.
            await sender.send(send_record("update", {"ID": 6, "LAST": "100"}))
            fields = record(await self.recv(watcher))
            self.assertEqual((fields["ID"], fields["LAST"]), (6, 100.0))
            self.assertEqual(fields["NAME"], "Symbol 6")
            after = await self.records(sender)
            self.assertEqual(after[5], {**before[5], "_recno": 5})
        self.scenario(body)
        # Reported like any handler error, on standard error.
        self.program.wait_stderr(lambda line: "LAST" in line and "abc" in line)


class Simulator(ProgramTest):
    arguments = ()  # the simulator at its own pace

    def test_a_subscriber_receives_each_step_of_the_simulator(self):
        async def scenario():
            async with self.connect() as ws:
                _, records = await self.session(ws)
                quotes = {fields["ID"]: fields for fields in records}
                await self.subscribed(ws, "qvr@dataset@update")
                for _ in range(8):
                    fields = record(await self.recv(ws))
                    self.assertEqual(fields["_channel"], "qvr@dataset@update")
                    self.assertEqual(fields["_recno"], fields["ID"])
                    self.assertAlmostEqual(fields["CHANGE"], fields["LAST"] - fields["OPEN"], places=2)
                    self.assertLessEqual(fields["LOW"], fields["LAST"])
                    self.assertLessEqual(fields["LAST"], fields["HIGH"])
                    self.assertEqual(fields["OPEN"], quotes[fields["ID"]]["OPEN"])
        run(scenario())


class LogLines(ProgramTest):
    async def next_log_line(self):
        return await asyncio.get_running_loop().run_in_executor(None, self.program.log_line)

    def test_the_six_log_lines(self):
        # Each step's line is awaited before the next step: subscription events
        # travel on a queue of their own, so a line of a message sent right after
        # a subscription may overtake the "Subscribed" line.
        async def scenario():
            async with self.connect() as ws:
                guid, _ = await self.session(ws)
                self.assertEqual(await self.next_log_line(), "Connected: " + guid)
                await self.subscribed(ws, "news")
                self.assertEqual(await self.next_log_line(), "Subscribed: %s:news" % guid)
                await ws.send('{"jsonrpc":"2.0","method":"qvr@message","params":{"message":"hi"}}')
                self.assertEqual(await self.next_log_line(), "Message Received (%s): hi" % guid)
                await ws.send('{"jsonrpc":"1.0","method":"qvr@message","params":{"message":"hi"}}')
                self.assertEqual(await self.next_log_line(), "Error: %s:Error decoding message." % guid)
                await ws.send('{"jsonrpc":"2.0","method":"qvr@unsubscribe","params":{"channel":"news"}}')
                self.assertEqual(await self.recv(ws),
                                 '{"jsonrpc":"2.0","result":{"method":"qvr@unsubscribe","channel":"news"}}')
                self.assertEqual(await self.next_log_line(), "Unsubscribed: %s:news" % guid)
                await ws.close(1000)
                self.assertEqual(await self.next_log_line(), "Disconnected (1000): " + guid)
        run(scenario())

    def test_sigint_reports_every_connection_and_exits_0(self):
        async def scenario():
            async with self.connect() as ws:
                guid, _ = await self.session(ws)
                self.assertEqual(self.program.log_line(), "Connected: " + guid)
                status = await asyncio.get_running_loop().run_in_executor(None, self.program.stop)
                self.assertEqual(status, 0)
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    while True:
                        await self.recv(ws)
                return guid
        guid = run(scenario())
        rest = []
        while (line := self.program.stdout.get(timeout=TIMEOUT)) is not None:
            rest.append(line)
        self.assertEqual(len(rest), 1, rest)
        self.assertRegex(rest[0], r"^Disconnected \(\d+\): %s$" % guid)
        for line in rest:
            self.assertRegex(line, LOG_LINE)


class Options(unittest.TestCase):
    def test_a_taken_port_ends_the_program_with_a_clear_message(self):
        first = Program("--interval", STILL)
        try:
            taken = subprocess.run([PROGRAM, "--headless", "--port", str(first.port)], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=TIMEOUT)
            self.assertNotEqual(taken.returncode, 0)
            self.assertEqual(taken.stdout, b"")
            message = taken.stderr.decode()
            self.assertIn(str(first.port), message)
            self.assertNotIn("listening on port", message)
        finally:
            self.assertEqual(first.stop(signal.SIGTERM), 0)

    def test_help_and_version(self):
        shown = subprocess.run([PROGRAM, "--help"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(shown.returncode, 0)
        for option in (b"--port", b"--interval", b"--headless", b"--help", b"--version"):
            self.assertIn(option, shown.stdout)
        version = subprocess.run([PROGRAM, "--version"], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(version.returncode, 0)
        self.assertTrue(version.stdout.startswith(b"brevane-grid "))


if __name__ == "__main__":
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        sys.exit("usage: dataset_program_test.py <brevane-grid program>")
    unittest.main(argv=sys.argv[:1], verbosity=2)
