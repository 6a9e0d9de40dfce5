// Overview: problems first, then surfaces, console cores and RTP peers at a glance.
import { h, clear, redraw } from '../dom.js';
import { cut } from '../dom.js';
import { t } from '../i18n.js';
import { tParts } from '../i18n.js';
import { coreHealth, coreLive, coreStatusText, coreUnreadableText, followDevices, inTrouble, reachable, reloadQuietly, state, watch } from '../live.js';
import { alsoRoutedBadge, coreName, deviceSurface, isMapped, isNetSession, isRtp, sortedCores } from '../model.js';
import { get } from '../api.js';
import { serviceText } from '../service-texts.js';

export function overviewView(root) {
  const problems = h('section.panel.problems', { 'aria-labelledby': 'ov-problems' });
  const surfaces = h('section.panel', { 'aria-labelledby': 'ov-surfaces' });
  const coresPanel = h('section.panel', { 'aria-labelledby': 'ov-cores' });
  const peers = h('section.panel', { 'aria-labelledby': 'ov-peers' });
  root.append(h('h1', t('nav.overview')), problems, h('div.grid', surfaces, coresPanel, peers));
  let wsapi = null;
  get('/api/wsapi').then((w) => ((wsapi = w), draw())).catch(() => {});

  // Each part is drawn again only when what it shows changed: a core that reconnects
  // every second replaces no link the user is about to click elsewhere.
  function draw() {
    const cores = sortedCores();
    const coreRows = cores.map((c) => [c.id, coreName(c), c.connMode, coreHealth(c.id), coreStatusText(c.id, t), coreLive(c.id).faders.length, coreUnreadableText(c.id)]);
    const usbRows = (state.devices.usb || []).filter((d) => !isRtp(d));
    const rtp = [...(state.devices.usb || []).filter(isRtp), ...state.lostPeers.values()];
    redraw(problems, JSON.stringify([coreRows, state.devices.usb, missingSurfaces(), wsapi]), () => drawProblems(cores));
    redraw(surfaces, JSON.stringify([usbRows, reachable(), usbRows.map(isMapped), state.routes]), () => drawSurfaces(usbRows));
    redraw(coresPanel, JSON.stringify(coreRows), () => drawCores(cores));
    redraw(peers, JSON.stringify([rtp, reachable()]), () => drawPeers(rtp));
  }

  function drawProblems(cores) {
    const list = [];
    for (const c of cores) {
      const link = () => h('a', { href: `#consoles/${encodeURIComponent(c.id)}` }, cut(coreName(c)));
      if (inTrouble(coreHealth(c.id))) list.push(h('li', { 'data-core': c.id }, link(), ': ', coreStatusText(c.id, t)));
      if (coreUnreadableText(c.id)) list.push(h('li', { 'data-core': c.id, 'data-problem': 'unreadable' }, link(), ': ', coreUnreadableText(c.id)));
    }
    for (const d of state.devices.usb || []) if (d.writeError) list.push(h('li', tParts('ov.writeError', { name: cut(d.name) }), ' ', d.writeError));
    for (const s of missingSurfaces()) list.push(h('li', { 'data-surface': s.name }, h('a', { href: '#surfaces' }, tParts('ov.surfaceMissing', { name: cut(s.name) }))));
    if (wsapi && wsapi.enabled && !wsapi.token) list.push(h('li', h('a', { href: '#settings' }, t('ov.openApi'))));
    if (wsapi?.cause) list.push(h('li', { 'data-problem': 'wsapi' }, h('a', { href: '#settings' }, t('api.down', { cause: serviceText(wsapi.cause) }))));
    problems.classList.toggle('hidden', !list.length);
    clear(problems, h('h2', { id: 'ov-problems' }, '⚠ ', t('ov.problems')), h('ul', list));
  }

  function drawSurfaces(usb) {
    clear(
      surfaces,
      h('h2', { id: 'ov-surfaces' }, t('ov.surfaces')),
      usb.length
        ? h('table', h('thead', h('tr', h('th', t('col.name')), h('th', t('col.port')), h('th', t('col.kind')), h('th', t('col.mapped')))),
            h('tbody', usb.map((d) => h('tr', h('td', cut(d.name)), h('td.num', d.portIn), h('td', isNetSession(d) ? t('kind.netsession') : t('kind.usb')),
              h('td', !reachable() ? unknownBadge() : isMapped(d) ? h('span.badge.ok', '✓ ', t('mapped.yes')) : h('span.badge', t('mapped.no')), reachable() && alsoRoutedBadge(d))))))
        : h('p.empty', t('ov.noSurfaces')),
    );
  }

  function drawCores(list) {
    clear(
      coresPanel,
      h('h2', { id: 'ov-cores' }, t('ov.cores')),
      list.length
        ? h('table', h('thead', h('tr', h('th', t('col.core')), h('th', t('col.kind')), h('th', t('col.state')), h('th', t('col.channels')))),
            h('tbody', list.map((c) => h('tr', { 'data-core': c.id }, h('td', h('a', { href: `#consoles/${encodeURIComponent(c.id)}` }, cut(coreName(c)))), h('td', c.connMode === 'ember' ? 'Ember+' : 'DHD'),
              h('td', healthBadge(c.id)), h('td.num', coreLive(c.id).faders.length)))))
        : h('p.empty', t('ov.noCores')),
    );
  }

  function drawPeers(rtp) {
    clear(
      peers,
      h('h2', { id: 'ov-peers' }, t('ov.peers')),
      rtp.length
        ? h('table', h('thead', h('tr', h('th', t('col.name')), h('th', t('col.address')), h('th', t('col.status')))),
            h('tbody', rtp.map((d) => h('tr', { 'data-peer': d.name }, h('td', cut(d.name)), h('td.mono', d.address), h('td', statusBadge(d.status))))))
        : h('p.empty', t('ov.noPeers')),
    );
  }
  draw();
  reloadQuietly('routes');
  const stop = watch(['devices', 'surfaces', 'routes', 'cores', 'core', 'link'], draw);
  const stopDevices = followDevices();
  reloadQuietly('cores');
  return () => (stop(), stopDevices());
}

// USB surfaces attached to the mapping whose device is not plugged in.
function missingSurfaces() {
  if (!state.loaded.has('devices') || !state.loaded.has('surfaces') || state.link !== 'live') return [];
  const present = new Set((state.devices.usb || []).map((d) => JSON.stringify(deviceSurface(d))));
  return state.surfaces.filter((s) => s.routeTo === 'Mapper' && s.kind === 'usb' && s.name && !present.has(JSON.stringify({ kind: s.kind, name: s.name })));
}

// A core's state with its cause; an unknown state has a look of its own, never a live one.
export function healthBadge(id) {
  const health = coreHealth(id);
  const cls = { connected: 'ok', scanning: 'warn', reconnecting: 'bad', error: 'bad', offline: '', unknown: 'unknown' }[health];
  const icon = { connected: '●', scanning: '◌', reconnecting: '⚠', error: '⚠', offline: '○', unknown: '?' }[health];
  return h(`span.badge${cls ? '.' + cls : ''}`, { 'data-health': health }, icon, ' ', coreStatusText(id, t));
}

// A peer's state; while the page does not reach the service it is not known.
export function statusBadge(status) {
  if (!reachable()) return unknownBadge();
  const cls = { connected: 'ok', connecting: 'warn', disconnected: 'bad', lost: 'bad' }[status] || '';
  return h(`span.badge${cls ? '.' + cls : ''}`, { 'data-status': status }, status === 'lost' ? '⚠ ' : '', t('peer.' + status));
}

export const unknownBadge = () => h('span.badge.unknown', { 'data-status': 'unknown' }, '? ', t('peer.unknown'));
