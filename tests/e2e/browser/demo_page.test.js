'use strict';
// The demonstration page (app/index.html) opened from disk in Chromium, with
// ?server= naming the running program: it fills the table, follows the live
// changes, and finds the program again after it was stopped and restarted.
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { pathToFileURL } = require('node:url');
const { requireFile, startProgram, stopAll, launchBrowser, screenshot } = require('./support');

const Limit = { timeout: 150000 };

let browser;
let program;
let page;

before(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  if (page) await page.close().catch(() => {});
  page = null;
  await stopAll();
});

after(async () => {
  if (browser) await browser.close();
  await stopAll();
});

let started = 0;
function startGrid(port) {
  return startProgram(requireFile('QVR_BREVANE_GRID'), ['--headless', '--port', String(port)],
    { log: `demo-page-program-${++started}` });
}

async function openDemo(port) {
  page = await browser.newPage();
  await page.goto(`${pathToFileURL(requireFile('QVR_INDEX_HTML')).href}?server=127.0.0.1:${port}`);
  return page;
}

// What a person sees: the status pill, the notices, the rows.
function view() {
  return page.evaluate(() => ({
    status: document.getElementById('status').className,
    statusText: document.getElementById('statusText').textContent,
    lost: document.getElementById('lostNotice').classList.contains('show'),
    stale: document.getElementById('card').classList.contains('stale'),
    quotes: document.getElementById('quoteCount').textContent,
    updates: Number(document.getElementById('updateCount').textContent.replace(/,/g, '')),
    rows: Array.from(document.querySelectorAll('#rows tr')).map((tr) => Array.from(tr.cells).map((td) => td.textContent)),
  }));
}

const waitFor = (fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 100 });
const waitLive = () => waitFor(() => document.getElementById('status').className === 'pill live' &&
  document.querySelectorAll('#rows tr').length === 20);

// Some row's last price differs from `before`.
function waitForChange(before) {
  return waitFor((before) => {
    const rows = Array.from(document.querySelectorAll('#rows tr'));
    return rows.some((tr, i) => tr.cells[6].textContent !== before[i]);
  }, before);
}
const lastPrices = () => page.$$eval('#rows tr', (rows) => rows.map((tr) => tr.cells[6].textContent));

// A loopback port that nothing listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

test('the page shows twenty live quotes and finds the program again after a restart', Limit, async () => {
  program = await startGrid(0);
  const port = program.port;
  await openDemo(port);
  await waitLive();
  let seen = await view();
  assert.equal(seen.statusText, 'Live');
  assert.equal(seen.quotes, '20');
  assert.deepEqual(seen.rows.map((r) => r[0]), Array.from({ length: 20 }, (_, i) => String(i + 1)));
  for (const row of seen.rows) {
    assert.equal(row.length, 8);
    assert.ok(row[1] !== '' && row[6] !== '', row.join(' | '));
  }
  assert.equal(await page.textContent('#serverAddress'), `ws://127.0.0.1:${port}`);

  // The rows change as the simulator runs.
  await waitForChange(await lastPrices());
  assert.ok((await view()).updates > 0);
  await screenshot(page, 'demo-page-live');

  // Stopped: the page says so and keeps the last quotes, greyed.
  const stopped = await program.stop('SIGINT');
  assert.deepEqual(stopped, { code: 0, signal: null }, program.stderr());
  // (Checked in one go: each retry shows "Connecting" for a moment.)
  await waitFor(() => document.getElementById('status').className === 'pill offline' &&
    /^Offline · retry in \d+ s$/.test(document.getElementById('statusText').textContent) &&
    document.getElementById('lostNotice').classList.contains('show') &&
    document.getElementById('card').classList.contains('stale'));
  await screenshot(page, 'demo-page-offline');
  assert.equal((await view()).rows.length, 20);

  // Started again on the same port: the page reconnects by itself, the new
  // program's quotes replace the old ones and its changes come in.
  const opens = (await view()).rows.map((r) => r[3]);
  const updates = (await view()).updates;
  program = await startGrid(port);
  await waitLive();
  await waitFor(([opens, updates]) => {
    const rows = Array.from(document.querySelectorAll('#rows tr'));
    return rows.some((tr, i) => tr.cells[3].textContent !== opens[i]) &&
      Number(document.getElementById('updateCount').textContent.replace(/,/g, '')) > updates;
  }, [opens, updates]);
  seen = await view();
  assert.equal(seen.statusText, 'Live');
  assert.ok(!seen.lost && !seen.stale);
  assert.ok(seen.updates > updates);
  await screenshot(page, 'demo-page-reconnected');
});

test('the page waits for a program that is not running yet', Limit, async () => {
  const port = await freePort();
  await openDemo(port);
  // The library scripts cannot load yet: the page retries.
  await waitFor((port) => /^Server unreachable · retry in \d+ s$/.test(document.getElementById('statusText').textContent) &&
    document.getElementById('emptyTitle').textContent === `Waiting for the server at 127.0.0.1:${port}`, port);
  await screenshot(page, 'demo-page-waiting');

  program = await startGrid(port);
  await waitLive();
  await waitForChange(await lastPrices());
});

test('no page raised a script error', () => {
  assert.deepEqual(browser.errors, []);
});
