'use strict';
// Shared pieces of the browser tests: the programs under test, started on a
// free loopback port and always stopped; a headless Chromium with a profile of
// its own; and helpers that read a test page's log and status.
//
// Environment (set by CTest; see tests/e2e/CMakeLists.txt):
//   QVR_BREVANE_GRID   the program (brevane-grid)
//   QVR_TEST_SERVER    the message protocol test server (qvr_test_server)
//   QVR_INDEX_HTML     the demonstration page
//   QVR_CHROMIUM       the browser (default /usr/bin/chromium)
//   QVR_E2E_ARTIFACTS  where screenshots go (default tests/e2e/artifacts)
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const Chromium = process.env.QVR_CHROMIUM || '/usr/bin/chromium';
const Artifacts = process.env.QVR_E2E_ARTIFACTS || path.join(__dirname, '..', 'artifacts');

// A missing prerequisite fails the test with the reason; it never skips it.
function requireFile(variable, fallback) {
  const file = process.env[variable] || fallback;
  if (!file) throw new Error(`${variable} is not set: the path of the program under test is needed`);
  if (!fs.existsSync(file)) throw new Error(`${variable}: ${file} does not exist`);
  return file;
}

function playwright() {
  try {
    return require('playwright-core');
  } catch (e) {
    throw new Error(`playwright-core is missing: run "npm install" in tests/e2e (${e.message})`);
  }
}

/* ---- programs --------------------------------------------------------- */

const running = new Set();

// Starts a server program and resolves once it prints "listening on port N".
// The result: { port, child, stderr(), exited, stop(signal) }. With a log name,
// what it wrote on standard error is kept among the artefacts when it ends.
function startProgram(file, args, { timeout = 30000, log } = {}) {
  const child = spawn(file, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  running.add(child);
  let text = '';
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      if (log) saveText(log + '.log', `${file} ${args.join(' ')}\nexit: ${code ?? signal}\n${text}`);
      resolve({ code, signal });
    });
  });
  const program = {
    child,
    exited,
    port: 0,
    stderr: () => text,
    // Sends the signal and waits for the exit; a program that does not stop
    // in time is killed and reported.
    async stop(signal = 'SIGINT', wait = 20000) {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(resolve, wait, null); });
      const result = await Promise.race([exited, late]);
      clearTimeout(timer);
      if (result) return result;
      child.kill('SIGKILL');
      await exited;
      throw new Error(`${path.basename(file)} did not stop within ${wait} ms of ${signal}:\n${text}`);
    },
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(file)} printed no port within ${timeout} ms:\n${text}`));
    }, timeout);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const m = /listening on port (\d+)/.exec(text);
      if (m && !program.port) {
        clearTimeout(timer);
        program.port = Number(m[1]);
        resolve(program);
      }
    });
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(file)} ended (${code ?? signal}) before listening:\n${text}`));
    });
  });
}

// For after-hooks: whatever is still running is killed.
async function stopAll() {
  const left = [...running];
  for (const child of left) child.kill('SIGKILL');
  await Promise.all(left.map((child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  })));
}
process.on('exit', () => { for (const child of running) child.kill('SIGKILL'); });

/* ---- browser ---------------------------------------------------------- */

// A headless Chromium with a fresh profile, nothing fetched from outside.
async function launchBrowser() {
  if (!fs.existsSync(Chromium)) throw new Error(`Chromium is missing: ${Chromium} does not exist`);
  const { chromium } = playwright();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvr-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: Chromium,
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  context.setDefaultTimeout(30000);
  // Only the loopback servers of the test are ever reached.
  await context.route(/^(?!(?:https?|wss?):\/\/127\.0\.0\.1[:/]|file:|data:|about:)/, (route) => route.abort());
  const errors = [];
  return {
    context,
    errors,
    // A page whose uncaught script errors are collected in errors.
    async newPage() {
      const page = await context.newPage();
      page.on('pageerror', (e) => errors.push(`${page.url()}: ${e.message}`));
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

function saveText(name, text) {
  fs.mkdirSync(Artifacts, { recursive: true });
  fs.writeFileSync(path.join(Artifacts, name), text);
}

async function screenshot(page, name) {
  fs.mkdirSync(Artifacts, { recursive: true });
  const file = path.join(Artifacts, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

/* ---- test pages ------------------------------------------------------- */

// Presses the action link with exactly this caption.
async function press(page, caption) {
  await page.locator('#actions a', { hasText: new RegExp(`^${caption}$`) }).click();
}

// The log, oldest entry first (the page adds each entry at the top).
async function logEntries(page) {
  return (await page.$$eval('#log li', (items) => items.map((li) => li.textContent))).reverse();
}

// Waits until the log holds, from entry `from` on (oldest first), at least
// `count` entries matching the pattern; resolves with the log then.
async function waitForLog(page, pattern, { count = 1, from = 0, timeout = 30000 } = {}) {
  try {
    await page.waitForFunction(([source, flags, count, from]) => {
      const re = new RegExp(source, flags);
      const items = Array.from(document.querySelectorAll('#log li')).reverse().slice(from);
      return items.filter((li) => re.test(li.textContent)).length >= count;
    }, [pattern.source, pattern.flags, count, from], { timeout, polling: 50 });
  } catch (e) {
    const log = await logEntries(page).catch(() => []);
    throw new Error(`log has not ${count} x ${pattern} from entry ${from} on:\n${log.slice(from).join('\n')}`);
  }
  return logEntries(page);
}

async function statusOf(page) {
  return page.$eval('#status', (p) => ({ text: p.textContent, className: p.className }));
}

module.exports = {
  Artifacts, requireFile, startProgram, stopAll, launchBrowser, screenshot, press, logEntries, waitForLog, statusOf,
};
