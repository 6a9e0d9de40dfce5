// The connections a browser shares among its tabs (src/hub.js): commands to one control
// coalesce, each console has its own lane, a closed tab's last command still goes out,
// and a link closed and opened again at once leaves no connection behind. Run by ctest
// (node --test) with fetch, EventSource and WebSocket replaced by fakes the test answers.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import { createHub, REPLACED } from '../src/hub.js';

let fetched; // [{url, body, answer(status)}] in the order they went out
let sockets; // every fake WebSocket made
beforeEach(() => {
  fetched = [];
  sockets = [];
  globalThis.fetch = (url, init) =>
    new Promise((resolve) => {
      fetched.push({ url, body: init.body && JSON.parse(init.body), answer: (status = 200) => resolve({ status, text: async () => '{}' }) });
    });
  globalThis.WebSocket = class {
    constructor(url) {
      this.url = url;
      this.closed = false;
      sockets.push(this);
    }
    close() {
      // The close event comes later, as a browser's does.
      this.closed = true;
      setTimeout(() => this.onclose?.(), 0);
    }
  };
});

// A tab: what it sent the hub and what the hub sent it.
function tab(hub) {
  const got = [];
  const port = { postMessage: (m) => got.push(m), close() {} };
  hub.attach(port);
  return { got, say: (m) => port.onmessage({ data: m }) };
}
const settle = () => new Promise((r) => setTimeout(r, 0));
const cmd = (id, core, value, control = `dhd/${core}/fader/1`) => ({ t: 'req', id, method: 'POST', url: `http://svc/api/dhd/${core}/fader`, body: { id: 1, db: value }, lane: `dhd/${core}`, control });

test('commands to one control: one on its way, the newest replaces the one waiting', async () => {
  const a = tab(createHub());
  for (const [i, db] of [-10, -9, -8, -7].entries()) a.say(cmd(i + 1, 'c1', db));
  assert.deepEqual(fetched.map((f) => f.body.db), [-10]);
  assert.deepEqual(a.got.filter((m) => m.status === REPLACED).map((m) => m.id), [2, 3]);
  fetched[0].answer();
  await settle();
  assert.deepEqual(fetched.map((f) => f.body.db), [-10, -7]);
  fetched[1].answer();
  await settle();
  assert.deepEqual(a.got.filter((m) => m.status === 200).map((m) => m.id), [1, 4]);
});

test('commands to other controls of one console all go, in the order they were made', async () => {
  const a = tab(createHub());
  a.say(cmd(1, 'c1', -10));
  a.say(cmd(2, 'c1', -5, 'dhd/c1/fader/2'));
  a.say(cmd(3, 'c1', -4, 'dhd/c1/fader/3'));
  for (let i = 0; i < 3; i++) {
    fetched[i].answer();
    await settle();
  }
  assert.deepEqual(fetched.map((f) => f.body.db), [-10, -5, -4]);
});

test('a console that does not answer holds up neither another console nor the other requests', async () => {
  const a = tab(createHub());
  a.say(cmd(1, 'slow', -10));
  a.say(cmd(2, 'slow', -9));
  a.say(cmd(3, 'fast', -3));
  a.say({ t: 'req', id: 4, method: 'GET', url: 'http://svc/api/cores' });
  assert.deepEqual(fetched.map((f) => f.url), ['http://svc/api/dhd/slow/fader', 'http://svc/api/dhd/fast/fader', 'http://svc/api/cores']);
});

test('a tab that closes leaves its last command to go out, and its reading of listings behind', async () => {
  const hub = createHub();
  const a = tab(hub);
  a.say(cmd(1, 'c1', -10));
  a.say(cmd(2, 'c1', -2));
  a.say({ t: 'req', id: 3, method: 'GET', url: 'http://svc/api/status' });
  a.say({ t: 'req', id: 4, method: 'GET', url: 'http://svc/api/cores' });
  a.say({ t: 'bye' });
  fetched[0].answer();
  fetched[1].answer();
  await settle();
  assert.deepEqual(fetched.map((f) => f.url), ['http://svc/api/dhd/c1/fader', 'http://svc/api/status', 'http://svc/api/dhd/c1/fader']);
  assert.equal(fetched[2].body.db, -2);
});

test('a bridge closed and opened again at once leaves one connection, which the last close ends', async () => {
  const a = tab(createHub());
  const url = 'ws://svc/ember-ws/e1';
  a.say({ t: 'sub', key: 1, kind: 'ws', url, replay: 'last' });
  for (let key = 2; key <= 21; key++) {
    a.say({ t: 'unsub', key: key - 1 });
    a.say({ t: 'sub', key, kind: 'ws', url, replay: 'last' });
    await settle();
  }
  assert.equal(sockets.filter((s) => !s.closed).length, 1);
  a.say({ t: 'unsub', key: 21 });
  await settle();
  assert.equal(sockets.filter((s) => !s.closed).length, 0);
});
