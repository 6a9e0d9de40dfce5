// The one set of connections a browser holds to the service, shared by all its tabs:
// each event stream and Ember+ bridge is opened once whoever asks for it. Requests go
// out one at a time per lane: each console has its own, so that a slow console holds
// up only its own commands, and the rest share one. It runs in a shared worker
// (worker.js); a browser without one runs it inside each tab. Tabs talk to it through
// message ports (link.js).

// A browser keeps at most six connections to one host across its tabs, and the service
// allows one remote address sixteen: three browsers of one machine, each with its streams,
// a bridge, its requests and a tab loading, stay within them.
export const MAX_STREAMS = 5; // the global event stream, three cores' and one probe or a fourth core
// A request of the shared lane still running after this long (an update's download)
// gives up its place, so that one slow answer does not hold up every other. A console's
// lane never does: its commands reach the console in the order they were made.
const LONG_REQUEST_MS = 2000;
// The answer to a command that a newer one to the same control took the place of.
export const REPLACED = -1;
// A tab that can hold no lock says it is there this often; one silent for much longer
// (a hidden tab's timers may run once a minute) is taken for closed.
export const HEARTBEAT_MS = 10000;
const SILENT_FOR_MS = 150000;

export function createHub() {
  const streams = new Map(); // url -> {kind, subs: Set<{port, key, drop}>, open, lines, replay, source}
  const lanes = new Map(); // lane name ('' shared) -> {name, queue, running}
  const seen = new Map(); // port -> last heartbeat, for tabs without locks
  let sweeper = null;

  const send = (port, msg) => port.postMessage(msg);
  // A line goes to each tab that has not said it does not show its type.
  const fan = (s, msg, type) => {
    for (const sub of s.subs) if (!type || !sub.drop?.includes(type)) send(sub.port, { ...msg, key: sub.key });
  };

  // The type of a stream's line, where a tab joining later or a tab's filter needs it.
  function typeOf(s, data) {
    if (!s.replay?.length && ![...s.subs].some((sub) => sub.drop?.length)) return undefined;
    try {
      return JSON.parse(data).type;
    } catch {
      return undefined;
    }
  }

  // What a tab that joins later needs to start from: the last line of each replayed
  // type, or the last message of a bridge (each is a whole picture).
  function remember(s, data, type) {
    if (s.replay === 'last') s.lines.set('', data);
    else if (type && s.replay?.includes(type)) s.lines.set(type, data);
  }

  // A source that ends removes its own entry only: one closed by its last tab may end
  // after a new one for the same address took its place.
  const forget = (s) => streams.get(s.url) === s && streams.delete(s.url);

  function openSource(s) {
    if (s.kind === 'sse') {
      const es = new EventSource(s.url);
      s.source = es;
      es.onopen = () => {
        s.open = true;
        s.lines.clear();
        fan(s, { t: 'ev', ev: 'open' });
      };
      es.onerror = () => {
        const closed = es.readyState === 2;
        s.open = false;
        s.lines.clear();
        if (closed) forget(s);
        fan(s, { t: 'ev', ev: 'error', closed });
      };
      es.onmessage = (e) => {
        const type = typeOf(s, e.data);
        remember(s, e.data, type);
        fan(s, { t: 'ev', ev: 'message', data: e.data }, type);
      };
    } else {
      const ws = new WebSocket(s.url);
      s.source = ws;
      ws.onopen = () => {
        s.open = true;
        fan(s, { t: 'ev', ev: 'open' });
      };
      ws.onmessage = (e) => {
        remember(s, e.data);
        fan(s, { t: 'ev', ev: 'message', data: e.data });
      };
      ws.onclose = () => {
        s.open = false;
        forget(s);
        fan(s, { t: 'ev', ev: 'error', closed: true });
      };
    }
  }

  function subscribe(port, { key, kind, url, replay, drop }) {
    let s = streams.get(url);
    if (!s) {
      if (kind === 'sse' && [...streams.values()].filter((x) => x.kind === 'sse').length >= MAX_STREAMS)
        return send(port, { t: 'ev', key, ev: 'refused' });
      s = { kind, url, subs: new Set(), open: false, lines: new Map(), replay };
      streams.set(url, s);
      openSource(s);
    }
    s.subs.add({ port, key, drop });
    if (s.open) {
      send(port, { t: 'ev', key, ev: 'open' });
      for (const data of s.lines.values()) send(port, { t: 'ev', key, ev: 'message', data });
    }
  }

  function filter(port, key, drop) {
    for (const s of streams.values()) for (const sub of s.subs) if (sub.port === port && sub.key === key) sub.drop = drop;
  }

  function unsubscribe(port, key) {
    for (const s of [...streams.values()]) {
      for (const sub of [...s.subs]) if (sub.port === port && (key === undefined || sub.key === key)) s.subs.delete(sub);
      if (!s.subs.size) {
        forget(s);
        s.source.close();
      }
    }
  }

  function laneOf(name = '') {
    if (!lanes.has(name)) lanes.set(name, { name, queue: [], running: false });
    return lanes.get(name);
  }

  // A command to a control takes the place of one to the same control that has not gone
  // out yet: the console gets the newest value as soon as the one on its way is answered.
  // Actions the user took go before the reading of listings.
  function enqueue(r) {
    const lane = laneOf(r.lane);
    const { queue } = lane;
    const older = r.control ? queue.findIndex((q) => q.control === r.control) : -1;
    if (older >= 0) {
      send(queue[older].port, { t: 'res', id: queue[older].id, status: REPLACED, text: '' });
      queue[older] = r;
    } else if (r.method === 'GET') queue.push(r);
    else {
      const at = queue.findIndex((q) => q.method === 'GET');
      queue.splice(at < 0 ? queue.length : at, 0, r);
    }
    pump(lane);
  }

  function pump(lane) {
    if (lane.running || !lane.queue.length) return;
    const r = lane.queue.shift();
    lane.running = true;
    let placed = true;
    const leave = () => {
      if (!placed) return;
      placed = false;
      lane.running = false;
      if (lane.queue.length) pump(lane);
      else if (lane.name) lanes.delete(lane.name);
    };
    const timer = lane.name ? null : setTimeout(leave, LONG_REQUEST_MS);
    perform(r).finally(() => {
      clearTimeout(timer);
      leave();
    });
  }

  async function perform(r) {
    const init = { method: r.method, headers: {}, credentials: 'same-origin' };
    if (r.body !== undefined) {
      init.body = JSON.stringify(r.body);
      init.headers['Content-Type'] = 'application/json';
    }
    try {
      const res = await fetch(r.url, init);
      send(r.port, { t: 'res', id: r.id, status: res.status, text: await res.text() });
    } catch {
      send(r.port, { t: 'res', id: r.id, status: 0, text: '' });
    }
  }

  function detach(port) {
    seen.delete(port);
    unsubscribe(port);
    // A command the tab made still goes out: the console ends at the value its user saw
    // last. What the tab only wanted to read is dropped.
    for (const { queue } of lanes.values())
      for (let i = queue.length - 1; i >= 0; i--) if (queue[i].port === port && !queue[i].control) queue.splice(i, 1);
    port.close?.();
  }

  function sweep() {
    const now = Date.now();
    for (const [port, at] of seen) if (now - at > SILENT_FOR_MS) detach(port);
    if (!seen.size) {
      clearInterval(sweeper);
      sweeper = null;
    }
  }

  function onMessage(port, m) {
    if (seen.has(port)) seen.set(port, Date.now());
    if (m.t === 'hello') {
      // A tab holds its lock while it lives: the lock coming free says it is gone.
      if (m.lock && globalThis.navigator?.locks) navigator.locks.request(m.lock, () => detach(port));
      else {
        seen.set(port, Date.now());
        sweeper ??= setInterval(sweep, HEARTBEAT_MS);
      }
    } else if (m.t === 'sub') subscribe(port, m);
    else if (m.t === 'unsub') unsubscribe(port, m.key);
    else if (m.t === 'filter') filter(port, m.key, m.drop);
    else if (m.t === 'req') enqueue({ ...m, port });
    else if (m.t === 'bye') detach(port);
  }

  return {
    attach(port) {
      port.onmessage = (ev) => onMessage(port, ev.data);
      port.start?.();
    },
  };
}
