// Routing: named MIDI routes between two endpoints (USB port or RTP peer, by name).
import { act, get, post } from '../api.js';
import { clear, field, h, resultLine, uid } from '../dom.js';
import { t } from '../i18n.js';
import { followDevices, state, watch } from '../live.js';
import { deviceSurface, isNetSession } from '../model.js';

export function routingView(root) {
  const table = h('div', { id: 'routes' });
  const listResult = resultLine();
  const formResult = resultLine();
  const names = h('datalist', { id: uid('names') });
  const endpoint = (side) => {
    const kind = h('select', { name: `kind${side}` }, h('option', { value: 'usb' }, 'USB'), h('option', { value: 'rtp' }, 'RTP'));
    const name = h('input', { name: `name${side}`, list: names.id, required: side === 'A', autocomplete: 'off' });
    return { kind, name, el: h('fieldset.row', h('legend', t(`rt.side${side}`)), field(t('col.kind'), kind), field(t('col.name'), name)) };
  };
  const a = endpoint('A');
  const b = endpoint('B');
  const form = h('form.stack', {
    onsubmit: (ev) => {
      ev.preventDefault();
      const route = { kindA: a.kind.value, nameA: a.name.value.trim(), kindB: b.kind.value, nameB: b.name.value.trim() };
      act(formResult, t('act.saving'), () => post('/api/routing', route).then(load), route.nameB ? t('rt.set') : t('rt.cleared'));
    },
  }, a.el, b.el, h('p.muted', t('rt.hint')), h('button.primary', { type: 'submit' }, t('rt.save')), formResult);

  root.append(h('h1', t('nav.routing')), h('div.grid',
    h('section.panel', h('h2', t('rt.routes')), table, listResult),
    h('section.panel', h('h2', t('rt.new')), form, names)));

  async function load() {
    try {
      draw(await get('/api/routing'));
    } catch (e) {
      listResult.fail(e.message);
    }
  }
  function draw(routes) {
    clear(table, routes.length
      ? h('table', h('thead', h('tr', h('th', t('rt.sideA')), h('th', ''), h('th', t('rt.sideB')), h('th', ''))),
          h('tbody', routes.map((r) => h('tr', { 'data-route': `${r.kindA}:${r.nameA}` },
            h('td', h('span.badge', r.kindA.toUpperCase()), ' ', r.nameA), h('td', { 'aria-hidden': 'true' }, '⇄'),
            h('td', h('span.badge', r.kindB.toUpperCase()), ' ', r.nameB),
            h('td', h('button.danger', { type: 'button', 'data-action': 'clear', onclick: () => act(listResult, t('act.working'), () => post('/api/routing', { kindA: r.kindA, nameA: r.nameA }).then(load), t('rt.cleared')) }, t('rt.clear')))))))
      : h('p.empty', t('rt.none')));
  }
  function drawNames() {
    const seen = new Set();
    clear(names, (state.devices.usb || []).filter((d) => !isNetSession(d)).map((d) => deviceSurface(d).name).filter((n) => !seen.has(n) && seen.add(n)).map((n) => h('option', { value: n })));
  }
  load();
  drawNames();
  const stop = watch(['devices'], drawNames);
  const stopDevices = followDevices(10000);
  return () => (stop(), stopDevices());
}
