// Rules the views share about devices, surfaces and channels.
import { h } from './dom.js';
import { t } from './i18n.js';
import { coreHealth, coreLive, state } from './live.js';

// The longest texts the service keeps, in characters (code points), as it refuses
// anything longer (backend core/TextLimits.h holds the same numbers).
export const TEXT_LIMITS = Object.freeze({
  coreId: 64,
  coreLabel: 64,
  host: 259,
  token: 256,
  presetName: 128,
  portName: 256,
  kind: 16,
});

// A text's length as the service counts it: code points, not UTF-16 units.
export const characterCount = (text) => [...String(text)].length;

// The name a USB port's surface is stored under: the device in "MIDIIN2 (device)",
// or the port name without a trailing number (the service applies the same rule).
export function baseUsbPortName(name) {
  const m = /^MIDI(?:IN|OUT)\d+\s*\((.+)\)\s*\d*$/i.exec(name);
  return m ? m[1] : name.replace(/\s+\d+$/, '');
}

export const isNetSession = (d) => String(d.id).startsWith('rtpusb-net-');
export const isRtp = (d) => d.kind === 'rtp-usb' && !isNetSession(d);

// The port a device card names: a USB port's number, as the monitor and the stored
// surfaces show it. An RTP peer is known by its name and address; its port number is
// the service's own index, so the card names none.
export const devicePortText = (d) => (isRtp(d) ? '' : t('sf.port', { n: d.portIn }));

// The surface identity (kind and name) of a device entry.
export function deviceSurface(d) {
  if (d.kind === 'rtp-usb') return { kind: 'rtp', name: d.name };
  return { kind: 'usb', name: baseUsbPortName(d.name) };
}

export const recordFor = (kind, name) => state.surfaces.find((s) => s.kind === kind && s.name === name);

// The other ends of the named routes of an endpoint, as "KIND name" texts.
export const routedTo = (kind, name) =>
  state.routes.flatMap((r) => (r.kindA === kind && r.nameA === name ? [[r.kindB, r.nameB]] : r.kindB === kind && r.nameB === name ? [[r.kindA, r.nameA]] : []))
    .map(([k, n]) => `${k.toUpperCase()} ${n}`);

// An unmapped device that is one end of named routes: their other ends.
export function routeBadge(d) {
  const s = deviceSurface(d);
  const ends = routedTo(s.kind, s.name);
  return ends.length ? h('span.badge', { 'data-field': 'route' }, '⇄ ', ends.join(', ')) : null;
}

// A mapped surface on a named route too: its moves reach the console and the route both.
export function alsoRoutedBadge(d) {
  if (!isMapped(d)) return null;
  const s = deviceSurface(d);
  const ends = routedTo(s.kind, s.name);
  return ends.length ? h('span.badge.warn', { 'data-field': 'route' }, '⇄ ', t('sf.alsoRouted', { names: ends.join(', ') })) : null;
}

export function isMapped(d) {
  const s = deviceSurface(d);
  const r = recordFor(s.kind, s.name);
  return !!r && r.routeTo === 'Mapper';
}

// Surfaces that can hold matrix strips: mapped surface records, and any surface the
// matrix still names.
export function matrixSurfaces() {
  const seen = new Map();
  for (const s of state.surfaces) if (s.routeTo === 'Mapper' && s.kind && s.name) seen.set(`${s.kind}\n${s.name}`, { kind: s.kind, name: s.name });
  for (const c of state.matrix.connections) {
    const key = `${c.surfaceKind}\n${c.surfaceName}`;
    if (!seen.has(key)) seen.set(key, { kind: c.surfaceKind, name: c.surfaceName });
  }
  return [...seen.values()];
}

// Cores in the order the user gave them; cores of the same order as the service lists them.
export const sortedCores = () => [...state.cores].sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0));

// Two names a reader would take for one: "Studio A" and "studio a ".
export const sameName = (a, b) => String(a).trim().toLowerCase() === String(b).trim().toLowerCase();

// The name a core is shown by: its label, with its id beside it while another core is
// shown by the same name, so that two "Studio A" can be told apart wherever cores are named.
export function coreName(c) {
  const name = c.label || c.id;
  return state.cores.some((o) => o.id !== c.id && sameName(o.label || o.id, name)) ? `${name} (${c.id})` : name;
}

// A core named by its id: a core no longer configured is said to be deleted, with the id it had.
export const coreLabel = (id) => {
  const c = state.cores.find((x) => x.id === id);
  return c ? coreName(c) : t('nm.deletedCore', { id });
};

// Another core than `id` that goes by `label` already, or undefined.
export const labelTakenBy = (label, id) => (label.trim() ? state.cores.find((c) => c.id !== id && sameName(c.label || c.id, label)) : undefined);

// What is wrong with a core's host text, as a key of the strings table with its values,
// or null: the port, when given, is 1-65535, and an Ember+ provider needs one.
export function hostProblem(host, connMode) {
  if (!host) return ['core.hostMissing'];
  const colon = host.lastIndexOf(':');
  if (colon < 0) return connMode === 'ember' ? ['core.portMissing'] : null;
  const port = host.slice(colon + 1);
  if (!colon) return ['core.hostMissing'];
  if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) return ['core.badPort', { port }];
  return null;
}

// Every console's channels are counted by the service from 0 (a DHD fader id, an Ember+
// index); people count them from 1, as Ember+ labels them "Ch 1" on. Requests keep the id.
export const channelNumber = (id) => Number(id) + 1;

// A channel as every view names it, as the matrix does: its core's name, its number from 1,
// and the console's label of it. A deleted core's channel is given as the service's index,
// said as such, since nothing is left to name it by.
export function channelNaming(coreId, faderId) {
  const core = state.cores.find((c) => c.id === coreId);
  if (!core) return { core: coreLabel(coreId), number: t('nm.deletedChannel', { id: faderId }), label: '' };
  const fader = coreLive(coreId).faders.find((f) => f.id === faderId);
  return { core: coreLabel(coreId), number: `#${channelNumber(faderId)}`, label: fader?.label || '' };
}

export const channelText = (n) => [n.core, n.number, n.label].filter(Boolean).join(' ');

// What a console channel is beyond its values, as every view marks it: 'offline' (the
// console marked it so), 'gone' (its console, connected, lists it no more) or ''. While the
// console's list is not known now, a channel missing from it is not said to be gone.
export function channelMark(coreId, faderId) {
  if (!state.cores.some((c) => c.id === coreId)) return '';
  const l = coreLive(coreId);
  const fader = l.faders.find((f) => f.id === faderId);
  if (fader) return fader.offline ? 'offline' : '';
  return l.faders.length && coreHealth(coreId) === 'connected' ? 'gone' : '';
}

// A channel's mark in words, with why on hover; nothing for a channel without one.
export function channelBadge(mark) {
  if (!mark) return null;
  return h('span.badge.warn', { 'data-mark': mark, title: mark === 'gone' ? t('ch.goneHint') : t('svc.channelOffline') }, '⚠ ', t(`ch.${mark}`));
}

// Why the page sends nothing to a channel's control ('fader', 'on', 'pfl1'), in the words the
// service refuses it with: a channel the console marked offline, a fader whose unit the
// service cannot tell; '' when it may be sent.
export function channelRefusal(f, control) {
  if (f.offline) return t('svc.channelOffline');
  if (control === 'fader' && f.unitUnknown) return t('svc.faderNoDb');
  return '';
}
