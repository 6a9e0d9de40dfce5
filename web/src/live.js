// The application's picture of the service: what the API answered and what the
// streams and the Ember+ bridge deliver. Views subscribe to topics and redraw.
import { get, onTraffic, traffic } from './api.js';
import { causeText, serviceText, unreadableText } from './service-texts.js';
import { followDhd, followEmber, followGlobal } from './link.js';
import { isRtp } from './model.js';

export const state = {
  me: null,
  status: null,
  prefs: {},
  devices: { usb: [], activeIconId: '' },
  surfaces: [],
  cores: [],
  live: new Map(), // core id -> {connected, scanning, error, deviceMode, serial, faders, meters, link}
  matrix: { connections: [], favorites: [], preset: '' },
  routes: [], // the router's named routes
  link: 'connecting', // the global stream: connecting, live, reconnecting
  lostPeers: new Map(), // name -> the listing's last entry of an RTP peer that left unasked
  loaded: new Set(),
};

const listeners = new Map();
export function on(topic, fn) {
  if (!listeners.has(topic)) listeners.set(topic, new Set());
  listeners.get(topic).add(fn);
  return () => listeners.get(topic).delete(fn);
}
export function emit(topic, detail) {
  for (const fn of listeners.get(topic) || []) fn(detail);
}

const loaders = {
  status: () => get('/api/status'),
  devices: () => get('/api/devices'),
  surfaces: () => get('/api/surface'),
  cores: () => get('/api/cores'),
  matrix: () => get('/api/matrix'),
  routes: () => get('/api/routing'),
};

// Reads one part again; concurrent calls for the same part share one request.
const inflight = new Map();
export function reload(part) {
  if (inflight.has(part)) return inflight.get(part);
  const p = loaders[part]()
    .then((value) => {
      if (part === 'devices') notePeers(state.devices.usb || [], value.usb || []);
      state[part] = value;
      state.loaded.add(part);
      if (part === 'cores') seedCores();
      emit(part);
      return value;
    })
    .catch((e) => {
      emit('error', { part, message: e.message });
      throw e;
    })
    .finally(() => inflight.delete(part));
  return p;
}
export const reloadQuietly = (part) => reload(part).catch(() => {});

// An RTP peer that leaves the listing without being disconnected here was lost: it is
// shown as lost until it comes back.
const letGo = new Set();
export const letPeerGo = (name) => letGo.add(name);
function notePeers(before, after) {
  const present = new Set(after.filter(isRtp).map((d) => d.name));
  for (const name of present) state.lostPeers.delete(name);
  for (const d of before.filter(isRtp))
    if (!present.has(d.name) && !letGo.delete(d.name)) state.lostPeers.set(d.name, { ...d, status: 'lost' });
}

let reloadTimers = new Map();
function reloadSoon(part, ms = 150) {
  if (reloadTimers.has(part)) return;
  reloadTimers.set(part, setTimeout(() => (reloadTimers.delete(part), reloadQuietly(part)), ms));
}

// ---- the global stream: MIDI event lines, RTP peer arrivals, matrix changes ----
let global = null;
export const midiListeners = new Set();

export function startGlobalStream() {
  if (global) return;
  const es = followGlobal();
  global = es;
  setLink('connecting');
  es.onopen = () => {
    const wasDown = state.link === 'reconnecting';
    setLink('live');
    if (wasDown) {
      for (const part of ['matrix', 'devices', 'surfaces', 'cores']) reloadQuietly(part);
      // Lines missed while the stream was down.
      for (const part of ['wsapi', 'password']) emit('settings-changed', part);
    }
  };
  es.onerror = () => {
    setLink('reconnecting');
    if (es.readyState === 2) {
      // The service refused the stream (a login ended) or is away: find out which.
      global = null;
      emit('stream-closed');
      setTimeout(() => state.me?.auth && startGlobalStream(), 3000);
    }
  };
  es.onmessage = (ev) => onGlobalLine(ev.data);
}

export function stopStreams() {
  global?.close();
  global = null;
  for (const id of [...coreLinks.keys()]) closeCore(id);
  const p = probe;
  probe = null;
  p?.close();
  clearInterval(pollTimer);
  pollTimer = null;
}

function setLink(link) {
  if (state.link === link) return;
  state.link = link;
  linkChanged();
}

function linkChanged() {
  emit('link');
  // What the page knows of each core stands or falls with its link to the service.
  for (const c of state.cores) emit('core', c.id);
}
// Requests that reach the service again after failing: what the page shows may have
// changed meanwhile.
let wasFailing = false;
onTraffic(() => {
  if (wasFailing && !traffic.failing && state.link === 'live') for (const part of ['matrix', 'devices', 'surfaces', 'cores']) reloadQuietly(part);
  wasFailing = traffic.failing;
  linkChanged();
});

// Whether the page reaches the service now: its stream is open and its requests do not
// fail. While it does not, nothing it shows is the state now.
export const reachable = () => state.link === 'live' && !traffic.failing;

// The page's link in one word for the top bar: live only while clicks go through now.
export function pageLink() {
  if (state.link !== 'live') return state.link;
  if (traffic.failing) return 'failing';
  return traffic.waiting ? 'waiting' : 'live';
}

const knownPorts = () => new Set(state.devices.usb.map((d) => d.portIn));

function onGlobalLine(text) {
  let line;
  try {
    line = JSON.parse(text);
  } catch {
    return;
  }
  if (line.type === 'matrix') reloadSoon('matrix', 0);
  else if (line.type === 'prefs') emit('prefs-changed');
  // A preset saved, deleted or loaded elsewhere: the active one's name comes with the matrix,
  // and what shows the presets reads them again with it.
  else if (line.type === 'presets') reloadSoon('matrix', 0);
  else if (line.type === 'settings') emit('settings-changed', line.part);
  else if ('portClear' in line) reloadSoon('devices');
  else if (Array.isArray(line.bytes)) {
    if (line.dir !== 'out' && !knownPorts().has(line.port)) reloadSoon('devices', 500);
    for (const fn of midiListeners) fn(line);
  }
}

// ---- per-core live state: DHD cores' event lines and Ember+ cores' bridge messages ----
// A tab follows the DHD core it shows and a few more: each one followed sends the browser
// its lines, and the listing tells the state of the others.
const MAX_DHD_STREAMS = 3;
const coreLinks = new Map(); // id -> {close()}

export const coreLive = (id) => {
  if (!state.live.has(id)) state.live.set(id, { faders: [], meters: new Map(), link: 'closed' });
  return state.live.get(id);
};

function seedCores() {
  const ids = new Set(state.cores.map((c) => c.id));
  for (const id of [...coreLinks.keys()]) if (!ids.has(id)) closeCore(id);
  for (const id of [...state.live.keys()]) if (!ids.has(id)) state.live.delete(id);
  const now = Date.now();
  for (const c of state.cores) {
    // A core moved to another console (address, token or kind) knows nothing of it yet:
    // what the old one said goes with its stream.
    const address = [c.connMode, c.host, c.token ?? ''].join('\n');
    if (state.live.get(c.id)?.address !== undefined && state.live.get(c.id).address !== address) {
      closeCore(c.id);
      state.live.delete(c.id);
    }
    const l = coreLive(c.id);
    l.address = address;
    l.kind = c.connMode === 'ember' ? 'ember' : 'dhd';
    if (l.link !== 'live') {
      // What the listing knows until the core's own stream speaks, and when it knew it.
      if ('connected' in c) Object.assign(l, { connected: c.connected, scanning: c.scanning, cause: c.cause || '', error: '', listedAt: now }, unreadableOf(c));
      else l.listedAt = 0;
      if (c.deviceMode) l.deviceMode = c.deviceMode;
      if ('serial' in c) l.serial = c.serial;
      if (!l.faders.length && c.channels?.length) l.faders = c.channels.map((ch) => ({ id: ch.id, label: ch.label }));
    }
  }
  openCoreLinks();
}

export function openCoreLinks() {
  if (!state.me?.auth) return;
  // The core the user looks at (mixer) is followed first.
  const sorted = [...state.cores].sort((a, b) => (b.id === state.focusCore) - (a.id === state.focusCore) || (a.sortOrder ?? 0) - (b.sortOrder ?? 0));
  const wanted = new Set(sorted.filter((c) => c.connMode !== 'ember' && c.host).slice(0, MAX_DHD_STREAMS).map((c) => c.id));
  for (const [id, link] of [...coreLinks]) if (link.kind === 'dhd' && !wanted.has(id)) closeCore(id);
  let dhd = [...coreLinks.values()].filter((l) => l.kind === 'dhd').length;
  for (const c of sorted) {
    if (!c.host || coreLinks.has(c.id)) continue;
    if (c.connMode === 'ember') openEmber(c);
    else if (dhd < MAX_DHD_STREAMS) {
      openDhd(c);
      dhd++;
    } else if (!coreLinks.has(c.id)) coreLive(c.id).link = 'not followed';
  }
}

function closeCore(id) {
  coreLinks.get(id)?.close();
  coreLinks.delete(id);
  if (state.live.has(id)) coreLive(id).link = 'closed';
}

// Reopens a core's link after its record changed (another host, another kind).
export function focusCore(id) {
  if (state.focusCore === id) return;
  state.focusCore = id;
  openCoreLinks();
}

// Meters come to this tab only for the core it shows them of (the mixer's): they are most
// of what the streams carry.
const meterTypes = (id) => (id === state.meterCore ? [] : ['meters']);
export function showMeters(id) {
  state.meterCore = id;
  for (const [cid, link] of coreLinks) link.filter?.(meterTypes(cid));
}

export function relinkCore(id) {
  closeCore(id);
  openCoreLinks();
}

function setCoreLink(id, link) {
  const l = coreLive(id);
  if (link !== 'live') l.stated = false;
  if (l.link !== link) {
    l.link = link;
    emit('core', id);
  }
}

// A tab that joins a core's stream other tabs hold gets its last state and fader list.
const DHD_REPLAY = ['state', 'faders'];

function openDhd(core) {
  const id = core.id;
  const es = followDhd(id, DHD_REPLAY, meterTypes(id));
  coreLinks.set(id, { kind: 'dhd', close: () => es.close(), filter: (types) => es.filter(types) });
  setCoreLink(id, 'connecting');
  es.onopen = () => setCoreLink(id, 'live');
  es.onerror = () => {
    coreLive(id).stated = false;
    setCoreLink(id, es.refused ? 'not followed' : es.readyState === 2 ? 'closed' : 'reconnecting');
    if (es.readyState === 2) {
      coreLinks.delete(id);
      // Gone (removed core, lost login) or away: retry while the core is listed.
      setTimeout(() => state.cores.some((c) => c.id === id) && !coreLinks.has(id) && openCoreLinks(), 3000);
    }
  };
  es.onmessage = (ev) => onCoreLine(id, ev.data);
}

function onCoreLine(id, text) {
  let line;
  try {
    line = JSON.parse(text);
  } catch {
    return;
  }
  const l = coreLive(id);
  if (line.type === 'state') {
    Object.assign(l, {
      connected: !!line.connected,
      scanning: !!line.scanning,
      error: line.error || '',
      cause: line.cause || '',
      ...unreadableOf(line),
      stated: true,
      deviceMode: line.deviceMode || l.deviceMode,
      serial: line.serial ?? l.serial,
    });
    emit('core', id);
  } else if (line.type === 'faders') {
    l.faders = line.faders || [];
    emit('core', id);
    emit('faders', id);
  } else if (line.type === 'meters') {
    for (const m of line.meters || []) l.meters.set(m.id, m.input || []);
    emit('meters', id);
  }
}

function openEmber(core) {
  const id = core.id;
  let ws = null;
  let closed = false;
  let retry = null;
  const connect = () => {
    ws = followEmber(id);
    setCoreLink(id, 'connecting');
    ws.onopen = () => setCoreLink(id, 'live');
    ws.onmessage = (ev) => {
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch {
        return;
      }
      const l = coreLive(id);
      Object.assign(l, { connected: !!m.connected, scanning: !!m.scanning, error: m.error || '', cause: m.cause || '', stated: true });
      // A provider that is away lists no channels: its strips stay, greyed, as last known.
      if (m.connected || (m.faders || []).length) l.faders = (m.faders || []).map((f) => ({ ...f, pfl1: f.pfl }));
      emit('core', id);
      emit('faders', id);
    };
    ws.onerror = () => {
      if (closed) return;
      coreLive(id).stated = false;
      setCoreLink(id, 'reconnecting');
      // A channel that reconnects follows the core again on its own.
      if (ws.readyState === 2) retry = setTimeout(connect, 3000);
    };
  };
  coreLinks.set(id, {
    kind: 'ember',
    close: () => {
      closed = true;
      clearTimeout(retry);
      ws?.close();
    },
  });
  connect();
}

// A state the listing gave is current for this long; the listing is read every POLL_MS.
const POLL_MS = 5000;
const LISTED_FOR_MS = 3 * POLL_MS;

// Whether what the page holds about a core is its state now: its own stream or bridge
// has spoken since it opened, or the listing was read a moment ago, and the page itself
// still reaches the service.
export function coreKnown(id) {
  if (!reachable()) return false;
  const l = coreLive(id);
  if (l.link === 'live' && l.stated) return true;
  return l.listedAt > 0 && Date.now() - l.listedAt < LISTED_FOR_MS;
}

// The state of a core in one word, for dots and badges: connected, scanning,
// reconnecting (it failed and tries again), error, offline or unknown.
export function coreHealth(id) {
  if (!coreKnown(id)) return 'unknown';
  const l = coreLive(id);
  if (l.connected) return l.scanning ? 'scanning' : 'connected';
  // Both clients try again after every failure: a cause means the last attempt failed.
  if (l.cause) return 'reconnecting';
  if (l.error && !l.scanning) return 'error';
  if (l.scanning) return 'scanning';
  return 'offline';
}

// Messages a DHD console sent that the service could not read, as its state line and the listing give them.
const unreadableOf = (line) => ({ unreadable: line.unreadable || 0, unreadableCause: line.unreadableCause || '' });

// "Messages from the console that could not be read: 2 (the last: not JSON) …", or '' while there were none.
export function coreUnreadableText(id) {
  const l = coreLive(id);
  return l.unreadable > 0 ? unreadableText(l.unreadable, l.unreadableCause) : '';
}

export const inTrouble = (health) => health === 'reconnecting' || health === 'error';

// "reconnecting: connection refused": the state word and, in trouble, why.
export function coreStatusText(id, t) {
  const health = coreHealth(id);
  const l = coreLive(id);
  const word = t('core.' + health);
  if (health === 'reconnecting' && l.cause) return `${word}: ${causeText(l.cause)}`;
  if (health === 'error' && l.error) return `${word}: ${serviceText(l.error)}`;
  return word;
}

// The listing is read every POLL_MS: no stream carries cores added or changed elsewhere,
// nor the state of cores no stream follows. One DHD core the service has no state for yet
// is followed briefly in turn, which makes its client.
let pollTimer = null;
let probe = null; // {id, close}
export function startCorePolling() {
  if (pollTimer) return;
  pollTimer = setInterval(pollCores, POLL_MS);
}

function pollCores() {
  if (!state.me?.auth || state.link !== 'live' || document.visibilityState !== 'visible') return;
  reloadQuietly('cores');
  probeNext();
}

// A core is probed at most once in this long; one the service still has no state for
// after that waits its turn again.
const PROBE_AGAIN_MS = 30000;
const probedAt = new Map();

function probeNext() {
  if (probe || !state.me?.auth || state.link !== 'live') return;
  const now = Date.now();
  const next = state.cores.find((c) => c.connMode !== 'ember' && c.host && !('connected' in c) && !coreLinks.has(c.id) && !(now - (probedAt.get(c.id) ?? -Infinity) < PROBE_AGAIN_MS));
  if (next) probeDhd(next.id);
}

function probeDhd(id) {
  probedAt.set(id, Date.now());
  const es = followDhd(id, DHD_REPLAY, ['meters']);
  const done = () => {
    clearTimeout(timer);
    es.close();
    if (probe?.id !== id) return;
    probe = null;
    // The listing now holds what the probe made the service find out; then the next one.
    reload('cores').catch(() => {}).finally(probeNext);
  };
  const timer = setTimeout(done, POLL_MS - 500);
  probe = { id, close: done };
  es.onmessage = (ev) => {
    try {
      const line = JSON.parse(ev.data);
      // The first attempt's outcome, not its start.
      if (line.type === 'state' && (line.connected || !line.scanning || line.cause)) done();
    } catch {
      // not a line of ours
    }
  };
  es.onerror = () => es.readyState === 2 && done();
}

// Redraws on any of the topics; returns the function that stops it.
export function watch(topics, fn) {
  const offs = topics.map((tp) => on(tp, fn));
  return () => offs.forEach((off) => off());
}

// The device listing has no stream of its own for ports that come and go (a USB device
// plugged in, a peer that left): views that show it read it again now and then while
// they are on screen; peer arrivals and MIDI from a new port come through the stream.
export function followDevices(ms = 4000) {
  reloadQuietly('devices');
  reloadQuietly('surfaces');
  const timer = setInterval(() => document.visibilityState === 'visible' && reloadQuietly('devices'), ms);
  return () => clearInterval(timer);
}
