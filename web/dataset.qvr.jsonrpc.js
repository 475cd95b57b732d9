/* qvrws_dataset: client of the dataset.qvr.jsonrpc protocol; needs
   qvrWebSockets.js. qvrws_dataset(host or options[, prefix[, transport]]);
   a prefix p requests the subprotocol p + ".dataset.qvr.jsonrpc". */
function qvrws_dataset(host, prefix, transport) {
  qvrProtocolClient.call(this, qvrProtocolOptions(host, prefix, transport, 'dataset.qvr.jsonrpc'));
}
qvrws_dataset.prototype = Object.create(qvrProtocolClient.prototype);
qvrws_dataset.prototype.constructor = qvrws_dataset;
qvrws_dataset.prototype.datasetEvents = true;

/* The parameters are JSON text and go out raw. */
qvrws_dataset.prototype.notify = function (method, params) {
  qvrWebSocket.prototype.send.call(this, '{"jsonrpc":"2.0", "method":"' + qvrJSONText(method) + '", "params":' + params + '}');
};

/* Sends a record change; the record is JSON object text, or an object. */
qvrws_dataset.prototype.dataset = function (kind, record) {
  var text = (record !== null && typeof record === 'object') ? JSON.stringify(record) : record;
  qvrWebSocket.prototype.send.call(this, '{"jsonrpc":"2.0", "result":{"method":"qvr@dataset","channel":"qvr@dataset@' +
    qvrJSONText(kind) + '","dataset":' + text + '}}');
};
qvrws_dataset.prototype.dataset_new = function (record) { this.dataset('new', record); };
qvrws_dataset.prototype.dataset_update = function (record) { this.dataset('update', record); };
qvrws_dataset.prototype.dataset_delete = function (record) { this.dataset('delete', record); };

qvrws_dataset.prototype.synchronize = function () { this.request('qvr@dataset@req@records'); };
qvrws_dataset.prototype.getmetadata = function () { this.request('qvr@dataset@req@metadata'); };

var qvrDatasetChannels = ['qvr@dataset@new', 'qvr@dataset@update', 'qvr@dataset@delete'];

qvrws_dataset.prototype.subscribe_all = function () {
  for (var i = 0; i < qvrDatasetChannels.length; i++) this.subscribe(qvrDatasetChannels[i]);
};
qvrws_dataset.prototype.unsubscribe_all = function () {
  for (var i = 0; i < qvrDatasetChannels.length; i++) this.unsubscribe(qvrDatasetChannels[i]);
};
