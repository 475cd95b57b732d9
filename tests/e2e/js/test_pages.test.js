'use strict';
// The three served test pages: their layout, and what each action link sends
// and each server text logs, run against a minimal document stand-in.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { load, run, countGuids, WebDir } = require('./support');

// What the server does to a page before sending it, for 127.0.0.1:5413 without TLS.
function served(name) {
  return fs.readFileSync(path.join(WebDir, name), 'utf8')
    .replace(/\{%host%\}/gi, '127.0.0.1').replace(/\{%port%\}/gi, '5413').replace(/\{%ssl%\}/gi, '');
}

function parse(html) {
  const actions = html.slice(html.indexOf('<table id="actions">'), html.indexOf('</table>', html.indexOf('<table id="actions">')));
  return {
    title: /<title>(.*?)<\/title>/.exec(html)[1],
    headings: [...html.matchAll(/<h[1-6]>(.*?)<\/h[1-6]>/g)].map((m) => m[1]),
    scripts: [...html.matchAll(/<script src="([^"]*)"><\/script>/g)].map((m) => m[1]),
    inline: /<script>([\s\S]*?)<\/script>/.exec(html)[1],
    rows: [...actions.matchAll(/<tr><td><a href="#" onclick="([^"]*)">([^<]*)<\/a><\/td><td>([^<]*)<\/td><\/tr>/g)]
      .map((m) => ({ onclick: m[1], link: m[2], text: m[3] })),
    style: /<style>([\s\S]*?)<\/style>/.exec(html)[1],
  };
}

class Element {
  constructor(id) { this.id = id; this.className = ''; this.textContent = ''; this.children = []; }
  get firstChild() { return this.children[0] || null; }
  insertBefore(node, ref) {
    const at = ref ? this.children.indexOf(ref) : this.children.length;
    this.children.splice(at, 0, node);
    return node;
  }
}

// Loads a served page's scripts into a fresh global scope with a document.
function open(name) {
  const page = parse(served(name));
  const files = page.scripts.map((src) => {
    assert.match(src, /^http:\/\/127\.0\.0\.1:5413\/[^/]+$/);
    return src.slice(src.lastIndexOf('/') + 1);
  });
  assert.equal(files[0], 'qvrWebSockets.js');
  const env = load(...files.slice(1));
  const elements = { status: new Element('status'), log: new Element('log') };
  env.page.document = { getElementById: (id) => elements[id], createElement: () => new Element() };
  run(env, page.inline);
  countGuids(env.page);
  const click = (link) => {
    const row = page.rows.find((r) => r.link === link);
    run(env, `(function () { ${row.onclick} })()`);
  };
  const log = () => elements.log.children.map((e) => e.textContent);
  return { env, page, elements, click, log };
}

const Pages = {
  base: {
    file: 'qvrWebSockets.html', client: 'qvrWebSocket', protocols: [],
    title: 'qvrWebSockets', headings: ['qvrWebSockets', 'WebSocket Methods', 'Log'],
    rows: [
      ['Open', 'Open WebSocket Connection.'],
      ['Close', 'Closes WebSocket Connection.'],
      ['Status', 'Get Status WebSocket Connection.'],
      ['Send', 'Send Message To Server;', ['Test']],
    ],
    logs: [['hello', '#received:hello']],
  },
  message: {
    file: 'qvr.jsonrpc.html', client: 'qvrws', protocols: ['qvr.jsonrpc'],
    title: 'qvrWebSockets - Protocol: qvr.jsonrpc', headings: ['qvrWebSockets', 'qvr.jsonrpc', 'WebSocket Methods', 'Log'],
    rows: [
      ['Open', 'Open WebSocket Connection.'],
      ['Close', 'Closes WebSocket Connection.'],
      ['Status', 'Get Status WebSocket Connection.'],
      ['Start Transaction', 'Starts a New Transaction.', ['{"jsonrpc":"2.0", "method":"qvr@transaction", "params":{"channel":"", "message":""}}']],
      ['Commit', 'Commit Messages.', ['{"jsonrpc":"2.0", "method":"qvr@commit", "params":{"channel":"", "message":""}}']],
      ['RollBack', 'RollBack Messages.', ['{"jsonrpc":"2.0", "method":"qvr@rollback", "params":{"channel":"", "message":""}}']],
      ['Send', 'Send Message to Server.', ['{"jsonrpc":"2.0", "method":"qvr@message", "params":{"message":"Hello Server!"}, "id":"G1"}']],
      ['Broadcast', 'Broadcast Message to all Connected Clients;', ['{"jsonrpc":"2.0", "method":"qvr@broadcast", "params":{"channel":"", "message":"Hello qvrWebSockets!"}}']],
      ['Subscribe', 'Subscribe to Channel Test.', ['{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"test", "message":""}, "id":"G1"}']],
      ['UnSubscribe', 'UnSubscribe to Channel Test.', ['{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"test", "message":""}, "id":"G1"}']],
      ['Publish', 'Publish Message to Test Subscribed Clients;', ['{"jsonrpc":"2.0", "method":"qvr@publish", "params":{"channel":"test", "message":"Hello Subscribers!"}, "id":"G1"}']],
      ['RPC', 'Call test RPC.', ['{"jsonrpc":"2.0", "method":"test", "params":{"param":10}, "id":"G1"}']],
      ['Notify', 'Notify Test.', ['{"jsonrpc":"2.0", "method":"test", "params":""}']],
      ['Get Session', 'Get Session from Server.', ['{"jsonrpc":"2.0", "method":"qvr@session"}']],
    ],
    logs: [
      ['{"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"p1"}', '#pubrec:p1'],
    ],
  },
  dataset: {
    file: 'dataset.qvr.jsonrpc.html', client: 'qvrws_dataset', protocols: ['dataset.qvr.jsonrpc'],
    title: 'qvrWebSockets - Protocol: dataset.qvr.jsonrpc', headings: ['qvrWebSockets', 'dataset.qvr.jsonrpc', 'WebSocket Methods', 'Log'],
    rows: [
      ['Open', 'Open WebSocket Connection.'],
      ['Close', 'Closes WebSocket Connection.'],
      ['Status', 'Get Status WebSocket Connection.'],
      ['Start Transaction', 'Starts a New Transaction.', ['{"jsonrpc":"2.0", "method":"qvr@transaction", "params":{"channel":"", "message":""}}']],
      ['Commit', 'Commit Messages.', ['{"jsonrpc":"2.0", "method":"qvr@commit", "params":{"channel":"", "message":""}}']],
      ['RollBack', 'RollBack Messages.', ['{"jsonrpc":"2.0", "method":"qvr@rollback", "params":{"channel":"", "message":""}}']],
      ['Send', 'Broadcast Message to all Connected Clients;', ['{"jsonrpc":"2.0", "method":"qvr@broadcast", "params":{"channel":"", "message":"Test"}}']],
      ['Subscribe', 'Subscribe to All Dataset Changes.', [
        '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"qvr@dataset@new", "message":""}, "id":"G1"}',
        '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"qvr@dataset@update", "message":""}, "id":"G2"}',
        '{"jsonrpc":"2.0", "method":"qvr@subscribe", "params":{"channel":"qvr@dataset@delete", "message":""}, "id":"G3"}']],
      ['Synchronize', 'Synchronize dataset records.', ['{"jsonrpc":"2.0", "method":"qvr@dataset@req@records"}']],
      ['GetMetaData', 'Get MetaData Structure.', ['{"jsonrpc":"2.0", "method":"qvr@dataset@req@metadata"}']],
      ['UnSubscribe', 'UnSubscribe to Channel Test.', [
        '{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"qvr@dataset@new", "message":""}, "id":"G1"}',
        '{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"qvr@dataset@update", "message":""}, "id":"G2"}',
        '{"jsonrpc":"2.0", "method":"qvr@unsubscribe", "params":{"channel":"qvr@dataset@delete", "message":""}, "id":"G3"}']],
      ['Publish', 'Publish Message to Test Subscribed Clients;', ['{"jsonrpc":"2.0", "method":"qvr@publish", "params":{"channel":"test", "message":"Hello Subscribers!"}, "id":"G1"}']],
      ['RPC', 'Call test RPC.', ['{"jsonrpc":"2.0", "method":"test", "params":{"param":10}, "id":"G1"}']],
      ['Notify', 'Notify Test.', ['{"jsonrpc":"2.0", "method":"test", "params":{"param":10}}']],
      ['Get Session', 'Get Session from Server.', ['{"jsonrpc":"2.0", "method":"qvr@session"}']],
    ],
    logs: [
      ['{"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update","updatemode":"upWhereAll","dataset_name":"cdsQuotes","dataset_recno":1,"dataset_encode_base64":false,"dataset":{"ID":1}}}',
        '#dataset [qvr@dataset@update]: [object Object]'],
      ['{"jsonrpc":"2.0","result":{"method":"qvr@metadata","channel":"","dataset_name":"cdsQuotes","metadata":{}}}', '#metadata: [object Object]'],
      ['{"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@start","dataset_name":"cdsQuotes","dataset_recordcount":20}}',
        '#BeforeSynchronize: cdsQuotes [20]'],
      ['{"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@end","dataset_name":"cdsQuotes"}}', '#AfterSynchronize: cdsQuotes'],
      ['{"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"p1"}', null], // this page logs no receipts
    ],
  },
};

// Server texts both protocol pages log the same way.
const ProtocolLogs = [
  ['{"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"","message":"Hello qvrWebSockets!"}}', '#received:Hello qvrWebSockets!'],
  ['{"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"test","message":"Hello Subscribers!"}}', '#event:test - Hello Subscribers!'],
  ['{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"test"}}', '#subscribed:test'],
  ['{"jsonrpc":"2.0","result":{"method":"qvr@unsubscribe","channel":"test"}}', '#unsubscribed:test'],
  ['{"jsonrpc":"2.0","result":"42","qos":"qosLevel0","id":"r1"}', '#rpc-result:42'],
  ['{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found. The method does not exist / is not available."},"qos":"qosLevel0","id":"r2"}',
    '#rpc-error:-32601 Method not found. The method does not exist / is not available.'],
  ['{"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":"a1"}', '#rpc-acknowledgment:a1'],
  ['{"jsonrpc":"2.0","result":{"method":"qvr@session","message":"ABCD"},"qos":"qosLevel0","id":"ABCD"}', '#session:ABCD'],
];

for (const [kind, spec] of Object.entries(Pages)) {
  test(`${kind} test page: title, headings, scripts and action rows`, () => {
    const page = parse(served(spec.file));
    assert.equal(page.title, spec.title);
    assert.deepEqual(page.headings, spec.headings);
    const protocolScript = { qvrws: 'qvr.jsonrpc.js', qvrws_dataset: 'dataset.qvr.jsonrpc.js' }[spec.client];
    assert.deepEqual(page.scripts, ['http://127.0.0.1:5413/qvrWebSockets.js',
      ...(protocolScript ? ['http://127.0.0.1:5413/' + protocolScript] : [])]);
    assert.deepEqual(page.rows.map((r) => [r.link, r.text]), spec.rows.map((r) => [r[0], r[1]]));
    // The unserved file points back at whichever server serves it.
    const raw = fs.readFileSync(path.join(WebDir, spec.file), 'utf8');
    assert.match(raw, /new \w+\('ws\{%ssl%\}:\/\/\{%host%\}:\{%port%\}'\)/);
    assert.match(raw, /<script src="http\{%ssl%\}:\/\/\{%host%\}:\{%port%\}\/qvrWebSockets\.js"><\/script>/);
    assert.match(page.style, /body \{ font-family: Verdana, Arial, "Times New Roman"; \}/);
    if (kind === 'base') {
      assert.match(served(spec.file), /<meta name="viewport" content="width=320, initial-scale=1\.0, user-scalable=yes">/);
      assert.match(served(spec.file), /<meta name="apple-mobile-web-app-capable" content="yes">/);
    }
  });

  test(`${kind} test page: links send, server texts log, status follows the connection`, () => {
    const { env, elements, click, log } = open(spec.file);
    click('Status');
    assert.equal(log()[0], '#status:closed');
    click('Open');
    assert.equal(env.sockets.length, 1);
    const socket = env.sockets[0];
    assert.equal(socket.url, 'ws://127.0.0.1:5413');
    assert.deepEqual(socket.protocols, spec.protocols);
    assert.equal(run(env, 'ws').constructor.name, spec.client);

    socket.readyState = 1;
    socket.onopen({});
    assert.deepEqual([log()[0], elements.status.textContent, elements.status.className], ['#connected', 'Socket Open', 'online']);
    click('Status');
    assert.equal(log()[0], '#status:open');

    for (const [link, , texts] of spec.rows) {
      if (!texts) continue;
      countGuids(env.page);
      socket.sent.length = 0;
      click(link);
      assert.deepEqual(socket.sent, texts, link);
    }

    const logs = [...(kind === 'base' ? [] : ProtocolLogs), ...spec.logs];
    for (const [text, entry] of logs) {
      const before = log().length;
      socket.receive(text);
      if (entry === null) assert.equal(log().length, before, text);
      else assert.deepEqual([log().length, log()[0]], [before + 1, entry], text);
    }

    socket.onerror({});
    assert.deepEqual([log()[0], elements.status.textContent, elements.status.className], ['#disconnected:', 'Socket Error', 'error']);
    click('Close');
    assert.equal(socket.readyState, 2);
    socket.onclose({ code: 1000, reason: '', wasClean: true });
    assert.deepEqual([log()[0], elements.status.textContent, elements.status.className], ['#disconnected:true', 'Socket Closed', 'offline']);
  });
}

test('log entries are text, never markup', () => {
  const { env, click, elements } = open('qvrWebSockets.html');
  click('Open');
  env.sockets[0].receive('<img src=x onerror=alert(1)>');
  assert.equal(elements.log.children[0].textContent, '#received:<img src=x onerror=alert(1)>');
  assert.equal(elements.log.children[0].innerHTML, undefined);
});
