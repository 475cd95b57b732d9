'use strict';
// The message protocol test page and the base test page in Chromium, served by
// the message protocol test server (qvr_test_server), driven through their
// action links as a person would, and checked by what their logs show.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  requireFile, startProgram, stopAll, launchBrowser, screenshot, press, logEntries, waitForLog, statusOf,
} = require('./support');

const Limit = { timeout: 90000 };
const NotFound = '#rpc-error:-32601 Method not found. The method does not exist / is not available.';

let server;
let browser;
let base;

before(async () => {
  server = await startProgram(requireFile('QVR_TEST_SERVER'), ['--port', '0'], { log: 'message-page-server' });
  base = `http://127.0.0.1:${server.port}`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopAll();
});

// Opens the page from the server and presses Open; resolves with the page and
// the session Guid the server sent on connecting.
async function openConnected(name = 'qvr.jsonrpc.html') {
  const page = await browser.newPage();
  await page.goto(`${base}/${name}`);
  await press(page, 'Open');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Socket Open');
  const log = await waitForLog(page, /^#session:/);
  return { page, session: log.find((e) => e.startsWith('#session:')).slice('#session:'.length) };
}

// What the server's protocol raised for this page's connection so far: the
// test server answers the call "events" with that list. The call goes out on
// the page's own client, like the RPC link's call.
async function serverEvents(page) {
  const from = (await logEntries(page)).length;
  const id = await page.evaluate(() => { const id = GUID(); ws.rpc(id, 'events', '[]'); return id; });
  const log = await waitForLog(page, /^#rpc-result:/, { from });
  // The page logs the result list as the browser renders it: items joined by commas.
  const result = log.slice(from).find((e) => e.startsWith('#rpc-result:'));
  assert.ok(log.slice(from).includes('#rpc-acknowledgment:' + id), 'the call is acknowledged first');
  return result.slice('#rpc-result:'.length);
}

test('the message page comes from the server with its scripts, and Open connects', Limit, async () => {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(`${base}/qvr.jsonrpc.html`);

  assert.equal(await page.title(), 'qvrWebSockets - Protocol: qvr.jsonrpc');
  assert.deepEqual(await page.$$eval('h1, h2', (h) => h.map((e) => e.textContent)), ['qvrWebSockets', 'qvr.jsonrpc']);
  // The placeholders point the page back to the server that served it.
  assert.deepEqual(await page.$$eval('script[src]', (s) => s.map((e) => e.src)),
    [`${base}/qvrWebSockets.js`, `${base}/qvr.jsonrpc.js`]);
  assert.ok(requests.includes(`${base}/qvrWebSockets.js`) && requests.includes(`${base}/qvr.jsonrpc.js`), requests.join('\n'));
  assert.equal(await page.evaluate(() => typeof qvrws), 'function');
  assert.deepEqual(await page.$$eval('#actions a', (a) => a.map((e) => e.textContent)), [
    'Open', 'Close', 'Status', 'Start Transaction', 'Commit', 'RollBack', 'Send', 'Broadcast', 'Subscribe',
    'UnSubscribe', 'Publish', 'RPC', 'Notify', 'Get Session']);

  await press(page, 'Open');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Socket Open');
  assert.deepEqual(await statusOf(page), { text: 'Socket Open', className: 'online' });
  let log = await waitForLog(page, /^#session:/);
  assert.equal(log[0], '#connected');
  assert.match(log[1], /^#session:[0-9A-F]{32}$/);

  await press(page, 'Status');
  log = await waitForLog(page, /^#status:/);
  assert.equal(log.at(-1), '#status:open');

  // Get Session asks again and gets the same Guid.
  await press(page, 'Get Session');
  log = await waitForLog(page, /^#session:/, { count: 2 });
  assert.equal(log.at(-1), log[1]);
  await screenshot(page, 'message-page-connected');

  await press(page, 'Close');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Socket Closed');
  assert.deepEqual(await statusOf(page), { text: 'Socket Closed', className: 'offline' });
  // The server drops the socket without answering the close frame (CleanDisconnect
  // is off), which the browser reports as an unclean close.
  assert.match((await logEntries(page)).at(-1), /^#disconnected:(true|false)$/);
  await page.close();
});

test('Subscribe, Publish, Broadcast and UnSubscribe between two pages', Limit, async () => {
  const { page: reader } = await openConnected();
  const { page: writer } = await openConnected();

  await press(reader, 'Subscribe');
  let log = await waitForLog(reader, /^#subscribed:/);
  const ack = log.findIndex((e) => e.startsWith('#rpc-acknowledgment:'));
  assert.ok(ack >= 0 && ack < log.indexOf('#subscribed:test'), 'acknowledged, then subscribed:\n' + log.join('\n'));

  // The writer has not subscribed: the published message reaches the reader only.
  let from = (await logEntries(writer)).length;
  await press(writer, 'Publish');
  log = await waitForLog(reader, /^#event:/);
  assert.equal(log.at(-1), '#event:test - Hello Subscribers!');
  // Get Session as a fence: its reply comes after anything the publish sent to the writer.
  await press(writer, 'Get Session');
  let mine = (await waitForLog(writer, /^#session:/, { from })).slice(from);
  assert.match(mine[0], /^#rpc-acknowledgment:[0-9a-f]{1,32}$/);
  assert.ok(!mine.some((e) => e.startsWith('#event:')), mine.join('\n'));

  // A broadcast without a channel reaches every connection of the protocol, the sender too.
  await press(writer, 'Broadcast');
  await waitForLog(reader, /^#received:Hello qvrWebSockets!$/);
  await waitForLog(writer, /^#received:Hello qvrWebSockets!$/);
  await screenshot(reader, 'message-page-subscriber');

  await press(reader, 'UnSubscribe');
  await waitForLog(reader, /^#unsubscribed:test$/);
  from = (await logEntries(writer)).length;
  await press(writer, 'Publish');
  await waitForLog(writer, /^#rpc-acknowledgment:/, { from });
  // The reader's own fence, after the publish was handled.
  from = (await logEntries(reader)).length;
  await press(reader, 'Get Session');
  mine = (await waitForLog(reader, /^#session:/, { from })).slice(from);
  assert.deepEqual(mine.filter((e) => e.startsWith('#event:')), []);
  await reader.close();
  await writer.close();
});

test('Send, RPC and Notify reach the server as the test server reports them', Limit, async () => {
  const { page } = await openConnected();

  await press(page, 'Send');
  await waitForLog(page, /^#rpc-acknowledgment:/);

  // The test server answers only its own methods; "test" is refused after the acknowledgment.
  let from = (await logEntries(page)).length;
  await press(page, 'RPC');
  let log = (await waitForLog(page, /^#rpc-error:/, { from })).slice(from);
  assert.match(log[0], /^#rpc-acknowledgment:[0-9a-f]{1,32}$/);
  assert.equal(log[1], NotFound);

  // A notification is not answered; the message client sends it without parameters.
  from = (await logEntries(page)).length;
  await press(page, 'Notify');
  const events = await serverEvents(page);
  assert.equal(events, 'connect,message:Hello Server!,notification:test:');
  log = (await logEntries(page)).slice(from);
  assert.equal(log.length, 2, log.join('\n')); // the events call's acknowledgment and result
  await screenshot(page, 'message-page-calls');
  await page.close();
});

test('Start Transaction holds messages until Commit; RollBack drops them', Limit, async () => {
  const { page } = await openConnected();

  await press(page, 'Start Transaction');
  await press(page, 'Send');
  await press(page, 'RollBack');
  await press(page, 'Start Transaction');
  await press(page, 'Send');
  // Only the committed message reaches the application. Commit and RollBack carry
  // no method the protocol knows besides, so they go on as notifications too.
  await press(page, 'Commit');
  const events = await serverEvents(page);
  assert.equal(events, 'connect,notification:qvr@rollback:{"channel":"","message":""},message:Hello Server!,' +
    'notification:qvr@commit:{"channel":"","message":""}');
  // Both messages were acknowledged when they arrived, held or not.
  const acks = (await logEntries(page)).filter((e) => e.startsWith('#rpc-acknowledgment:'));
  assert.equal(acks.length, 3);
  await page.close();
});

test('the base page loads its script from the server and connects without a subprotocol', Limit, async () => {
  const page = await browser.newPage();
  await page.goto(`${base}/qvrWebSockets.html`);
  assert.equal(await page.title(), 'qvrWebSockets');
  assert.deepEqual(await page.$$eval('script[src]', (s) => s.map((e) => e.src)), [`${base}/qvrWebSockets.js`]);
  assert.equal(await page.$eval('meta[name=viewport]', (m) => m.content), 'width=320, initial-scale=1.0, user-scalable=yes');
  assert.deepEqual(await page.$$eval('#actions a', (a) => a.map((e) => e.textContent)), ['Open', 'Close', 'Status', 'Send']);

  await press(page, 'Open');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Socket Open');
  await press(page, 'Send');
  await press(page, 'Status');
  const log = await waitForLog(page, /^#status:/);
  assert.deepEqual(log, ['#connected', '#status:open']);
  await screenshot(page, 'base-page-connected');
  await press(page, 'Close');
  await waitForLog(page, /^#disconnected:(true|false)$/);
  assert.deepEqual(await statusOf(page), { text: 'Socket Closed', className: 'offline' });
  await page.close();
});

test('no page raised a script error', () => {
  assert.deepEqual(browser.errors, []);
});
