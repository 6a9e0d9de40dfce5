// A tab's side of the connections its browser shares (hub.js): requests, and the global
// events and console cores it follows on the browser's live channel, each looking like
// an event stream to the code that uses it.
import { createHub, HEARTBEAT_MS } from './hub.js';

export { REPLACED } from './hub.js';

// Built beside the application's script (build.mjs); the embed step tags both names.
const WORKER_URL = '/assets/live-worker.js';

let port = null;
let nextId = 0;
const replies = new Map(); // request id -> resolve
const streams = new Map(); // stream key -> handler of its events

function onMessage(m) {
  if (m.t === 'res') {
    replies.get(m.id)?.(m);
    replies.delete(m.id);
  } else if (m.t === 'ev') streams.get(m.key)?.(m);
}

function hub() {
  if (port) return port;
  if (typeof SharedWorker === 'function') {
    port = new SharedWorker(WORKER_URL, { name: 'quorvanta-live' }).port;
  } else {
    // No shared worker here: this tab holds its own connections, and its last commands go
    // out as it closes.
    const channel = new MessageChannel();
    const own = createHub();
    own.attach(channel.port1);
    addEventListener('pagehide', () => own.leave());
    port = channel.port2;
  }
  port.onmessage = (ev) => onMessage(ev.data);
  port.start();
  const lock = `quorvanta-tab-${Math.random().toString(36).slice(2)}-${Date.now()}`;
  if (navigator.locks) {
    // Held while the tab lives; the worker learns of its end when the lock comes free.
    navigator.locks.request(lock, () => {
      port.postMessage({ t: 'hello', lock });
      return new Promise(() => {});
    });
  } else {
    port.postMessage({ t: 'hello' });
    setInterval(() => port.postMessage({ t: 'ping' }), HEARTBEAT_MS);
    addEventListener('pagehide', () => port.postMessage({ t: 'bye' }));
    // Back from the page cache the worker has let go of this tab: start afresh.
    addEventListener('pageshow', (ev) => ev.persisted && location.reload());
  }
  return port;
}

const absolute = (url) => new URL(url, location.href).href;

// An API request: resolves with {status, text}; status 0 when the service was not reached,
// REPLACED when a newer command to the same `control` took its place before it went out.
// Requests of one `lane` (a console's) go out one at a time, apart from the others.
export function request(method, path, body, { lane, control } = {}) {
  return new Promise((resolve) => {
    const id = ++nextId;
    replies.set(id, resolve);
    hub().postMessage({ t: 'req', id, method, url: absolute(path), body, lane, control });
  });
}

// Follows the global events or a console core (`kind` 'dhd' or 'ember') with the other
// tabs. Later tabs get the last line of each of the `replay` types (or, for 'last', the
// last message) when they join; lines of the `drop` types (changed with filter()) do not
// come to this tab.
function shared(kind, core, replay, drop) {
  const key = ++nextId;
  const s = {
    readyState: 0, // 0 connecting, 1 open, 2 closed
    refused: false, // the browser follows as many cores as the service lets it
    onopen: null,
    onerror: null,
    onmessage: null,
    filter(types) {
      if (streams.has(key)) hub().postMessage({ t: 'filter', key, drop: types });
    },
    close() {
      if (s.readyState === 2 && !streams.has(key)) return;
      s.readyState = 2;
      streams.delete(key);
      hub().postMessage({ t: 'unsub', key });
    },
  };
  streams.set(key, (m) => {
    if (m.ev === 'open') {
      s.readyState = 1;
      s.onopen?.();
    } else if (m.ev === 'message') s.onmessage?.({ data: m.data });
    else {
      s.refused = m.ev === 'refused';
      s.readyState = s.refused || m.closed ? 2 : 0;
      if (s.readyState === 2) streams.delete(key);
      s.onerror?.();
    }
  });
  hub().postMessage({ t: 'sub', key, kind, core, replay, drop });
  return s;
}

// The global events (the lines of "/api/events/stream").
export const followGlobal = () => shared('global', '');
// A DHD core's event lines (those of its own stream).
export const followDhd = (core, replay, drop) => shared('dhd', core, replay, drop);
// An Ember+ core's messages (those of its bridge), each a whole picture.
export const followEmber = (core) => shared('ember', core, 'last');
