'use strict';
// The demonstration page opens from disk: everything it shows must come from
// the page itself or from the running server.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { WebDir } = require('./support');

const Page = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'app', 'index.html'), 'utf8');

test('the demonstration page uses no outside resources', () => {
  assert.doesNotMatch(Page, /<link\b/i);
  assert.doesNotMatch(Page, /@import|@font-face|url\(/i);
  assert.doesNotMatch(Page, /<script[^>]*\bsrc=/i); // library scripts are added at run time
  // The only address it builds is the server's own.
  const addresses = [...Page.matchAll(/\b(?:https?|wss?):\/\/[^\s'"]*/gi)].map((m) => m[0]);
  assert.deepEqual([...new Set(addresses)].sort(), ['http://', 'ws://']);
});

test('the library scripts it loads are served files', () => {
  const names = [...Page.matchAll(/name: '([^']+\.js)'/g)].map((m) => m[1]);
  assert.deepEqual(names, ['qvrWebSockets.js', 'dataset.qvr.jsonrpc.js']);
  for (const name of names) assert.ok(fs.existsSync(path.join(WebDir, name)), name);
});
