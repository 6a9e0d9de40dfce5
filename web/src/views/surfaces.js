// Surfaces & devices: every USB port, RTP peer and network-session entry, with the
// mapping attachment, motor-fader echo, surface options and peer disconnect.
import { act, post } from '../api.js';
import { clear, h, redraw, resultLine } from '../dom.js';
import { cut } from '../dom.js';
import { t } from '../i18n.js';
import { followDevices, letPeerGo, reachable, reload, state, watch } from '../live.js';
import { alsoRoutedBadge, devicePortText, routeBadge, deviceSurface, isMapped, isNetSession, isRtp, recordFor } from '../model.js';
import { statusBadge, unknownBadge } from './overview.js';

// A stored record's raw values, said with the labels the rest of the page uses.
const kindText = (kind) => ({ usb: t('kind.usb'), rtp: t('kind.rtp') })[kind] || kind || '–';
const routeText = (route) => ({ Mapper: t('sf.mapped'), 'No Routing': t('sf.noRouting') })[route] || route || '–';

export function surfacesView(root) {
  const list = h('div.stack', { id: 'devices' });
  const stored = h('section.panel', { 'aria-labelledby': 'sf-stored' });
  const pageResult = resultLine(); // for actions whose device leaves the list
  root.append(h('h1', t('nav.surfaces')), h('p.muted', t('sf.intro')), pageResult, list, stored);
  const results = new Map(); // device id -> result line, kept across redraws

  function body(d) {
    const s = deviceSurface(d);
    return { portIn: d.portIn, portOut: d.portOut, kind: s.kind, name: s.name };
  }

  // What a peer's name on its card does not say: that it gave none, or one another peer gives too.
  function nameNote(d, shared) {
    if (!isRtp(d) || typeof d.sessionName !== 'string') return null;
    if (d.sessionName === '') return t('sf.noSessionName');
    return shared ? t('sf.sharedName', { name: d.sessionName }) : null;
  }

  function card(d, shared) {
    const result = results.get(d.id) || resultLine();
    results.set(d.id, result);
    const mapped = isMapped(d);
    const kind = isNetSession(d) ? t('kind.netsession') : isRtp(d) ? t('kind.rtp') : t('kind.usb');
    const active = state.devices.activeIconId === d.id;
    const after = () => Promise.all([reload('surfaces'), reload('devices')]);
    const toggle = (key, label) =>
      h('label', h('input', {
        type: 'checkbox', checked: !!d[key], 'data-opt': key,
        onchange: (ev) => act(result, t('act.saving'), () => post('/api/surfaceopts', { ...body(d), [key]: ev.target.checked }).then(after), t('act.saved')),
      }), label);
    return h('section.panel', { 'data-device': d.id, 'aria-label': d.name },
      h('div.row',
        h('h2', { style: 'margin:0;min-width:0' }, cut(d.name)),
        h('span.badge', kind),
        devicePortText(d) && h('span.badge.num', devicePortText(d)),
        d.address && h('span.badge.mono', d.address),
        d.status && statusBadge(d.status),
        !reachable() ? unknownBadge() : mapped ? h('span.badge.ok', '✓ ', t('sf.mapped')) : routeBadge(d) || h('span.badge', t('sf.noRouting')),
        reachable() && alsoRoutedBadge(d),
        active && h('span.badge.ok', t('sf.active')),
        d.writeError && h('span.badge.bad', '⚠ ', d.writeError),
        d.dropped > 0 && h('span.badge.bad', { 'data-field': 'dropped' }, '⚠ ', t('sf.dropped', { n: d.dropped })),
        d.cutSysEx > 0 && h('span.badge.bad', { 'data-field': 'cutSysEx' }, '⚠ ', t('sf.cutSysEx', { n: d.cutSysEx })),
        d.lost > 0 && h('span.badge.bad', { 'data-field': 'lost' }, '⚠ ', t('sf.lost', { n: d.lost })),
        d.sysexDropped > 0 && h('span.badge.bad', { 'data-field': 'sysexDropped' }, '⚠ ', t('sf.sysexDropped', { n: d.sysexDropped })),
        d.unreadable > 0 && h('span.badge.bad', { 'data-field': 'unreadable' }, '⚠ ', t('sf.unreadable', { n: d.unreadable })),
        d.reusedNumbers > 0 && h('span.badge', { 'data-field': 'reusedNumbers' }, t('sf.reusedNumbers', { n: d.reusedNumbers })),
      ),
      nameNote(d, shared) && h('p.muted', { 'data-field': 'nameNote' }, nameNote(d, shared)),
      h('div.row',
        mapped
          ? h('button', { type: 'button', 'data-action': 'unmap', onclick: () => act(result, t('act.saving'), () => post('/api/surface', { ...body(d), portIn: -1 }).then(after), t('sf.unmapped')) }, t('sf.setNoRouting'))
          : h('button.primary', { type: 'button', 'data-action': 'map', disabled: d.portIn < 0, onclick: () => act(result, t('act.saving'), () => post('/api/surface', body(d)).then(after), t('sf.attached')) }, t('sf.attach')),
        h('label', h('input', {
          type: 'checkbox', checked: !!d.motorFaderEcho, 'data-opt': 'motorFaderEcho',
          onchange: (ev) => act(result, t('act.saving'), () => post('/api/motorfader', { ...body(d), enabled: ev.target.checked }).then(after), t('act.saved')),
        }), t('sf.echo')),
        toggle('motorFader', t('sf.motorFader')),
        toggle('fader100mm', t('sf.fader100mm')),
        toggle('vpotSelect', t('sf.vpotSelect')),
        isRtp(d) && h('button.danger', { type: 'button', 'data-action': 'disconnect', onclick: () => act(pageResult, t('act.working'), () => post('/api/rtp/disconnect', { portIndex: d.portIn }).then(() => letPeerGo(d.name)).then(after), t('sf.disconnected', { name: d.name })) }, t('sf.disconnect')),
      ),
      result,
    );
  }

  // A card is drawn again only when what it shows changed: a peer whose state comes and
  // goes takes no click away from the cards beside it. Its result line goes with it.
  const slots = new Map(); // device id -> the place of its card in the list
  const empty = h('p.empty', t('sf.none'));
  function draw() {
    const devices = state.devices.usb || [];
    const given = new Map(); // session name -> how many peers give it
    for (const d of devices) if (isRtp(d) && d.sessionName) given.set(d.sessionName, (given.get(d.sessionName) || 0) + 1);
    const ids = new Set(devices.map((d) => d.id));
    for (const [id, slot] of slots) if (!ids.has(id)) (slot.remove(), slots.delete(id), results.delete(id));
    if (!devices.length) list.replaceChildren(empty);
    else empty.remove();
    let before = list.firstChild;
    for (const d of devices) {
      let slot = slots.get(d.id);
      if (!slot) slots.set(d.id, (slot = h('div')));
      if (slot !== before) list.insertBefore(slot, before);
      before = slot.nextSibling;
      const shared = given.get(d.sessionName) > 1;
      redraw(slot, JSON.stringify([d, shared, state.devices.activeIconId === d.id, isMapped(d), state.routes, reachable()]), () => clear(slot, card(d, shared)));
    }
    clear(stored, h('h2', { id: 'sf-stored' }, t('sf.stored')),
      state.surfaces.length
        ? h('table', h('thead', h('tr', h('th', t('col.kind')), h('th', t('col.name')), h('th', t('col.port')), h('th', t('col.route')))),
            h('tbody', state.surfaces.map((s) => h('tr', h('td', kindText(s.kind)), h('td', s.name ? cut(s.name) : '–'), h('td.num', `${s.portIn} / ${s.portOut}`), h('td', routeText(s.routeTo))))))
        : h('p.empty', t('sf.noneStored')));
    void recordFor;
  }
  draw();
  reload('routes').catch(() => {});
  const stop = watch(['devices', 'surfaces', 'routes', 'link'], draw);
  const stopDevices = followDevices();
  return () => (stop(), stopDevices());
}
