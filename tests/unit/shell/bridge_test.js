// The page bridge (shell/src/bridge.js) run in a bare script context standing in for a document:
// which documents get it, and how a call travels on each road. Usage: node bridge_test.js BRIDGE
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');
const { webcrypto } = require('node:crypto');

const source = fs.readFileSync(process.argv[2], 'utf8');
const NAMES = { global: '__T__', alias: 't', channelTag: 'T_CH' };

// The bridge as the core writes it for an engine: its names, call endpoint and road.
function bridgeFor(road, endpoint = '') {
  return source
    .replace('__PAGE_NAMES__', JSON.stringify(NAMES))
    .replace('__CALL_ENDPOINT__', endpoint)
    .replace('__CALL_ROAD__', road);
}

// A document: `top` is false for a child frame. Records what it posts and fetches.
function documentWith(road, { top = true, webview = true, endpoint = '' } = {}) {
  const posted = [];
  const fetched = [];
  const window = {
    crypto: webcrypto,
    fetch: async (url, init) => {
      fetched.push({ url, init });
      return { ok: true, text: async () => '"fetched"' };
    },
    console,
  };
  window.window = window;
  window.top = top ? window : { other: true };
  if (webview) {
    window.chrome = { webview: { postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))) } };
  }
  const context = vm.createContext(window);
  vm.runInContext(bridgeFor(road, endpoint), context);
  return { window, posted, fetched, context };
}

const tests = [];
const test = (name, body) => tests.push({ name, body });

test('a child frame gets no bridge on either road', async () => {
  for (const road of ['message', 'fetch']) {
    const frame = documentWith(road, { top: false });
    assert.equal(frame.window[NAMES.global], undefined, road);
    assert.equal(frame.window[NAMES.alias], undefined, road);
    assert.equal(frame.window.Channel, undefined, road);
    assert.deepEqual(frame.posted, []);
  }
});

test('the top-level document posts calls and settles them by their answers', async () => {
  const doc = documentWith('message');
  const bridge = doc.window[NAMES.global];
  assert.ok(bridge, 'the bridge is installed');
  const first = bridge.invoke('list_tap_targets', { a: 1 });
  const second = bridge.invoke('cmd');
  assert.equal(doc.posted.length, 2);
  assert.deepEqual(Object.keys(doc.posted[0]).sort(), ['body', 'call', 'name', 'token']);
  const { token } = doc.posted[0];
  assert.match(token, /^[a-z0-9]{16}$/);
  assert.deepEqual(doc.posted[0], { call: 1, token, name: 'list_tap_targets', body: '{"a":1}' });
  assert.deepEqual(doc.posted[1], { call: 2, token, name: 'cmd', body: '{}' });
  assert.deepEqual(doc.fetched, [], 'nothing goes over the network');

  // Answers for another document, or for no call, change nothing.
  bridge.__answer('someoneelse', 1, true, 'wrong');
  bridge.__answer(token, 99, true, 'wrong');
  bridge.__answer(token, 2, false, 'Command cmd not allowed by ACL');
  bridge.__answer(token, 1, true, [{ id: 'x' }]);
  bridge.__answer(token, 1, true, 'twice');
  assert.deepEqual(await first, [{ id: 'x' }]);
  await assert.rejects(second, (e) => e === 'Command cmd not allowed by ACL');
});

test('bytes and channels travel with the call', async () => {
  const doc = documentWith('message');
  const bridge = doc.window[NAMES.global];
  // Made in the page's own realm, as a page's buffers are.
  const [view, buffer] = vm.runInContext(
    '[new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4), new Uint8Array([7, 255]).buffer]',
    doc.context,
  );
  bridge.invoke('raw', view);
  bridge.invoke('raw', buffer);
  const channel = new bridge.Channel(() => {});
  bridge.invoke('tap', { onFrames: channel });
  const { token } = doc.posted[0];
  assert.deepEqual(doc.posted[0], { call: 1, token, name: 'raw', bytes: [1, 2, 3] });
  assert.deepEqual(doc.posted[1], { call: 2, token, name: 'raw', bytes: [7, 255] });
  assert.deepEqual(doc.posted[2], {
    call: 3,
    token,
    name: 'tap',
    body: JSON.stringify({ onFrames: `T_CH:${token}:1` }),
    channels: `${token}:1`,
  });
});

test('the page replacing postMessage later does not see the calls', async () => {
  const doc = documentWith('message');
  const seen = [];
  doc.window.chrome.webview.postMessage = (m) => seen.push(m);
  doc.window[NAMES.global].invoke('cmd');
  assert.equal(seen.length, 0);
  assert.equal(doc.posted.length, 1);
});

test('without the runtime\'s message object a call is refused, not lost', async () => {
  const doc = documentWith('message', { webview: false });
  await assert.rejects(doc.window[NAMES.global].invoke('cmd'), /cannot call the program/);
});

test('the fetch road carries the arguments in the address, never in a body', async () => {
  const doc = documentWith('fetch', { endpoint: 'ipc://localhost/' });
  const bridge = doc.window[NAMES.global];
  assert.equal(await bridge.invoke('app.version'), 'fetched');
  await bridge.invoke('set_tray_state', { product: 'a&b', status: 'idle?' });
  await bridge.invoke('raw', vm.runInContext('new Uint8Array([1, 2]).buffer', doc.context));
  const channel = new bridge.Channel(() => {});
  await bridge.invoke('tap', { onFrames: channel });
  const urls = doc.fetched.map((f) => f.url);
  const token = /T_CH:([^:]+):1/.exec(decodeURIComponent(urls[3]))[1];
  assert.deepEqual(urls, [
    'ipc://localhost/app.version?args=%7B%7D',
    'ipc://localhost/set_tray_state?args=' +
      encodeURIComponent('{"product":"a&b","status":"idle?"}'),
    'ipc://localhost/raw?bytes=1',
    'ipc://localhost/tap?args=' +
      encodeURIComponent(`{"onFrames":"T_CH:${token}:1"}`) +
      `&channels=${token}:1`,
  ]);
  for (const { init } of doc.fetched) {
    assert.equal(init.method, 'POST');
    assert.equal(init.body, undefined, 'no body: the engine never has to read one');
  }
  assert.deepEqual(doc.posted, []);
});

(async () => {
  let failed = 0;
  for (const { name, body } of tests) {
    try {
      await body();
      console.log(`ok - ${name}`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${name}\n${e && e.stack ? e.stack : e}`);
    }
  }
  console.log(`${tests.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
})();
