/* qvrWebSockets: browser client library, base script.
   Plain global functions and constructors, no modules, so a page can load it
   with one <script> element and the protocol scripts can build on it. */

/* When true, qvrEncodeB64 wraps texts as "qvr@b64:" + Base64. */
var qvrEncodeBase64 = false;

/* Eight random 16-bit numbers in lower-case hexadecimal, joined. */
function GUID() {
  var s = '';
  for (var i = 0; i < 8; i++) s += Math.floor(Math.random() * 65536).toString(16);
  return s;
}

/* A named event with one handler slot. */
function event(name) {
  this.name = name;
  this.handler = null;
}
event.prototype.subscribe = function (handler) { this.handler = handler; };
event.prototype.fire = function (a, b) { if (this.handler) this.handler(a, b); };

function qvrStreamToString(blob, callback) {
  if (typeof FileReader !== 'undefined') {
    var reader = new FileReader();
    reader.onload = function () { callback(reader.result); };
    reader.readAsText(blob);
  } else {
    blob.text().then(callback);
  }
}

/* A binary message starts with its header's length as 10 decimal digits, then
   the header text; whatever follows stays binary. */
function qvrWSStreamRead(blob, callback) {
  qvrStreamToString(blob.slice(0, 10), function (size) {
    var n = parseInt(size, 10) || 0;
    qvrStreamToString(blob.slice(10, 10 + n), function (header) {
      callback(header, blob.slice(10 + n));
    });
  });
}

/* btoa and atob work on bytes; texts travel as UTF-8. */
function qvrEncodeB64(text) {
  if (text === undefined || text === null || text === '') return '';
  if (!qvrEncodeBase64) return text;
  return 'qvr@b64:' + btoa(unescape(encodeURIComponent(text)));
}

function qvrDecodeB64(value) {
  if (typeof value !== 'string' || value.indexOf('qvr@b64:') !== 0) return value;
  var bytes = atob(value.substring(8));
  try { return decodeURIComponent(escape(bytes)); } catch (e) { return bytes; }
}

/* Page-wide dispatchers: each new client object points them at itself. The
   client's own socket always dispatches to its own object, so a page with
   several clients never hands one connection's messages to another. */
function DoEventMessage(evt) {}
function DoEventBinary(evt) {}

/* JSON text of a plain value for insertion between double quotes: quotes,
   backslashes and control characters are escaped, nothing else changes. */
function qvrJSONText(value) {
  var text = (value === undefined || value === null) ? '' : String(value);
  return JSON.stringify(text).slice(1, -1);
}

/* A message value: texts that already look like JSON (object, list or
   string) go out raw, anything else as an escaped JSON string. */
function qvrJSONMessage(message) {
  var text = (message === undefined || message === null) ? '' : String(message);
  var first = text.charAt(0);
  if (first === '{' || first === '[' || first === '"') return text;
  return '"' + qvrJSONText(text) + '"';
}

function qvrSupports(transport, name) {
  try { return transport.indexOf(name) >= 0; } catch (e) { return true; }
}

/* Base client: qvrWebSocket({host, subprotocol, user, password, transport})
   or qvrWebSocket(host, subprotocol, transport). Opens at once. */
function qvrWebSocket(host, subprotocol, transport) {
  var options = (host !== null && typeof host === 'object') ? host :
    { host: host, subprotocol: subprotocol, transport: transport };
  this.host = options.host || '127.0.0.1';
  this.subprotocol = options.subprotocol || '';
  this.user = options.user || '';
  this.password = options.password || '';
  this.transport = options.transport === undefined ? ['websocket', 'sse'] : options.transport;
  this.socket = null;
  this.events = {};
  var self = this;
  DoEventMessage = function (evt) { self.DoEventMessage(evt); };
  DoEventBinary = function (evt) { self.DoEventBinary(evt); };
  if (typeof WebSocket !== 'undefined' && qvrSupports(this.transport, 'websocket')) {
    this.open();
  } else if (typeof alert !== 'undefined') {
    alert('WebSockets not supported by your Browser.');
  }
}

qvrWebSocket.prototype.open = function () {
  var self = this;
  var address = this.host;
  if (this.user) address = address + '/qvr/auth/url/' + this.user + '/' + this.password;
  // A bare "host:port" (the default host included) is not a WebSocket URL.
  if (address.indexOf('://') < 0) address = 'ws://' + address;
  var socket = this.subprotocol ? new WebSocket(address, this.subprotocol) : new WebSocket(address);
  this.socket = socket;
  socket.onopen = function () {
    self.DoEvent('onopen', { message: '' });
  };
  socket.onmessage = function (evt) {
    if (typeof evt.data === 'string') self.DoEventMessage(evt);
    else self.DoEventBinary(evt);
  };
  socket.onclose = function (evt) {
    self.DoEvent('onclose', { message: '', code: evt.code, reason: evt.reason, clean: evt.wasClean });
  };
  socket.onerror = function (evt) {
    self.DoEvent('onerror', { message: (evt && typeof evt.message === 'string') ? evt.message : '' });
  };
};

qvrWebSocket.prototype.send = function (text) { this.socket.send(text); };
qvrWebSocket.prototype.sendbin = function (data) { this.socket.send(data); };
qvrWebSocket.prototype.close = function () { if (this.socket) this.socket.close(); };

qvrWebSocket.prototype.state = function () {
  var states = ['connecting', 'open', 'closing', 'closed'];
  return (this.socket && states[this.socket.readyState]) || 'undefined';
};

qvrWebSocket.prototype.on = function (name, handler) {
  if (name === 'open' || name === 'close' || name === 'message' || name === 'stream' || name === 'error') {
    this.handle('on' + name, handler);
  }
};

qvrWebSocket.prototype.handle = function (eventName, handler) {
  if (!this.events[eventName]) this.events[eventName] = new event(eventName);
  this.events[eventName].subscribe(handler);
};

/* Raises an event with one object: its name first, then the members. */
qvrWebSocket.prototype.DoEvent = function (eventName, members) {
  var handlerSlot = this.events[eventName];
  if (!handlerSlot) return;
  var obj = { name: eventName };
  for (var key in members) if (Object.prototype.hasOwnProperty.call(members, key)) obj[key] = members[key];
  handlerSlot.fire(obj);
};

qvrWebSocket.prototype.DoEventMessage = function (evt) {
  this.DoEvent('onmessage', { message: evt.data });
};

qvrWebSocket.prototype.DoEventBinary = function (evt) {
  this.DoEvent('onstream', { stream: evt.data });
};

/* Shared part of the JSON-RPC protocol clients (qvrws, qvrws_dataset). */
function qvrProtocolOptions(host, prefix, transport, protocolName) {
  var options = {};
  if (host !== null && typeof host === 'object') {
    options.host = host.host;
    options.user = host.user;
    options.password = host.password;
    options.transport = host.transport;
  } else {
    options.host = host;
  }
  if (transport !== undefined) options.transport = transport;
  options.subprotocol = prefix ? prefix + '.' + protocolName : protocolName;
  return options;
}

function qvrProtocolClient(options) {
  this.qos = '';
  this.queue = '';
  qvrWebSocket.call(this, options);
}
qvrProtocolClient.prototype = Object.create(qvrWebSocket.prototype);
qvrProtocolClient.prototype.constructor = qvrProtocolClient;

qvrProtocolClient.prototype.qoslevel0 = function () { this.qos = 'qosLevel0'; };
qvrProtocolClient.prototype.qoslevel1 = function () { this.qos = 'qosLevel1'; };
qvrProtocolClient.prototype.qoslevel2 = function () { this.qos = 'qosLevel2'; };
qvrProtocolClient.prototype.queuelevel0 = function () { this.queue = 'queueLevel0'; };
qvrProtocolClient.prototype.queuelevel1 = function () { this.queue = 'queueLevel1'; };
qvrProtocolClient.prototype.queuelevel2 = function () { this.queue = 'queueLevel2'; };

/* send(message, method, channel, id). Without channel and id the message
   gets a fresh id; with a channel but no id it goes out without id and
   without levels (a broadcast, transaction or the like). */
qvrProtocolClient.prototype.send = function (message, method, channel, id) {
  if (!method) method = 'qvr@message';
  var levels = '';
  if (this.qos) levels += ', "qos":"' + this.qos + '"';
  if (this.queue && method === 'qvr@publish') levels += ', "queue":"' + this.queue + '"';
  var text = '{"jsonrpc":"2.0", "method":"' + qvrJSONText(method) + '", "params":{';
  if (channel === undefined && id === undefined) {
    text += '"message":' + qvrJSONMessage(message) + levels + '}, "id":"' + GUID() + '"}';
  } else if (id !== undefined && id !== null && id !== '') {
    text += '"channel":"' + qvrJSONText(channel) + '", "message":' + qvrJSONMessage(message) + levels +
      '}, "id":"' + qvrJSONText(id) + '"}';
  } else {
    text += '"channel":"' + qvrJSONText(channel) + '", "message":' + qvrJSONMessage(message) + '}}';
  }
  qvrWebSocket.prototype.send.call(this, text);
};

function qvrChannel(channel) { return channel === undefined ? '' : channel; }

qvrProtocolClient.prototype.broadcast = function (message, channel) {
  this.send(message, 'qvr@broadcast', qvrChannel(channel));
};
qvrProtocolClient.prototype.publish = function (message, channel) {
  this.send(message, 'qvr@publish', qvrChannel(channel), GUID());
};
qvrProtocolClient.prototype.subscribe = function (channel) {
  this.send('', 'qvr@subscribe', qvrChannel(channel), GUID());
};
qvrProtocolClient.prototype.unsubscribe = function (channel) {
  this.send('', 'qvr@unsubscribe', qvrChannel(channel), GUID());
};
qvrProtocolClient.prototype.starttransaction = function (channel) {
  this.send('', 'qvr@transaction', qvrChannel(channel), '');
};
qvrProtocolClient.prototype.commit = function (channel) {
  this.send('', 'qvr@commit', qvrChannel(channel), '');
};
qvrProtocolClient.prototype.rollback = function (channel) {
  this.send('', 'qvr@rollback', qvrChannel(channel), '');
};
qvrProtocolClient.prototype.pubrel = function (id) {
  this.send('', 'qvr@pubrel', '', id);
};
qvrProtocolClient.prototype.request = function (method) {
  qvrWebSocket.prototype.send.call(this, '{"jsonrpc":"2.0", "method":"' + qvrJSONText(method) + '"}');
};
qvrProtocolClient.prototype.getsession = function () { this.request('qvr@session'); };

/* The parameters are JSON text and go out raw. */
qvrProtocolClient.prototype.rpc = function (id, method, params) {
  qvrWebSocket.prototype.send.call(this, '{"jsonrpc":"2.0", "method":"' + qvrJSONText(method) +
    '", "params":' + params + ', "id":"' + qvrJSONText(id) + '"}');
};

qvrProtocolClient.prototype.on = function (name, handler) {
  if (/^qvr/.test(name)) this.handle('on' + name, handler);
  else qvrWebSocket.prototype.on.call(this, name, handler);
};

function qvrIsObject(value) { return value !== null && typeof value === 'object'; }

/* Replies identified by the method inside "result", tried in this order;
   each entry: method, event, members taken from (text, result). */
var qvrResultEvents = [
  ['qvr@subscribe', 'onqvrsubscribe', function (d, r) { return { channel: r.channel }; }],
  ['qvr@unsubscribe', 'onqvrunsubscribe', function (d, r) { return { channel: r.channel }; }],
  ['qvr@pubrec', 'onqvrpubrec', function (d) { return { id: d.id }; }],
  ['qvr@event', 'onqvrevent', function (d, r) { return { channel: r.channel, message: r.message }; }],
  ['qvr@session', 'onqvrsession', function (d, r) { return { guid: r.message }; }],
  ['qvr@dataset', 'onqvrdataset', function (d, r) { return { channel: r.channel, dataset: r.dataset }; }, true],
  ['qvr@metadata', 'onqvrmetadata', function (d, r) { return { metadata: r.metadata }; }, true],
  ['qvr@message', 'onqvrmessage', function (d, r) { return { message: r.message }; }],
  ['qvr@acknowledgment', 'onqvracknowledgment', function (d) { return { id: d.id }; }],
  ['qvr@dataset@req@records@start', 'onqvrbeforesynchronize', function (d, r) {
    return { dataset_name: r.dataset_name, dataset_recordcount: r.dataset_recordcount };
  }, true],
  ['qvr@dataset@req@records@end', 'onqvraftersynchronize', function (d, r) {
    return { dataset_name: r.dataset_name };
  }, true]
];

/* Whether the dataset replies are this client's to raise. */
qvrProtocolClient.prototype.datasetEvents = false;

/* Every text is JSON: a text that is not lets the parser's error through. */
qvrProtocolClient.prototype.DoEventMessage = function (evt) {
  this.DoDispatch(JSON.parse(evt.data));
};

qvrProtocolClient.prototype.DoDispatch = function (data) {
  if (!qvrIsObject(data)) return;
  if (data.result !== undefined) {
    var result = data.result;
    var method = qvrIsObject(result) ? result.method : undefined;
    if (method !== undefined) {
      for (var i = 0; i < qvrResultEvents.length; i++) {
        var entry = qvrResultEvents[i];
        if (entry[0] === method && (!entry[3] || this.datasetEvents)) {
          this.DoEvent(entry[1], entry[2](data, result));
          return;
        }
      }
    }
    this.DoEvent('onqvrrpcresult', { result: result, id: data.id });
  } else if (data.error !== undefined) {
    var error = qvrIsObject(data.error) ? data.error : {};
    this.DoEvent('onqvrrpcerror', { code: error.code, message: error.message, data: error.data });
  } else if (data.method === 'qvr@message') {
    // A direct message from the server carries its text in "params".
    this.DoEvent('onqvrmessage', { message: qvrIsObject(data.params) ? data.params.message : undefined });
  }
};
