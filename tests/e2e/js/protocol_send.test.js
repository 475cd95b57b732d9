'use strict';
// Every text the protocol clients send, byte for byte.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, run, countGuids } = require('./support');

const Clients = {
  qvrws: 'qvr.jsonrpc.js',
  qvrws_dataset: 'dataset.qvr.jsonrpc.js',
};

// Runs `calls` (code on the client `c`) in a fresh page; returns the texts sent.
function sent(clientName, calls) {
  const env = load(Clients[clientName]);
  countGuids(env.page);
  run(env, `var c = new ${clientName}('ws://127.0.0.1:5413'); ${calls}`);
  return env.sockets[0].sent;
}

// Cases that hold for both clients; the GUIDs come out as G1, G2, ...
const Both = [
  { name: 'send(message)', calls: "c.send('Test')",
    texts: ['{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"Test"}, "id":"G1"}'] },
  { name: 'send(message, method)', calls: "c.send('hi', 'app@method')",
    texts: ['{"jsonrpc":"2.0", "method":"app@method", "params":{"message":"hi"}, "id":"G1"}'] },
  { name: 'send with channel and id', calls: "c.send('hi', 'app@method', 'news', 'id7')",
    texts: ['{"jsonrpc":"2.0", "method":"app@method", "params":{"channel":"news", "message":"hi"}, "id":"id7"}'] },
  { name: 'send with channel only', calls: "c.send('hi', 'app@method', 'news')",
    texts: ['{"jsonrpc":"2.0", "method":"app@method", "params":{"channel":"news", "message":"hi"}}'] },
  { name: 'send with an empty id', calls: "c.qoslevel1(); c.send('hi', 'app@method', 'news', '')",
    texts: ['{"jsonrpc":"2.0", "method":"app@method", "params":{"channel":"news", "message":"hi"}}'] },
  { name: 'JSON object, list and string messages go out raw',
    calls: `c.send('{"a":1}'); c.send('[1,2]'); c.send('"quoted"')`,
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":{"a":1}}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":[1,2]}, "id":"G2"}',
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"quoted"}, "id":"G3"}',
    ] },
  { name: 'numbers and literals go out as strings', calls: "c.send(12); c.send('true'); c.send('null')",
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"12"}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"true"}, "id":"G2"}',
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"null"}, "id":"G3"}',
    ] },
  { name: 'broadcast(message)', calls: "c.broadcast('x')",
    texts: ['{"jsonrpc":"2.0", "method":"qvr@broadcast", "params":{"channel":"", "message":"x"}}'] },
  { name: 'broadcast has no id and no level even when levels were chosen',
    calls: "c.qoslevel2(); c.queuelevel1(); c.broadcast('x'); c.broadcast('Hello qvrWebSockets!', 'news')",
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@broadcast", "params":{"channel":"", "message":"x"}}',
      '{"jsonrpc":"2.0", "method":"qvr@broadcast", "params":{"channel":"news", "message":"Hello qvrWebSockets!"}}',
    ] },
  { name: 'publish', calls: "c.publish('Hello Subscribers!', 'test')",
    texts: ['{"jsonrpc":"2.0", "method":"qvr@publish", "params":{"channel":"test", "message":"Hello Subscribers!"}, "id":"G1"}'] },
  { name: 'delivery level on publish and send', calls: "c.qoslevel1(); c.publish('hi', 'c'); c.send('hi')",
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@publish", "params":{"channel":"c", "message":"hi", "qos":"qosLevel1"}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"hi", "qos":"qosLevel1"}, "id":"G2"}',
    ] },
  { name: 'retention level only on publish', calls: "c.qoslevel1(); c.queuelevel2(); c.publish('hi', 'c'); c.send('hi'); c.subscribe('c')",
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@publish", "params":{"channel":"c", "message":"hi", "qos":"qosLevel1", "queue":"queueLevel2"}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"hi", "qos":"qosLevel1"}, "id":"G2"}',
      '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"c", "message":"", "qos":"qosLevel1"}, "id":"G3"}',
    ] },
  { name: 'retention level without delivery level', calls: "c.queuelevel0(); c.publish('hi', 'c'); c.send('hi')",
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@publish", "params":{"channel":"c", "message":"hi", "queue":"queueLevel0"}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"hi"}, "id":"G2"}',
    ] },
  { name: 'the last chosen level counts', calls: "c.qoslevel2(); c.qoslevel0(); c.send('hi')",
    texts: ['{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"hi", "qos":"qosLevel0"}, "id":"G1"}'] },
  { name: 'subscribe and unsubscribe', calls: "c.subscribe('test'); c.unsubscribe('test')",
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"test", "message":""}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"test", "message":""}, "id":"G2"}',
    ] },
  { name: 'transactions', calls: "c.qoslevel1(); c.starttransaction(); c.commit('c'); c.rollback('c')",
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@transaction", "params":{"channel":"", "message":""}}',
      '{"jsonrpc":"2.0", "method":"qvr@commit", "params":{"channel":"c", "message":""}}',
      '{"jsonrpc":"2.0", "method":"qvr@rollback", "params":{"channel":"c", "message":""}}',
    ] },
  { name: 'pubrel', calls: "c.pubrel('p1')",
    texts: ['{"jsonrpc":"2.0", "method":"qvr@pubrel", "params":{"channel":"", "message":""}, "id":"p1"}'] },
  { name: 'request and getsession', calls: "c.request('qvr@protocol'); c.getsession()",
    texts: ['{"jsonrpc":"2.0", "method":"qvr@protocol"}', '{"jsonrpc":"2.0", "method":"qvr@session"}'] },
  { name: 'rpc inserts its parameters raw', calls: "c.rpc('r1', 'test', JSON.stringify({ param: 10 }))",
    texts: ['{"jsonrpc":"2.0", "method":"test", "params":{"param":10}, "id":"r1"}'] },
  // Plain texts with a quote, a backslash or a control character are escaped.
  { name: 'escaped message', calls: String.raw`c.send('say "hi"'); c.send('a\\b'); c.send('one\ntwo\t\u0001')`,
    texts: [
      String.raw`{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"say \"hi\""}, "id":"G1"}`,
      String.raw`{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"a\\b"}, "id":"G2"}`,
      String.raw`{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"one\ntwo\t\u0001"}, "id":"G3"}`,
    ] },
  { name: 'other characters go out unchanged', calls: "c.send('Zürich € / <b> \\'x\\' 😀')",
    texts: ['{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"Zürich € / <b> \'x\' 😀"}, "id":"G1"}'] },
  { name: 'escaped channel, method and id',
    calls: String.raw`c.subscribe('a"b'); c.send('m', 'x"y', 'c\\d', 'i"d'); c.request('r"q'); c.rpc('1"', 'm"', '[]')`,
    texts: [
      String.raw`{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"a\"b", "message":""}, "id":"G1"}`,
      String.raw`{"jsonrpc":"2.0", "method":"x\"y", "params":{"channel":"c\\d", "message":"m"}, "id":"i\"d"}`,
      String.raw`{"jsonrpc":"2.0", "method":"r\"q"}`,
      String.raw`{"jsonrpc":"2.0", "method":"m\"", "params":[], "id":"1\""}`,
    ] },
];

const OnlyMessage = [
  { name: 'notify sends empty parameters and ignores the rest', calls: "c.notify('test', JSON.stringify({ param: 10 }))",
    texts: ['{"jsonrpc":"2.0", "method":"test", "params":""}'] },
];

const OnlyDataset = [
  { name: 'notify inserts its parameters raw', calls: "c.notify('test', JSON.stringify({ param: 10 }))",
    texts: ['{"jsonrpc":"2.0", "method":"test", "params":{"param":10}}'] },
  { name: 'record messages', calls: `c.dataset_new('{"ID":21}'); c.dataset_update({ ID: 5, LAST: '9030,00' }); c.dataset_delete('{"ID":3}')`,
    texts: [
      '{"jsonrpc":"2.0", "result":{"method":"qvr@dataset","channel":"qvr@dataset@new","dataset":{"ID":21}}}',
      '{"jsonrpc":"2.0", "result":{"method":"qvr@dataset","channel":"qvr@dataset@update","dataset":{"ID":5,"LAST":"9030,00"}}}',
      '{"jsonrpc":"2.0", "result":{"method":"qvr@dataset","channel":"qvr@dataset@delete","dataset":{"ID":3}}}',
    ] },
  { name: 'synchronize and getmetadata', calls: 'c.synchronize(); c.getmetadata()',
    texts: ['{"jsonrpc":"2.0", "method":"qvr@dataset@req@records"}', '{"jsonrpc":"2.0", "method":"qvr@dataset@req@metadata"}'] },
  { name: 'subscribe_all sends three texts, each with its own id', calls: 'c.subscribe_all()',
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"qvr@dataset@new", "message":""}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"qvr@dataset@update", "message":""}, "id":"G2"}',
      '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"qvr@dataset@delete", "message":""}, "id":"G3"}',
    ] },
  { name: 'unsubscribe_all', calls: 'c.unsubscribe_all()',
    texts: [
      '{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"qvr@dataset@new", "message":""}, "id":"G1"}',
      '{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"qvr@dataset@update", "message":""}, "id":"G2"}',
      '{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"qvr@dataset@delete", "message":""}, "id":"G3"}',
    ] },
];

for (const [clientName, only] of [['qvrws', OnlyMessage], ['qvrws_dataset', OnlyDataset]]) {
  test(`${clientName} sends exactly these texts`, async (t) => {
    for (const c of [...Both, ...only]) {
      await t.test(c.name, () => {
        const texts = sent(clientName, c.calls);
        assert.deepEqual(texts, c.texts);
        for (const text of texts) JSON.parse(text); // and each is valid JSON
      });
    }
  });
}

test('real GUIDs differ from text to text', () => {
  const env = load('dataset.qvr.jsonrpc.js');
  run(env, "new qvrws_dataset('ws://h:1').subscribe_all()");
  const ids = env.sockets[0].sent.map((text) => JSON.parse(text).id);
  assert.equal(new Set(ids).size, 3);
  for (const id of ids) assert.match(id, /^[0-9a-f]{8,32}$/);
});

test('the protocol clients request their subprotocols', () => {
  const cases = [
    { make: "new qvrws('ws://h:1')", url: 'ws://h:1', protocols: ['qvr.jsonrpc'] },
    { make: "new qvrws('ws://h:1', 'my')", url: 'ws://h:1', protocols: ['my.qvr.jsonrpc'] },
    { make: "new qvrws({ host: 'ws://h:2', subprotocol: 'ignored' })", url: 'ws://h:2', protocols: ['qvr.jsonrpc'] },
    { make: "new qvrws_dataset('ws://h:1')", url: 'ws://h:1', protocols: ['dataset.qvr.jsonrpc'] },
    { make: "new qvrws_dataset({ host: 'ws://h:3' }, 'my', ['websocket'])", url: 'ws://h:3', protocols: ['my.dataset.qvr.jsonrpc'] },
  ];
  for (const c of cases) {
    const env = load('qvr.jsonrpc.js', 'dataset.qvr.jsonrpc.js');
    run(env, c.make);
    assert.equal(env.sockets[0].url, c.url, c.make);
    assert.deepEqual(env.sockets[0].protocols, c.protocols, c.make);
  }
  const env = load('qvr.jsonrpc.js');
  run(env, "new qvrws('ws://h:1', '', ['sse'])");
  assert.equal(env.sockets.length, 0);
  assert.deepEqual(env.alerts, ['WebSockets not supported by your Browser.']);
});

test('the protocol clients are qvrWebSocket objects', () => {
  const env = load('qvr.jsonrpc.js', 'dataset.qvr.jsonrpc.js');
  assert.equal(run(env, "new qvrws('ws://h:1') instanceof qvrWebSocket"), true);
  assert.equal(run(env, "new qvrws_dataset('ws://h:1') instanceof qvrWebSocket"), true);
  assert.equal(run(env, "var d = new qvrws_dataset('ws://h:1'); d.state()"), 'connecting');
});
