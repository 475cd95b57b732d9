'use strict';
// The dataset test page in Chromium, served by the running program
// (brevane-grid --headless) and driven through its action links: the table
// arrives on connecting and on Synchronize, Subscribe brings the simulator's
// changes, GetMetaData the field definitions.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  requireFile, startProgram, stopAll, launchBrowser, screenshot, press, logEntries, waitForLog, statusOf,
} = require('./support');

const Limit = { timeout: 90000 };
const Record = '#dataset [qvr@dataset@update]: [object Object]';
const Synchronisation = ['#BeforeSynchronize: cdsQuotes [20]', ...Array(20).fill(Record), '#AfterSynchronize: cdsQuotes'];
const Fields = ['ID', 'NAME', 'EXCHANGE', 'OPEN', 'HIGH', 'LOW', 'LAST', 'CHANGE'];
const Price = /^-?\d+,\d\d$/; // prices travel as texts with a decimal comma

let program;
let browser;
let base;

before(async () => {
  program = await startProgram(requireFile('QVR_BREVANE_GRID'), ['--headless', '--port', '0'], { log: 'dataset-page-program' });
  base = `http://127.0.0.1:${program.port}`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopAll();
});

// Loads the page; every event object the client raises is copied into
// window.raised as well (the page's log shows records only as objects).
async function loadPage() {
  const page = await browser.newPage();
  await page.goto(`${base}/dataset.qvr.jsonrpc.html`);
  await page.evaluate(() => {
    window.raised = [];
    const fire = event.prototype.fire;
    event.prototype.fire = function (a, b) {
      window.raised.push(JSON.parse(JSON.stringify(a)));
      return fire.call(this, a, b);
    };
  });
  return page;
}

async function openSynchronised() {
  const page = await loadPage();
  await press(page, 'Open');
  await waitForLog(page, /^#AfterSynchronize:/);
  return page;
}

const raised = (page, name) => page.evaluate((name) => window.raised.filter((e) => e.name === name), name);

test('the dataset page comes from the program and receives the table on Open', Limit, async () => {
  const page = await loadPage();
  assert.equal(await page.title(), 'qvrWebSockets - Protocol: dataset.qvr.jsonrpc');
  assert.deepEqual(await page.$$eval('h1, h2', (h) => h.map((e) => e.textContent)), ['qvrWebSockets', 'dataset.qvr.jsonrpc']);
  assert.deepEqual(await page.$$eval('script[src]', (s) => s.map((e) => e.src)),
    [`${base}/qvrWebSockets.js`, `${base}/dataset.qvr.jsonrpc.js`]);
  assert.equal(await page.evaluate(() => typeof qvrws_dataset), 'function');
  assert.deepEqual(await page.$$eval('#actions a', (a) => a.map((e) => e.textContent)), [
    'Open', 'Close', 'Status', 'Start Transaction', 'Commit', 'RollBack', 'Send', 'Subscribe', 'Synchronize',
    'GetMetaData', 'UnSubscribe', 'Publish', 'RPC', 'Notify', 'Get Session']);

  await press(page, 'Open');
  const log = await waitForLog(page, /^#AfterSynchronize:/);
  assert.deepEqual(await statusOf(page), { text: 'Socket Open', className: 'online' });
  assert.equal(log[0], '#connected');
  assert.match(log[1], /^#session:[0-9A-F]{32}$/);
  assert.deepEqual(log.slice(2), ['#metadata: [object Object]', ...Synchronisation]);

  // What the log shows as objects: the twenty quotes in key order, every field present.
  const records = (await raised(page, 'onqvrdataset')).map((e) => e.dataset);
  assert.deepEqual(records.map((r) => r.ID), Array.from({ length: 20 }, (_, i) => i + 1));
  for (const r of records) {
    assert.deepEqual(Object.keys(r), Fields);
    for (const field of Fields.slice(3)) assert.match(r[field], Price, `${field} of quote ${r.ID}`);
  }
  const [metadata] = await raised(page, 'onqvrmetadata');
  assert.deepEqual(metadata.metadata, {
    field0: { fieldname: 'ID', datatype: 'ftInteger', datasize: 4, keyfield: true },
    field1: { fieldname: 'NAME', datatype: 'ftString', datasize: 31, keyfield: false },
    field2: { fieldname: 'EXCHANGE', datatype: 'ftString', datasize: 31, keyfield: false },
    ...Object.fromEntries(Fields.slice(3).map((name, i) =>
      [`field${i + 3}`, { fieldname: name, datatype: 'ftFloat', datasize: 8, keyfield: false }])),
  });
  await screenshot(page, 'dataset-page-connected');
  await page.close();
});

test('Synchronize logs the whole table again, GetMetaData the field definitions', Limit, async () => {
  const page = await openSynchronised();
  let from = (await logEntries(page)).length;
  await press(page, 'Synchronize');
  // Not subscribed: nothing but the synchronisation comes in between.
  let log = await waitForLog(page, /^#AfterSynchronize:/, { from });
  assert.deepEqual(log.slice(from), Synchronisation);

  from = log.length;
  await press(page, 'GetMetaData');
  log = await waitForLog(page, /^#metadata:/, { from });
  assert.deepEqual(log.slice(from), ['#metadata: [object Object]']);
  assert.equal((await raised(page, 'onqvrmetadata')).length, 2);
  await screenshot(page, 'dataset-page-synchronize');
  await page.close();
});

test('Subscribe shows the live changes, UnSubscribe ends them', Limit, async () => {
  const page = await openSynchronised();
  const synced = Object.fromEntries((await raised(page, 'onqvrdataset')).map((e) => [e.dataset.ID, e.dataset.LAST]));
  let from = (await logEntries(page)).length;
  await press(page, 'Subscribe');
  let log = await waitForLog(page, /^#subscribed:/, { from, count: 3 });
  assert.deepEqual(log.slice(from).filter((e) => e.startsWith('#subscribed:')),
    ['#subscribed:qvr@dataset@new', '#subscribed:qvr@dataset@update', '#subscribed:qvr@dataset@delete']);

  // Live changes keep coming until one shows a last price that moved since the synchronisation.
  await page.waitForFunction((synced) => window.raised.some((e) =>
    e.name === 'onqvrdataset' && e.dataset.LAST !== synced[e.dataset.ID]), synced, { timeout: 30000 });
  log = await waitForLog(page, /^#dataset \[qvr@dataset@update\]: /, { from, count: 3 });
  for (const r of (await raised(page, 'onqvrdataset')).slice(20).map((e) => e.dataset)) {
    assert.deepEqual(Object.keys(r), Fields);
    assert.ok(r.ID >= 1 && r.ID <= 20, `quote ${r.ID}`);
  }
  await screenshot(page, 'dataset-page-live');

  await press(page, 'UnSubscribe');
  log = await waitForLog(page, /^#unsubscribed:/, { from, count: 3 });
  from = log.length;
  // A few simulator steps go by; then Get Session as a fence.
  await page.waitForTimeout(1500);
  await press(page, 'Get Session');
  log = await waitForLog(page, /^#session:/, { from });
  assert.deepEqual(log.slice(from).filter((e) => e.startsWith('#dataset')), []);
  await page.close();
});

test('Send broadcasts to every page; Publish and RPC are acknowledged', Limit, async () => {
  const page = await openSynchronised();
  const other = await openSynchronised();
  await press(page, 'Send');
  await waitForLog(page, /^#received:Test$/);
  await waitForLog(other, /^#received:Test$/);

  // The program answers no call of its own, so an acknowledgment is all that comes back.
  const from = (await logEntries(page)).length;
  await press(page, 'Publish');
  await press(page, 'RPC');
  await press(page, 'Get Session');
  const log = (await waitForLog(page, /^#session:/, { from })).slice(from);
  assert.equal(log.length, 3, log.join('\n'));
  assert.match(log[0], /^#rpc-acknowledgment:[0-9a-f]{1,32}$/);
  assert.match(log[1], /^#rpc-acknowledgment:[0-9a-f]{1,32}$/);
  await page.close();
  await other.close();
});

test('no page raised a script error', () => {
  assert.deepEqual(browser.errors, []);
});
