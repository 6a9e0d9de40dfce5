// Routing: named MIDI routes between two endpoints (USB port or RTP peer, by name).
import { act, get, post } from '../api.js';
import { RULES, passes, ruleAttrs } from '../checks.js';
import { clear, field, h, resultLine, uid } from '../dom.js';
import { cut } from '../dom.js';
import { t } from '../i18n.js';
import { followDevices, reloadQuietly, state, watch } from '../live.js';
import { deviceSurface, isNetSession, isRtp, recordFor } from '../model.js';

export function routingView(root) {
  const table = h('div', { id: 'routes' });
  const listResult = resultLine();
  const formResult = resultLine();
  const names = h('datalist', { id: uid('names') });
  const endpoint = (side) => {
    const kind = h('select', { name: `kind${side}` }, h('option', { value: 'usb' }, 'USB'), h('option', { value: 'rtp' }, 'RTP'));
    const name = h('input', { name: `name${side}`, list: names.id, ...(side === 'A' ? ruleAttrs(RULES.routeName) : {}), autocomplete: 'off' });
    return { kind, name, el: h('fieldset.row', h('legend', t(`rt.side${side}`)), field(t('col.kind'), kind), field(t('col.name'), name)) };
  };
  const a = endpoint('A');
  const b = endpoint('B');
  const form = h('form.stack', {
    onsubmit: async (ev) => {
      ev.preventDefault();
      const route = { kindA: a.kind.value, nameA: a.name.value.trim(), kindB: b.kind.value, nameB: b.name.value.trim() };
      listResult.reset();
      if (!passes(formResult, [[a.name, RULES.routeName]])) return;
      if (route.nameB && !(await mayRoute(route))) return;
      const mapped = route.nameB ? await mappedEnds(route) : [];
      const done = !route.nameB ? t('rt.cleared') : mapped.length ? t('rt.setBoth', { names: mapped.join(', ') }) : t('rt.set');
      if ((await act(formResult, t('act.saving'), () => post('/api/routing', route), done)) === undefined) return;
      await load();
      // "Route set" holds while that route stands, "Route cleared" while A has none.
      formResult.holds(() => (route.nameB ? routes.some((r) => sameRoute(r, route)) : !routes.some((r) => touches(r, route.kindA, route.nameA))));
    },
  }, a.el, b.el, h('p.muted', t('rt.hint')), h('button.primary', { type: 'submit' }, t('rt.save')), formResult);

  root.append(h('h1', t('nav.routing')), h('div.grid',
    h('section.panel', h('h2', t('rt.routes')), table, listResult),
    h('section.panel', h('h2', t('rt.new')), form, names)));

  let routes = []; // as last listed
  const touches = (r, kind, name) => (r.kindA === kind && r.nameA === name) || (r.kindB === kind && r.nameB === name);
  const sameRoute = (r, x) => touches(r, x.kindA, x.nameA) && touches(r, x.kindB, x.nameB);
  const endText = (kind, name) => `${kind.toUpperCase()} ${name}`;
  const routeText = (r) => `${endText(r.kindA, r.nameA)} ⇄ ${endText(r.kindB, r.nameB)}`;

  // A route to itself is refused; one that ends another route, or names an endpoint
  // that is not there now, is set only when the user says so.
  async function mayRoute(route) {
    if (route.kindA === route.kindB && route.nameA === route.nameB) {
      formResult.fail(t('rt.self'));
      return false;
    }
    let routes;
    try {
      routes = await get('/api/routing');
    } catch (e) {
      formResult.fail(e.message);
      return false;
    }
    const ends = [[route.kindA, route.nameA], [route.kindB, route.nameB]];
    const touches = (kind, name) => ends.some(([k, n]) => k === kind && n === name);
    const same = (r) => touches(r.kindA, r.nameA) && touches(r.kindB, r.nameB);
    const replaced = routes.filter((r) => !same(r) && (touches(r.kindA, r.nameA) || touches(r.kindB, r.nameB)));
    if (replaced.length && !confirm(t('rt.confirmReplace', { routes: replaced.map(routeText).join(', ') }))) {
      formResult.note(t('rt.notSet'));
      return false;
    }
    const present = presentNames();
    const missing = ends.filter(([k, n]) => !present.has(`${k}\n${n}`)).map(([k, n]) => endText(k, n));
    if (missing.length && !confirm(t('rt.confirmMissing', { names: missing.join(', ') }))) {
      formResult.note(t('rt.notSet'));
      return false;
    }
    // A surface on the mapping stays on it: its moves then reach the console and the route both.
    const mapped = await mappedEnds(route);
    if (mapped.length && !confirm(t('rt.confirmBoth', { names: mapped.join(', ') }))) {
      formResult.note(t('rt.notSet'));
      return false;
    }
    return true;
  }

  // The endpoints there now: USB ports by their surface name, RTP peers by theirs.
  function presentNames() {
    const names = new Set();
    for (const d of state.devices.usb || []) {
      if (isNetSession(d)) continue;
      names.add(`${isRtp(d) ? 'rtp' : 'usb'}\n${deviceSurface(d).name}`);
    }
    return names;
  }

  // The ends of a route that are surfaces on the mapping, as the service has them now.
  async function mappedEnds(route) {
    await reloadQuietly('surfaces');
    return [[route.kindA, route.nameA], [route.kindB, route.nameB]].filter(([k, n]) => recordFor(k, n)?.routeTo === 'Mapper').map(([k, n]) => endText(k, n));
  }

  async function load() {
    try {
      routes = await get('/api/routing');
      reloadQuietly('routes');
    } catch (e) {
      return listResult.fail(e.message);
    }
    draw();
    listResult.recheck();
    formResult.recheck();
  }
  function draw() {
    clear(table, routes.length
      ? h('table', h('thead', h('tr', h('th', t('rt.sideA')), h('th', ''), h('th', t('rt.sideB')), h('th', ''))),
          h('tbody', routes.map((r) => h('tr', { 'data-route': `${r.kindA}:${r.nameA}` },
            h('td', h('span.badge', r.kindA.toUpperCase()), ' ', cut(r.nameA)), h('td', { 'aria-hidden': 'true' }, '⇄'),
            h('td', h('span.badge', r.kindB.toUpperCase()), ' ', cut(r.nameB)),
            h('td', h('button.danger', { type: 'button', 'data-action': 'clear', onclick: async () => {
              formResult.reset();
              if ((await act(listResult, t('act.working'), () => post('/api/routing', { kindA: r.kindA, nameA: r.nameA }), t('rt.cleared'))) === undefined) return;
              await load();
              listResult.holds(() => !routes.some((x) => touches(x, r.kindA, r.nameA)));
            } }, t('rt.clear')))))))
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
