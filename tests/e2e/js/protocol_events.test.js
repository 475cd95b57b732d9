'use strict';
// What the protocol clients raise for each kind of text the server sends.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, run, record } = require('./support');

// "message" is among them: a protocol client must no longer raise the base
// onmessage for its texts.
const AllNames = ['message', 'qvrsubscribe', 'qvrunsubscribe', 'qvrpubrec', 'qvrevent', 'qvrsession',
  'qvrdataset', 'qvrmetadata', 'qvrmessage', 'qvracknowledgment', 'qvrbeforesynchronize',
  'qvraftersynchronize', 'qvrrpcresult', 'qvrrpcerror'];

const Guid = '0123456789ABCDEF0123456789ABCDEF';
const Record = {
  ID: 7, NAME: 'Symbol 7', EXCHANGE: 'Exchange', OPEN: '9012,00', HIGH: '9095,00',
  LOW: '8950,00', LAST: '9030,00', CHANGE: '18,00',
};
const RecordText = '{"jsonrpc":"2.0","result":{"method":"qvr@dataset","channel":"qvr@dataset@update",' +
  '"updatemode":"upWhereAll","dataset_name":"cdsQuotes","dataset_recno":7,"dataset_encode_base64":false,' +
  '"dataset":' + JSON.stringify(Record) + '}}';
const MetadataText = '{"jsonrpc":"2.0","result":{"method":"qvr@metadata","channel":"","dataset_name":"cdsQuotes",' +
  '"metadata":{"field0":{"fieldname":"ID","datatype":"ftInteger","datasize":4,"keyfield":true},' +
  '"field1":{"fieldname":"NAME","datatype":"ftString","datasize":31,"keyfield":false}}}}';
const StartText = '{"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@start","dataset_name":"cdsQuotes","dataset_recordcount":20}}';
const EndText = '{"jsonrpc":"2.0","result":{"method":"qvr@dataset@req@records@end","dataset_name":"cdsQuotes"}}';

// Texts either client handles alike: text, then the one event object raised.
const Common = [
  { name: 'session',
    text: `{"jsonrpc":"2.0","result":{"method":"qvr@session","message":"${Guid}"},"qos":"qosLevel0","id":"${Guid}"}`,
    raised: [{ name: 'onqvrsession', guid: Guid }] },
  { name: 'subscribe reply', text: '{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"test"}}',
    raised: [{ name: 'onqvrsubscribe', channel: 'test' }] },
  { name: 'subscribe reply with qos and id',
    text: '{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"test"},"qos":"qosLevel1","id":"5"}',
    raised: [{ name: 'onqvrsubscribe', channel: 'test' }] },
  { name: 'unsubscribe reply', text: '{"jsonrpc":"2.0","result":{"method":"qvr@unsubscribe","channel":"test"}}',
    raised: [{ name: 'onqvrunsubscribe', channel: 'test' }] },
  { name: 'acknowledgment', text: '{"jsonrpc":"2.0","result":{"method":"qvr@acknowledgment"},"id":"a1b2"}',
    raised: [{ name: 'onqvracknowledgment', id: 'a1b2' }] },
  { name: 'level 2 receipt', text: '{"jsonrpc":"2.0","result":{"method":"qvr@pubrec"},"id":"p9"}',
    raised: [{ name: 'onqvrpubrec', id: 'p9' }] },
  { name: 'event', text: '{"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"test","message":"Hello Subscribers!"}}',
    raised: [{ name: 'onqvrevent', channel: 'test', message: 'Hello Subscribers!' }] },
  { name: 'event with an object message', text: '{"jsonrpc":"2.0","result":{"method":"qvr@event","channel":"c","message":{"p":1},"qos":"qosLevel1"},"qos":"qosLevel1"}',
    raised: [{ name: 'onqvrevent', channel: 'c', message: { p: 1 } }] },
  { name: 'broadcast', text: '{"jsonrpc":"2.0","result":{"method":"qvr@message","channel":"","message":"Hello qvrWebSockets!"}}',
    raised: [{ name: 'onqvrmessage', message: 'Hello qvrWebSockets!' }] },
  { name: 'direct message', text: '{"jsonrpc":"2.0","method":"qvr@message","params":{"message":"hi"}}',
    raised: [{ name: 'onqvrmessage', message: 'hi' }] },
  { name: 'call result', text: '{"jsonrpc":"2.0","result":{"sum":3},"qos":"qosLevel0","id":"r1"}',
    raised: [{ name: 'onqvrrpcresult', result: { sum: 3 }, id: 'r1' }] },
  { name: 'plain call result without id', text: '{"jsonrpc":"2.0","result":"ok"}',
    raised: [{ name: 'onqvrrpcresult', result: 'ok', id: undefined }] },
  { name: 'result naming an unknown method', text: '{"jsonrpc":"2.0","result":{"method":"app@x","v":1},"id":"r2"}',
    raised: [{ name: 'onqvrrpcresult', result: { method: 'app@x', v: 1 }, id: 'r2' }] },
  { name: 'call error',
    text: '{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found. The method does not exist / is not available."},"qos":"qosLevel0","id":"r3"}',
    raised: [{ name: 'onqvrrpcerror', code: -32601,
      message: 'Method not found. The method does not exist / is not available.', data: undefined }] },
  { name: 'call error with data', text: '{"jsonrpc":"2.0","error":{"code":1,"message":"m","data":"d"},"id":"r4"}',
    raised: [{ name: 'onqvrrpcerror', code: 1, message: 'm', data: 'd' }] },
  { name: 'neither result nor error', text: '{"jsonrpc":"2.0","method":"qvr@event","params":{"message":"x"}}', raised: [] },
];

const DatasetOnly = [
  { name: 'record', text: RecordText,
    raised: [{ name: 'onqvrdataset', channel: 'qvr@dataset@update', dataset: Record }] },
  { name: 'metadata', text: MetadataText,
    raised: [{ name: 'onqvrmetadata', metadata: JSON.parse(MetadataText).result.metadata }] },
  { name: 'synchronisation start', text: StartText,
    raised: [{ name: 'onqvrbeforesynchronize', dataset_name: 'cdsQuotes', dataset_recordcount: 20 }] },
  { name: 'synchronisation end', text: EndText,
    raised: [{ name: 'onqvraftersynchronize', dataset_name: 'cdsQuotes' }] },
];

// The message client has no dataset events: those replies are call results.
const DatasetForMessageClient = DatasetOnly.map((c) => ({
  name: c.name,
  text: c.text,
  raised: [{ name: 'onqvrrpcresult', result: JSON.parse(c.text).result, id: undefined }],
}));

function client(clientName) {
  const env = load(clientName === 'qvrws' ? 'qvr.jsonrpc.js' : 'dataset.qvr.jsonrpc.js');
  const c = run(env, `new ${clientName}('ws://127.0.0.1:5413')`);
  return { env, c, socket: env.sockets[0], raised: record(c, AllNames) };
}

for (const [clientName, cases] of [
  ['qvrws', [...Common, ...DatasetForMessageClient]],
  ['qvrws_dataset', [...Common, ...DatasetOnly]],
]) {
  test(`${clientName} raises one event per server text`, async (t) => {
    for (const c of cases) {
      await t.test(c.name, () => {
        const { socket, raised } = client(clientName);
        socket.receive(c.text);
        assert.deepEqual(raised, c.raised);
        // Exact members, in order: name first.
        assert.deepEqual(raised.map(Object.keys), c.raised.map(Object.keys));
      });
    }
  });
}

test('a text that is not JSON throws the parse error and raises nothing', () => {
  for (const clientName of ['qvrws', 'qvrws_dataset']) {
    const { env, socket, raised } = client(clientName);
    assert.throws(() => socket.receive('qvr.jsonrpc'), (e) => e instanceof run(env, 'SyntaxError'));
    assert.deepEqual(raised, []);
  }
});

test('open and close still reach a protocol client', () => {
  const { c, socket } = client('qvrws');
  const raised = record(c, ['open', 'close']);
  socket.onopen({});
  socket.onclose({ code: 1006, reason: '', wasClean: false });
  assert.deepEqual(raised, [
    { name: 'onopen', message: '' },
    { name: 'onclose', message: '', code: 1006, reason: '', clean: false },
  ]);
});

test('a connecting browser sees session, metadata, one record per quote between the synchronisation brackets', () => {
  const { c, socket, raised } = client('qvrws_dataset');
  const session = `{"jsonrpc":"2.0","result":{"method":"qvr@session","message":"${Guid}"},"qos":"qosLevel0","id":"${Guid}"}`;
  socket.receive(session);
  socket.receive(MetadataText);
  socket.receive(StartText);
  for (let id = 1; id <= 20; id++) {
    socket.receive(RecordText.replace('"ID":7', `"ID":${id}`).replace('"dataset_recno":7', `"dataset_recno":${id}`));
  }
  socket.receive(EndText);
  c.subscribe_all();
  for (const channel of ['qvr@dataset@new', 'qvr@dataset@update', 'qvr@dataset@delete']) {
    socket.receive(`{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"${channel}"},"id":"x"}`);
  }
  const names = raised.map((e) => e.name);
  assert.deepEqual(names, ['onqvrsession', 'onqvrmetadata', 'onqvrbeforesynchronize',
    ...Array(20).fill('onqvrdataset'), 'onqvraftersynchronize', ...Array(3).fill('onqvrsubscribe')]);
  assert.deepEqual(raised.filter((e) => e.name === 'onqvrdataset').map((e) => e.dataset.ID),
    Array.from({ length: 20 }, (_, i) => i + 1));
  assert.deepEqual(raised.slice(-3).map((e) => e.channel), ['qvr@dataset@new', 'qvr@dataset@update', 'qvr@dataset@delete']);
  assert.equal(raised[3].dataset.LAST, '9030,00');
});

test('only the handler set last for an event is called', () => {
  const { c, socket } = client('qvrws');
  const calls = [];
  c.on('qvrsubscribe', () => calls.push('first'));
  c.on('qvrsubscribe', () => calls.push('second'));
  socket.receive('{"jsonrpc":"2.0","result":{"method":"qvr@subscribe","channel":"t"}}');
  assert.deepEqual(calls, ['second']);
});
