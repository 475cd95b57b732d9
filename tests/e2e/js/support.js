'use strict';
// Loads the served scripts the way a page does, as classic scripts sharing
// one global scope, with a WebSocket stand-in that records what is sent.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const WebDir = path.join(__dirname, '..', '..', '..', 'web');

class FakeWebSocket {
  constructor(url, protocol) {
    this.url = url;
    this.protocols = Array.prototype.slice.call(arguments, 1);
    this.readyState = 0;
    this.sent = [];
    new.target.instances.push(this);
  }
  send(data) { this.sent.push(data); }
  close() { this.readyState = 2; }
  // The server side of the stand-in.
  receive(data) { this.onmessage({ data }); }
}
FakeWebSocket.instances = [];

// A fresh page (global scope) with qvrWebSockets.js and the given scripts.
function load(...scripts) {
  const sockets = [];
  const alerts = [];
  class PageWebSocket extends FakeWebSocket {}
  PageWebSocket.instances = sockets;
  const page = vm.createContext({
    WebSocket: PageWebSocket,
    alert: (text) => alerts.push(text),
    btoa, atob, Blob,
  });
  for (const name of ['qvrWebSockets.js', ...scripts]) {
    const file = path.join(WebDir, name);
    vm.runInContext(fs.readFileSync(file, 'utf8'), page, { filename: file });
  }
  return { page, sockets, alerts };
}

// Each raised event object, copied out of the page with every member kept
// (an absent value shows as a member holding undefined).
function record(client, names) {
  const raised = [];
  for (const name of names) client.on(name, (obj) => raised.push(structuredClone(obj)));
  return raised;
}

// A page's GUID() replaced by a counter: "G1", "G2", ...
function countGuids(page) {
  let n = 0;
  page.GUID = () => 'G' + ++n;
}

// Evaluates code in the page's global scope.
function run(env, code) { return vm.runInContext(code, env.page); }

module.exports = { load, run, record, countGuids, WebDir };
