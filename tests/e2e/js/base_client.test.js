'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, run, record } = require('./support');

test('GUID joins eight lower-case hexadecimal numbers without leading zeros', () => {
  const env = load();
  const { page } = env;
  for (let i = 0; i < 200; i++) assert.match(page.GUID(), /^[0-9a-f]{8,32}$/);
  // Math.random is consulted eight times, each number printed plainly.
  const draws = [0, 0.5, 0.999999, 1 / 65536, 0.25, 0.125, 0.0625, 0.75];
  let n = 0;
  run(env, 'Math').random = () => draws[n++];
  assert.equal(page.GUID(), '0' + '8000' + 'ffff' + '1' + '4000' + '2000' + '1000' + 'c000');
});

test('event keeps one handler and fire passes both arguments', () => {
  const { page } = load();
  const e = new page.event('onsomething');
  assert.equal(e.name, 'onsomething');
  e.fire(1, 2); // no handler yet: nothing happens
  const calls = [];
  e.subscribe((a, b) => calls.push(['first', a, b]));
  e.subscribe((a, b) => calls.push(['second', a, b]));
  e.fire('a', 'b');
  assert.deepEqual(calls, [['second', 'a', 'b']]);
});

test('qvrEncodeB64 and qvrDecodeB64', () => {
  const { page } = load();
  assert.equal(page.qvrEncodeBase64, false);
  assert.equal(page.qvrEncodeB64(''), '');
  assert.equal(page.qvrEncodeB64('plain'), 'plain');
  page.qvrEncodeBase64 = true;
  assert.equal(page.qvrEncodeB64(''), '');
  assert.equal(page.qvrEncodeB64('hello'), 'qvr@b64:aGVsbG8=');
  assert.equal(page.qvrEncodeB64('Zürich €'), 'qvr@b64:' + Buffer.from('Zürich €').toString('base64'));
  assert.equal(page.qvrDecodeB64('qvr@b64:aGVsbG8='), 'hello');
  assert.equal(page.qvrDecodeB64(page.qvrEncodeB64('Zürich €')), 'Zürich €');
  assert.equal(page.qvrDecodeB64('aGVsbG8='), 'aGVsbG8=');
  assert.equal(page.qvrDecodeB64(12), 12);
  const obj = { a: 'qvr@b64:aGVsbG8=' };
  assert.equal(page.qvrDecodeB64(obj), obj);
});

test('qvrWSStreamRead splits a length, a header and the binary rest', async () => {
  const { page } = load();
  const header = '{"name":"file.bin"}';
  const blob = new Blob([String(header.length).padStart(10, '0'), header, new Uint8Array([0, 1, 2, 255])]);
  const [gotHeader, rest] = await new Promise((resolve) => page.qvrWSStreamRead(blob, (h, r) => resolve([h, r])));
  assert.equal(gotHeader, header);
  assert.deepEqual([...new Uint8Array(await rest.arrayBuffer())], [0, 1, 2, 255]);
  assert.equal(await new Promise((resolve) => page.qvrStreamToString(new Blob(['abc']), resolve)), 'abc');
});

test('construction opens at once, requesting the subprotocol only when given', () => {
  const cases = [
    { name: 'host only', args: "'ws://h:1'", url: 'ws://h:1', protocols: [] },
    { name: 'host and subprotocol', args: "'ws://h:1', 'chat'", url: 'ws://h:1', protocols: ['chat'] },
    { name: 'empty subprotocol', args: "'ws://h:1', ''", url: 'ws://h:1', protocols: [] },
    { name: 'object', args: "{ host: 'wss://h:2', subprotocol: 'p' }", url: 'wss://h:2', protocols: ['p'] },
    { name: 'default host', args: '', url: 'ws://127.0.0.1', protocols: [] },
    { name: 'host without scheme', args: "'127.0.0.1:5413'", url: 'ws://127.0.0.1:5413', protocols: [] },
    { name: 'address authentication', args: "{ host: 'ws://h:3', user: 'u', password: 'p' }",
      url: 'ws://h:3/qvr/auth/url/u/p', protocols: [] },
    { name: 'transport that cannot be searched', args: "'ws://h:1', '', 5", url: 'ws://h:1', protocols: [] },
  ];
  for (const c of cases) {
    const env = load();
    run(env, `new qvrWebSocket(${c.args})`);
    assert.equal(env.sockets.length, 1, c.name);
    assert.equal(env.sockets[0].url, c.url, c.name);
    assert.deepEqual(env.sockets[0].protocols, c.protocols, c.name);
    assert.deepEqual(env.alerts, [], c.name);
  }
});

test('construction without a WebSocket transport alerts and opens nothing', () => {
  for (const setup of [(env) => { env.page.WebSocket = undefined; }, () => {}]) {
    const env = load();
    setup(env);
    const transport = env.page.WebSocket ? ['sse'] : undefined;
    new env.page.qvrWebSocket('ws://h:1', '', transport);
    assert.equal(env.sockets.length, 0);
    assert.deepEqual(env.alerts, ['WebSockets not supported by your Browser.']);
  }
});

test('state names the ready states', () => {
  const { page, sockets } = load();
  const client = new page.qvrWebSocket('ws://h:1');
  const seen = [0, 1, 2, 3, 4].map((s) => { sockets[0].readyState = s; return client.state(); });
  assert.deepEqual(seen, ['connecting', 'open', 'closing', 'closed', 'undefined']);
});

test('send, sendbin and close reach the socket', () => {
  const { page, sockets } = load();
  const client = new page.qvrWebSocket('ws://h:1');
  const data = new Uint8Array([1, 2]);
  client.send('Test');
  client.sendbin(data);
  assert.deepEqual(sockets[0].sent, ['Test', data]);
  client.close();
  assert.equal(sockets[0].readyState, 2);
});

test('browser events are raised with their exact objects', () => {
  const { page, sockets } = load();
  const client = new page.qvrWebSocket('ws://h:1');
  const raised = record(client, ['open', 'message', 'stream', 'close', 'error', 'nonsense']);
  const socket = sockets[0];
  const blob = new Blob(['x']);
  socket.onopen({});
  socket.receive('hello');
  socket.receive(blob);
  socket.onerror({});
  socket.onclose({ code: 1000, reason: 'bye', wasClean: true });
  assert.deepEqual(raised.slice(0, 2), [
    { name: 'onopen', message: '' },
    { name: 'onmessage', message: 'hello' },
  ]);
  assert.equal(raised[2].name, 'onstream');
  assert.deepEqual(Object.keys(raised[2]), ['name', 'stream']);
  assert.deepEqual(raised.slice(3), [
    { name: 'onerror', message: '' },
    { name: 'onclose', message: '', code: 1000, reason: 'bye', clean: true },
  ]);
});

test('each client dispatches its own socket; the page-wide dispatcher follows the newest', () => {
  const { page, sockets } = load();
  const first = new page.qvrWebSocket('ws://h:1');
  const firstRaised = record(first, ['message']);
  const second = new page.qvrWebSocket('ws://h:2');
  const secondRaised = record(second, ['message']);
  sockets[0].receive('to first');
  sockets[1].receive('to second');
  page.DoEventMessage({ data: 'page-wide' });
  assert.deepEqual(firstRaised.map((e) => e.message), ['to first']);
  assert.deepEqual(secondRaised.map((e) => e.message), ['to second', 'page-wide']);
});
