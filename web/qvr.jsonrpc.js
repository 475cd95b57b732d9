/* qvrws: client of the qvr.jsonrpc message protocol; needs qvrWebSockets.js.
   qvrws(host or options[, prefix[, transport]]); a prefix p requests the
   subprotocol p + ".qvr.jsonrpc". */
function qvrws(host, prefix, transport) {
  qvrProtocolClient.call(this, qvrProtocolOptions(host, prefix, transport, 'qvr.jsonrpc'));
}
qvrws.prototype = Object.create(qvrProtocolClient.prototype);
qvrws.prototype.constructor = qvrws;

/* A notification without parameters; further arguments are ignored. */
qvrws.prototype.notify = function (method) {
  qvrWebSocket.prototype.send.call(this, '{"jsonrpc":"2.0", "method":"' + qvrJSONText(method) + '", "params":""}');
};
