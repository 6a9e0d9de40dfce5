// The one set of connections a browser holds to the service, shared by all its tabs:
// one live channel (an event stream) that carries the global events and the lines of
// every console core a tab follows, and its requests. A core is followed on the channel
// when the first tab asks for it and released when the last leaves it. Requests go
// out one at a time per lane: each console has its own, so that a slow console holds
// up only its own commands, and the rest share one. It runs in a shared worker
// (worker.js); a browser without one runs it inside each tab. Tabs talk to it through
// message ports (link.js).

const CHANNEL_URL = '/api/live/stream';
// A follow the service did not answer (its connection lost while the channel stayed) is
// asked again after this long, as an event stream reconnects.
const FOLLOW_AGAIN_MS = 3000;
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

// What a tab follows: the global events, or one console core ('dhd' or 'ember').
export const followKey = (kind, core) => (kind === 'global' ? 'global' : `${kind}\n${core}`);

export function createHub() {
  const streams = new Map(); // followKey -> {key, kind, core, subs: Set<{port, key, drop}>, open, lines, replay}
  const lanes = new Map(); // lane name ('' shared) -> {name, queue, running}
  const seen = new Map(); // port -> last heartbeat, for tabs without locks
  let sweeper = null;
  let channel = null; // {es, id, changes}: the live channel while any tab follows anything

  const send = (port, msg) => port.postMessage(msg);
  // A line goes to each tab that has not said it does not show its type.
  const fan = (s, msg, type) => {
    for (const sub of s.subs) if (!type || !sub.drop?.includes(type)) send(sub.port, { ...msg, key: sub.key });
  };

  // What a tab that joins later needs to start from: the last line of each replayed
  // type, or the last message of an Ember+ core (each is a whole picture).
  function remember(s, data, type) {
    if (s.replay === 'last') s.lines.set('', data);
    else if (type && s.replay?.includes(type)) s.lines.set(type, data);
  }

  function deliver(s, data, type) {
    remember(s, data, type);
    fan(s, { t: 'ev', ev: 'message', data }, type);
  }

  function opened(s) {
    s.open = true;
    s.lines.clear();
    fan(s, { t: 'ev', ev: 'open' });
  }

  // A stream that ends for good: its tabs are told and open it again if they still want it.
  function ended(s, ev = 'error') {
    if (streams.get(s.key) === s) streams.delete(s.key);
    s.open = false;
    fan(s, { t: 'ev', ev, closed: true });
    s.subs.clear();
  }

  // Follows and releases go out one after the other: a release overtaken by the follow
  // that came after it would leave the core unfollowed. They take the shared lane's turn,
  // so that they add no connection to those the browser holds.
  function change(path, s) {
    const c = channel;
    if (!c?.id) return Promise.resolve(0);
    const body = JSON.stringify({ channel: c.id, kind: s.kind, core: s.core });
    const post = () =>
      fetch(path, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body }).then(
        (res) => res.status,
        () => 0,
      );
    c.changes = c.changes.then(() => new Promise((done) => enqueue({ method: 'POST', run: () => post().then(done) })));
    return c.changes;
  }

  async function follow(s) {
    const c = channel;
    if (!c?.id) return; // the channel's first event follows it
    const status = await change('/api/live/follow', s);
    if (channel !== c || streams.get(s.key) !== s || !c.id) return;
    // A follow answered opens the stream with the "follow" event that comes on the channel.
    if (status === 200) return;
    if (status === 0) setTimeout(() => streams.get(s.key) === s && channel === c && !s.open && follow(s), FOLLOW_AGAIN_MS);
    else ended(s, status === 503 ? 'refused' : 'error');
  }

  function openChannel() {
    const es = new EventSource(CHANNEL_URL);
    const c = { es, id: null, changes: Promise.resolve() };
    channel = c;
    const parsed = (e) => {
      try {
        return JSON.parse(e.data);
      } catch {
        return null;
      }
    };
    es.addEventListener('channel', (e) => {
      c.id = parsed(e)?.id ?? null;
      for (const s of streams.values()) if (s.kind === 'global') opened(s);
      else follow(s);
    });
    es.onmessage = (e) => {
      const g = streams.get('global');
      if (!g?.open) return;
      deliver(g, e.data, g.replay?.length || [...g.subs].some((sub) => sub.drop?.length) ? parsed(e)?.type : undefined);
    };
    es.addEventListener('follow', (e) => {
      const m = parsed(e);
      const s = m && streams.get(followKey(m.kind, m.core));
      if (s) opened(s);
    });
    es.addEventListener('core', (e) => {
      const m = parsed(e);
      const s = m && streams.get(followKey(m.kind, m.core));
      if (s?.open) deliver(s, JSON.stringify(m.line), m.line?.type);
    });
    // The core's client went away (the core removed or changed): its tabs follow it again.
    es.addEventListener('release', (e) => {
      const m = parsed(e);
      const s = m && streams.get(followKey(m.kind, m.core));
      if (s) ended(s);
    });
    // The login session the channel was opened on ended: nothing comes back on it, and
    // each tab learns why from its own stream's end.
    es.addEventListener('ended', () => {
      if (channel !== c) return;
      es.close();
      channel = null;
      for (const s of [...streams.values()]) ended(s);
    });
    es.onerror = () => {
      if (channel !== c) return;
      const closed = es.readyState === 2;
      c.id = null;
      c.changes = Promise.resolve();
      if (closed) {
        channel = null;
        for (const s of [...streams.values()]) ended(s);
        return;
      }
      // The browser opens the channel again on its own, and everything is followed anew.
      for (const s of streams.values()) {
        s.open = false;
        s.lines.clear();
        fan(s, { t: 'ev', ev: 'error', closed: false });
      }
    };
  }

  function subscribe(port, { key, kind, core, replay, drop }) {
    const k = followKey(kind, core);
    let s = streams.get(k);
    if (!s) {
      s = { key: k, kind, core, subs: new Set(), open: false, lines: new Map(), replay };
      streams.set(k, s);
      if (!channel) openChannel();
      else if (kind === 'global') {
        if (channel.id) opened(s);
      } else follow(s);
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
      if (s.subs.size) continue;
      streams.delete(s.key);
      if (s.kind !== 'global') change('/api/live/release', s);
    }
    // Nothing followed: the channel goes, unless a tab follows something again at once
    // (a link closed and opened again).
    const c = channel;
    if (!streams.size && c)
      setTimeout(() => {
        if (streams.size || channel !== c) return;
        c.es.close();
        channel = null;
      }, 0);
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
    (r.run ? r.run() : perform(r)).finally(() => {
      clearTimeout(timer);
      leave();
    });
  }

  async function perform(r) {
    // A command outlives the page that sent it: the console still gets it when a tab that
    // runs its own hub closes.
    const init = { method: r.method, headers: {}, credentials: 'same-origin', keepalive: !!r.control };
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
    // The page that runs this hub goes away: the commands still waiting go out now, each
    // the newest for its control, as requests that outlive the page.
    leave() {
      for (const lane of lanes.values())
        for (const r of lane.queue.splice(0)) if (r.control) perform(r);
    },
  };
}
