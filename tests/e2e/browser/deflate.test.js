'use strict';
// Chromium's own permessage-deflate (it offers client_max_window_bits) against
// the program started with --permessage-deflate: the extension is negotiated,
// and many texts go both ways over one connection, so the compression contexts
// carry over from message to message in both directions. What arrives must be
// exactly what an uncompressed connection to a program without the switch gets.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { requireFile, startProgram, stopAll, launchBrowser } = require('./support');

const Limit = { timeout: 90000 };
const Subprotocol = 'dataset.qvr.jsonrpc';
const MetadataRequest = '{"jsonrpc":"2.0", "method":"qvr@dataset@req@metadata"}';
const RecordsRequest = '{"jsonrpc":"2.0", "method":"qvr@dataset@req@records"}';
const Requests = 6;

let compressed;
let plain;
let browser;
let page;

before(async () => {
  const program = requireFile('QVR_BREVANE_GRID');
  compressed = await startProgram(program, ['--headless', '--port', '0', '--permessage-deflate']);
  plain = await startProgram(program, ['--headless', '--port', '0']);
  browser = await launchBrowser();
  page = await browser.newPage();
  // A blank page of the compressing program: the sockets are opened from its origin.
  await page.goto(`http://127.0.0.1:${compressed.port}/dataset.qvr.jsonrpc.html`);
});

after(async () => {
  if (browser) await browser.close();
  await stopAll();
});

// In the page: opens a plain WebSocket, collects every text, then sends
// `requests` metadata requests, `requests` record requests and a subscription
// to the update channel, and waits for `updates` live updates. Everything is
// bounded by `limit` ms; the collected texts and the negotiated extensions come back.
function converse(port, requests, updates, limit) {
  return page.evaluate(([url, protocol, metadata, records, requests, updates, limit]) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocol);
    const texts = [];
    let waiting = null;
    const timer = setTimeout(() => {
      ws.close();
      reject(new Error(`timed out after ${texts.length} texts: ${texts.slice(-3).join('\n')}`));
    }, limit);
    // Resolves when the collected texts satisfy the predicate.
    const until = (predicate) => new Promise((done) => {
      if (predicate()) done();
      else waiting = { predicate, done };
    });
    const count = (re) => texts.filter((t) => re.test(t)).length;
    ws.onmessage = (e) => {
      texts.push(e.data);
      if (waiting && waiting.predicate()) {
        const { done } = waiting;
        waiting = null;
        done();
      }
    };
    ws.onerror = () => { clearTimeout(timer); reject(new Error('socket error')); };
    ws.onopen = async () => {
      try {
        // The session text, the metadata and the 22 synchronisation texts come unasked.
        await until(() => count(/"qvr@dataset@req@records@end"/) === 1);
        for (let i = 0; i < requests; ++i) ws.send(metadata);
        await until(() => count(/"qvr@metadata"/) === 1 + requests);
        for (let i = 0; i < requests; ++i) ws.send(records);
        await until(() => count(/"qvr@dataset@req@records@end"/) === 1 + requests);
        const synchronised = texts.length;
        if (updates > 0) {
          ws.send('{"jsonrpc":"2.0","method":"qvr@subscribe","params":{"channel":"qvr@dataset@update"}}');
          await until(() => texts.slice(synchronised).filter((t) => /"channel":"qvr@dataset@update"/.test(t)
            && /"qvr@dataset"/.test(t)).length >= updates);
        }
        clearTimeout(timer);
        const extensions = ws.extensions;
        ws.close();
        resolve({ extensions, texts, synchronised });
      } catch (e) {
        clearTimeout(timer);
        reject(e);
      }
    };
  }), [`ws://127.0.0.1:${port}/`, Subprotocol, MetadataRequest, RecordsRequest, requests, updates, limit]);
}

const Session = /^\{"jsonrpc":"2\.0","result":\{"method":"qvr@session","message":"[0-9A-F]{32}"\},"qos":"qosLevel0","id":"[0-9A-F]{32}"\}$/;
const method = (text) => JSON.parse(text).result.method;

test('Chromium negotiates permessage-deflate and exchanges the same texts as uncompressed', Limit, async () => {
  const deflated = await converse(compressed.port, Requests, 5, 60000);
  assert.match(deflated.extensions, /^permessage-deflate\b/);
  const uncompressed = await converse(plain.port, 1, 0, 30000);
  assert.equal(uncompressed.extensions, '');

  // Every text is whole JSON.
  for (const text of deflated.texts) assert.doesNotThrow(() => JSON.parse(text), text);

  // The opening sequence: session, metadata, start, twenty records, end.
  const open = deflated.texts.slice(0, 24);
  assert.match(open[0], Session);
  assert.deepEqual(open.slice(1).map(method), ['qvr@metadata', 'qvr@dataset@req@records@start',
    ...Array(20).fill('qvr@dataset'), 'qvr@dataset@req@records@end']);

  // The metadata text is the same every time and the same as uncompressed.
  const metadata = deflated.texts.filter((t) => method(t) === 'qvr@metadata');
  assert.equal(metadata.length, 1 + Requests);
  const plainMetadata = uncompressed.texts.filter((t) => method(t) === 'qvr@metadata');
  assert.equal(plainMetadata.length, 2);
  for (const text of [...metadata, plainMetadata[1]]) assert.equal(text, plainMetadata[0]);

  // Each answer to a records request is a whole synchronisation; before the
  // subscription the table holds still long enough only sometimes, so compare shapes
  // and the start and end texts exactly.
  const plainStart = uncompressed.texts.find((t) => method(t) === 'qvr@dataset@req@records@start');
  const plainEnd = uncompressed.texts.find((t) => method(t) === 'qvr@dataset@req@records@end');
  const starts = deflated.texts.filter((t) => method(t) === 'qvr@dataset@req@records@start');
  const ends = deflated.texts.filter((t) => method(t) === 'qvr@dataset@req@records@end');
  assert.equal(starts.length, 1 + Requests);
  for (const text of starts) assert.equal(text, plainStart);
  for (const text of ends) assert.equal(text, plainEnd);
  const recordKeys = (text) => {
    const { result } = JSON.parse(text);
    return [result.dataset_name, result.dataset_encode_base64, Object.keys(result.dataset)];
  };
  const plainRecord = recordKeys(uncompressed.texts.find((t) => method(t) === 'qvr@dataset'));
  for (const text of deflated.texts.filter((t) => method(t) === 'qvr@dataset')) {
    assert.deepEqual(recordKeys(text), plainRecord, text);
  }

  // The subscription is confirmed and live updates follow, decompressed whole.
  const live = deflated.texts.slice(deflated.synchronised);
  assert.equal(live[0], '{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"qvr@dataset@update"}}');
  const updates = live.filter((t) => method(t) === 'qvr@dataset');
  assert.ok(updates.length >= 5, live.join('\n'));
  for (const text of updates) assert.equal(JSON.parse(text).result.channel, 'qvr@dataset@update');
});

test('no page raised a script error', () => {
  assert.deepEqual(browser.errors, []);
});
