// The connections a browser shares among its tabs (src/hub.js): commands to one control
// coalesce, each console has its own lane, a closed tab's last command still goes out,
// one live channel carries what every tab follows, a core is followed while a tab wants
// it, and one released and followed again at once is left followed once. Run by ctest
// (node --test) with fetch and EventSource replaced by fakes the test answers.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import { createHub, REPLACED } from '../src/hub.js';

let fetched; // [{url, body, answer(status)}] in the order they went out
let channels; // every fake EventSource made
beforeEach(() => {
  fetched = [];
  channels = [];
  globalThis.fetch = (url, init) =>
    new Promise((resolve) => {
      fetched.push({ url, keepalive: init.keepalive, body: init.body && JSON.parse(init.body), answer: (status = 200) => resolve({ status, text: async () => '{}' }) });
    });
  globalThis.EventSource = class {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.listeners = new Map();
      channels.push(this);
    }
    addEventListener(type, fn) {
      this.listeners.set(type, fn);
    }
    close() {
      this.readyState = 2;
    }
    // What the service sends: an event of `type` ('message' for the global lines).
    emit(type, data) {
      const ev = { data: typeof data === 'string' ? data : JSON.stringify(data) };
      if (type === 'message') this.onmessage?.(ev);
      else this.listeners.get(type)?.(ev);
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

test('a page that runs its own hub sends its waiting commands as it goes, the newest of each, as requests that outlive it', async () => {
  const hub = createHub();
  const a = tab(hub);
  a.say(cmd(1, 'slow', -10));
  a.say(cmd(2, 'slow', -9));
  a.say(cmd(3, 'slow', -8));
  a.say(cmd(4, 'slow', -3, 'dhd/slow/fader/2'));
  a.say({ t: 'req', id: 5, method: 'GET', url: 'http://svc/api/cores' });
  hub.leave();
  assert.deepEqual(fetched.map((f) => [f.url, f.body?.db, f.keepalive]), [
    ['http://svc/api/dhd/slow/fader', -10, true],
    ['http://svc/api/cores', undefined, false],
    ['http://svc/api/dhd/slow/fader', -8, true],
    ['http://svc/api/dhd/slow/fader', -3, true],
  ]);
});

const follow = (key, kind, core, extra = {}) => ({ t: 'sub', key, kind, core, ...extra });
const open = () => channels.filter((c) => c.readyState !== 2);
// The follows and releases the hub asked for, answered one by one as it sends them.
async function changes() {
  const seen = [];
  for (let i = 0; i < 100; i++) {
    await settle();
    const next = fetched.find((f) => !f.done && f.url.startsWith('/api/live/'));
    if (!next) break;
    next.done = true;
    seen.push(`${next.url.slice('/api/live/'.length)} ${next.body.kind} ${next.body.core} ${next.body.channel}`);
    next.answer();
  }
  return seen;
}

test('one channel carries what every tab follows; a core is followed while a tab wants it', async () => {
  const hub = createHub();
  const a = tab(hub);
  const b = tab(hub);
  a.say(follow(1, 'global', ''));
  a.say(follow(2, 'dhd', 'c1'));
  b.say(follow(3, 'dhd', 'c1'));
  b.say(follow(4, 'ember', 'e1'));
  assert.equal(channels.length, 1);
  assert.equal(channels[0].url, '/api/live/stream');
  assert.deepEqual(await changes(), [], 'nothing is followed before the channel has named itself');
  channels[0].emit('channel', { id: 'ch1' });
  assert.deepEqual(await changes(), ['follow dhd c1 ch1', 'follow ember e1 ch1'], 'each core once');
  assert.deepEqual(a.got.filter((m) => m.ev === 'open').map((m) => m.key), [1]);

  channels[0].emit('follow', { kind: 'dhd', core: 'c1' });
  channels[0].emit('core', { kind: 'dhd', core: 'c1', line: { type: 'state', connected: true } });
  channels[0].emit('core', { kind: 'ember', core: 'e1', line: { faders: [] } });
  channels[0].emit('follow', { kind: 'ember', core: 'e1' });
  channels[0].emit('core', { kind: 'ember', core: 'e1', line: { faders: [1] } });
  channels[0].emit('message', '{"type":"matrix"}');
  const lines = (t) => t.got.filter((m) => m.ev === 'message').map((m) => `${m.key} ${m.data}`);
  assert.deepEqual(lines(a), ['2 {"type":"state","connected":true}', '1 {"type":"matrix"}']);
  assert.deepEqual(lines(b), ['3 {"type":"state","connected":true}', '4 {"faders":[1]}'], 'no line of a core before its follow');

  a.say({ t: 'unsub', key: 2 });
  assert.deepEqual(await changes(), [], 'another tab still follows c1');
  b.say({ t: 'bye' });
  assert.deepEqual(await changes(), ['release dhd c1 ch1', 'release ember e1 ch1']);
  assert.equal(open().length, 1, 'the global events are still followed');
  a.say({ t: 'unsub', key: 1 });
  await settle();
  assert.equal(open().length, 0, 'nothing followed: no channel');
});

test('a channel that reconnects follows everything again; a core whose client went is followed anew by its tabs', async () => {
  const a = tab(createHub());
  a.say(follow(1, 'dhd', 'c1'));
  channels[0].emit('channel', { id: 'ch1' });
  assert.deepEqual(await changes(), ['follow dhd c1 ch1']);
  channels[0].emit('follow', { kind: 'dhd', core: 'c1' });
  channels[0].onerror();
  assert.equal(a.got.at(-1).closed, false, 'the tab sees it reconnecting');
  channels[0].emit('channel', { id: 'ch2' });
  assert.deepEqual(await changes(), ['follow dhd c1 ch2']);
  channels[0].emit('release', { kind: 'dhd', core: 'c1' });
  assert.deepEqual(a.got.at(-1), { t: 'ev', ev: 'error', closed: true, key: 1 });
  a.say(follow(2, 'dhd', 'c1'));
  assert.deepEqual(await changes(), ['follow dhd c1 ch2']);
});

test('a channel whose login session ended is closed, not reopened, and ends every stream of every tab', async () => {
  const hub = createHub();
  const a = tab(hub);
  const b = tab(hub);
  a.say(follow(1, 'global', ''));
  b.say(follow(2, 'dhd', 'c1'));
  channels[0].emit('channel', { id: 'ch1' });
  assert.deepEqual(await changes(), ['follow dhd c1 ch1']);
  channels[0].emit('follow', { kind: 'dhd', core: 'c1' });
  channels[0].emit('ended', {});
  assert.equal(channels[0].readyState, 2, 'the browser does not open it again on the ended session');
  assert.deepEqual(a.got.at(-1), { t: 'ev', ev: 'error', closed: true, key: 1 });
  assert.deepEqual(b.got.at(-1), { t: 'ev', ev: 'error', closed: true, key: 2 });
  a.say(follow(3, 'global', ''));
  assert.equal(open().length, 1, 'a tab that follows again gets a new channel');
});

test('a core the service refuses to follow ends for its tabs; one beyond the share is refused', async () => {
  const a = tab(createHub());
  a.say(follow(1, 'dhd', 'gone'));
  a.say(follow(2, 'dhd', 'many'));
  channels[0].emit('channel', { id: 'ch1' });
  await settle();
  fetched[0].answer(410);
  await settle();
  fetched[1].answer(503);
  await settle();
  assert.deepEqual(
    a.got.map((m) => `${m.key} ${m.ev} ${m.closed}`),
    ['1 error true', '2 refused true'],
  );
});

test('a core released and followed again at once is left followed once, and the last close releases it', async () => {
  const a = tab(createHub());
  a.say(follow(1, 'ember', 'e1'));
  channels[0].emit('channel', { id: 'ch1' });
  const asked = await changes();
  for (let key = 2; key <= 21; key++) {
    a.say({ t: 'unsub', key: key - 1 });
    a.say(follow(key, 'ember', 'e1'));
    asked.push(...(await changes()));
  }
  assert.equal(channels.length, 1);
  assert.equal(asked.length, 41);
  assert.equal(asked.at(-1), 'follow ember e1 ch1', 'the follow after the release, in order');
  a.say({ t: 'unsub', key: 21 });
  await settle();
  assert.equal(open().length, 0);
});

test('a follow takes the shared lane\'s turn: it adds no connection while the lanes are busy', async () => {
  const a = tab(createHub());
  a.say(follow(1, 'global', ''));
  channels[0].emit('channel', { id: 'ch1' });
  a.say(cmd(2, 'c1', -10));
  a.say({ t: 'req', id: 3, method: 'GET', url: 'http://svc/api/cores' });
  a.say(follow(4, 'dhd', 'c1'));
  await settle();
  const out = () => fetched.filter((f) => !f.done).map((f) => f.url);
  assert.deepEqual(out(), ['http://svc/api/dhd/c1/fader', 'http://svc/api/cores'], 'the channel, the console\'s lane and the shared lane');
  fetched[1].done = true;
  fetched[1].answer();
  await settle();
  await settle();
  assert.deepEqual(out(), ['http://svc/api/dhd/c1/fader', '/api/live/follow'], 'the follow once the shared lane is free');
});
