// Matrix: strips 1-8 of each surface (columns) against console channels (rows).
import { act, api, get, post } from '../api.js';
import { clear, field, h, redraw, resultLine } from '../dom.js';
import { cut } from '../dom.js';
import { language, t } from '../i18n.js';
import { coreLive, reload, state, watch } from '../live.js';
import { RULES, passes, ruleAttrs } from '../checks.js';
import { replaceCounts } from '../matrix-rule.js';
import { channelNumber, coreLabel, matrixSurfaces, sortedCores } from '../model.js';
import { channelBadge, channelMark, channelNaming, channelText } from '../model.js';

export function matrixView(root) {
  const stops = [];
  const result = resultLine();
  const search = h('input', { type: 'search', placeholder: t('mx.searchHint'), autocomplete: 'off' });
  const favOnly = h('input', { type: 'checkbox' });
  const wrap = h('div.matrix-wrap', { id: 'matrix' });
  const dialog = h('dialog', { 'aria-labelledby': 'mx-text-title' });
  root.append(
    h('h1', t('nav.matrix')),
    h('div.row',
      field(t('mx.search'), search),
      h('label', favOnly, t('mx.favOnly')),
      h('span', { style: 'flex:1' }),
      h('button', { type: 'button', 'data-action': 'text', onclick: openText }, t('mx.asText')),
      h('button.danger', { type: 'button', 'data-action': 'clear-all', onclick: clearAll }, t('mx.clear'))),
    result,
    // The grid holds a button for every strip of every channel: a keyboard goes past it in one key.
    skipLink(t('mx.skipGrid'), () => document.getElementById('pr-title')),
    wrap,
    skipLink(t('mx.skipGridBack'), () => search),
    dialog, presetsPanel());

  function skipLink(text, target) {
    return h('a.skip-inline', { href: '#matrix', onclick: (ev) => (ev.preventDefault(), target().focus()) }, text);
  }

  const key = (coreId, faderId) => `${coreId}\n${faderId}`;

  function channels() {
    const rows = new Map();
    // Channels by their cores' order, as every list of cores shows them.
    for (const c of sortedCores()) for (const f of coreLive(c.id).faders) rows.set(key(c.id, f.id), { coreId: c.id, faderId: f.id, label: f.label });
    // Channels the matrix names whose console is not listing them now.
    for (const x of [...state.matrix.connections, ...state.matrix.favorites])
      if (!rows.has(key(x.coreId, x.faderId))) rows.set(key(x.coreId, x.faderId), { coreId: x.coreId, faderId: x.faderId, label: '' });
    return [...rows.values()];
  }

  // A row's channel, named as every view names it, cut to its place.
  function rowName(r) {
    const n = channelNaming(r.coreId, r.faderId);
    return h('span.cut', { title: channelText({ ...n, label: n.label || r.label }) }, h('span.muted.num', `${n.core} ${n.number} `), n.label || r.label);
  }

  function draw() {
    const surfaces = matrixSurfaces();
    const favs = new Set(state.matrix.favorites.map((f) => key(f.coreId, f.faderId)));
    const conns = new Set(state.matrix.connections.map((c) => `${key(c.coreId, c.faderId)}\n${c.surfaceKind}\n${c.surfaceName}\n${c.mc}`));
    const q = search.value.trim().toLowerCase();
    const coreOf = (id) => state.cores.find((c) => c.id === id);
    const coreName = coreLabel;
    const rows = channels().filter((r) => (!favOnly.checked || favs.has(key(r.coreId, r.faderId))) &&
      (!q || channelText(channelNaming(r.coreId, r.faderId)).toLowerCase().includes(q)));
    const marks = rows.map((r) => channelMark(r.coreId, r.faderId));
    redraw(wrap, JSON.stringify([surfaces, rows, marks, [...favs], [...conns]]), () => {
      if (!surfaces.length) return clear(wrap, h('p.empty', { style: 'padding:1rem' }, t('mx.noSurfaces')));
      clear(wrap, h('table.matrix',
        h('thead',
          h('tr', h('th', { rowspan: 2 }, t('mx.channel')), surfaces.map((s) => h('th', { colspan: 8, scope: 'colgroup' }, cut(s.name), ' ', h('span.badge', s.kind.toUpperCase())))),
          h('tr', surfaces.map(() => [1, 2, 3, 4, 5, 6, 7, 8].map((n) => h('th.num', { scope: 'col' }, n))))),
        h('tbody', rows.length ? rows.map((r, i) => {
          const fav = favs.has(key(r.coreId, r.faderId));
          const core = coreOf(r.coreId);
          const name = `${coreName(r.coreId)} · ${r.label || (core ? t('mx.fader', { n: channelNumber(r.faderId) }) : channelNaming(r.coreId, r.faderId).number)}`;
          return h('tr', { 'data-row': `${r.coreId}|${r.faderId}` },
            h('th', { scope: 'row' },
              h('button.star', { type: 'button', 'aria-pressed': String(fav), 'data-star': `${r.coreId}|${r.faderId}`, 'aria-label': t(fav ? 'mx.unfav' : 'mx.fav', { name }),
                onclick: () => act(result, t('act.saving'), () => post('/api/matrix/favorite', { coreId: r.coreId, faderId: r.faderId, favorite: !fav }).then(() => reload('matrix')), t('act.saved')) }, fav ? '★' : '☆'),
              rowName(r), channelBadge(marks[i])),
            surfaces.map((s) => [0, 1, 2, 3, 4, 5, 6, 7].map((mc) => {
              const on = conns.has(`${key(r.coreId, r.faderId)}\n${s.kind}\n${s.name}\n${mc}`);
              const body = { coreId: r.coreId, faderId: r.faderId, surfaceKind: s.kind, surfaceName: s.name, mc };
              return h('td', h('button', {
                type: 'button', 'aria-pressed': String(on), 'data-cell': `${r.coreId}|${r.faderId}|${s.kind}|${s.name}|${mc}`,
                'aria-label': t('mx.cell', { strip: mc + 1, surface: s.name, name }),
                onclick: () => act(result, t('act.saving'), () => post(`/api/matrix/${on ? 'disconnect' : 'connect'}`, body).then(() => reload('matrix')),
                  on ? t('mx.disconnected', { strip: mc + 1, surface: s.name }) : t('mx.connected', { strip: mc + 1, surface: s.name, name })),
              }, on ? '●' : ''));
            })));
        }) : h('tr', h('td.empty', { colspan: 1 + surfaces.length * 8 }, t('mx.noChannels'))))));
    });
  }

  async function clearAll() {
    if (!confirm(t('mx.confirmClear'))) return;
    await act(result, t('act.working'), () => post('/api/matrix/clear').then(() => reload('matrix')), t('mx.cleared'));
  }

  function openText() {
    const area = h('textarea', { name: 'matrix-text', rows: 16, spellcheck: 'false', ...ruleAttrs(RULES.matrixText) });
    area.value = JSON.stringify({ connections: state.matrix.connections, favorites: state.matrix.favorites }, null, 2);
    const dresult = resultLine();
    // What the service would keep and drop, while the text is edited.
    const preview = h('p.muted', { id: 'mx-preview', 'aria-live': 'polite' });
    const showPreview = () => {
      let list = null;
      try {
        list = JSON.parse(area.value)?.connections;
      } catch {
        // not JSON yet: nothing to count
      }
      if (!Array.isArray(list)) return (preview.textContent = '');
      const { kept, dropped } = replaceCounts(list);
      preview.textContent = t('mx.preview', { given: list.length, kept, dropped });
      preview.classList.toggle('warning', dropped > 0);
    };
    area.addEventListener('input', showPreview);
    clear(dialog,
      h('h2', { id: 'mx-text-title' }, t('mx.asText')),
      h('p.muted', t('mx.textHint')),
      field(t('mx.text'), area),
      preview,
      h('div.row',
        h('button.primary', { type: 'button', 'data-action': 'replace', onclick: async () => {
          let body;
          if (!passes(dresult, [[area, RULES.matrixText]])) return;
          try {
            body = JSON.parse(area.value);
          } catch (e) {
            // The browser's own words about the fault are in its language, not the page's:
            // only where it lies is kept.
            const at = /position (\d+)/.exec(e.message);
            return dresult.fail(at ? t('mx.badJsonAt', { pos: Number(at[1]) + 1 }) : t('mx.badJson'));
          }
          if (!body || !Array.isArray(body.connections)) return dresult.fail(t('mx.noList'));
          // Sent as the service will read it: over its limit, it would not be read at all.
          if (!passes(dresult, [[area, RULES.matrixBody, JSON.stringify(body)]])) return;
          // What the service would keep, counted as it does; asked before anything is lost.
          const { kept, dropped } = replaceCounts(body.connections);
          const now = state.matrix.connections.length;
          if (dropped && !confirm(t('mx.confirmDrop', { given: body.connections.length, dropped, kept }))) return dresult.note(t('mx.notReplaced'));
          if (!kept && now && !confirm(t('mx.confirmEmpty', { n: now }))) return dresult.note(t('mx.notReplaced'));
          const said = (answer) => {
            const k = answer?.kept ?? kept;
            const d = answer?.dropped ?? dropped;
            return d ? t('mx.replacedDropped', { kept: k, dropped: d }) : t('mx.replacedKept', { kept: k });
          };
          const answer = await act(dresult, t('act.working'), () => post('/api/matrix/replace', body).then((a) => reload('matrix').then(() => a ?? {})), said);
          if (answer !== undefined) {
            dialog.close();
            result.ok(said(answer));
          }
        } }, t('mx.replace')),
        h('button', { type: 'button', onclick: () => dialog.close() }, t('act.close'))),
      dresult);
    showPreview();
    dialog.showModal();
  }

  function presetsPanel() {
    const presResult = resultLine();
    const list = h('div', { id: 'presets' });
    const active = h('p', { id: 'preset-active' });
    const name = h('input', { name: 'preset-name', ...ruleAttrs(RULES.presetName), autocomplete: 'off' });
    const view = h('dialog', { 'aria-labelledby': 'preset-view-title' });
    async function load() {
      try {
        drawList(await get('/api/mapper-presets'));
      } catch (e) {
        presResult.fail(e.message);
      }
    }
    const after = () => Promise.all([load(), reload('matrix')]);
    function drawActive() {
      clear(active, t('pr.active'), ' ', h('strong', state.matrix.preset || t('top.nopreset')));
    }
    let names = new Set();
    function drawList(presets) {
      names = new Set(presets.map((p) => p.name));
      presResult.recheck();
      clear(list, presets.length ? h('table', h('thead', h('tr', h('th', t('col.name')), h('th', t('pr.saved')), h('th', ''))),
        h('tbody', presets.map((p) => h('tr', { 'data-preset': p.name },
          h('td.name', cut(p.name), state.matrix.preset === p.name ? h('span.badge.ok', { style: 'margin-left:.4rem' }, t('pr.isActive')) : ''),
          h('td.num.muted', p.createdAt ? new Date(p.createdAt).toLocaleString(language()) : '–'),
          h('td', h('div.row',
            h('button.primary', { type: 'button', 'data-action': 'load', onclick: () => confirm(t('pr.confirmLoad', { name: p.name })) && act(presResult, t('act.working'), () => post('/api/mapper-presets/load', { name: p.name }).then(after), t('pr.loaded', { name: p.name })) }, t('pr.load')),
            h('button', { type: 'button', 'data-action': 'view', onclick: () => show(p.name) }, t('pr.view')),
            h('button.danger', { type: 'button', 'data-action': 'delete', onclick: async () => {
              if (!confirm(t('pr.confirmDelete', { name: p.name }))) return;
              if ((await act(presResult, t('act.working'), () => api('DELETE', `/api/mapper-presets/${encodeURIComponent(p.name)}`), t('pr.deleted', { name: p.name }))) === undefined) return;
              await after().catch(() => {});
              presResult.holds(() => !names.has(p.name));
            } }, t('act.delete')))))))) : h('p.empty', t('pr.none')));
    }
    async function show(n) {
      const p = await act(presResult, t('act.working'), () => get(`/api/mapper-presets/${encodeURIComponent(n)}`), '');
      if (!p) return;
      presResult.reset();
      clear(view, h('h2', { id: 'preset-view-title' }, cut(n)),
        h('p', t('pr.counts', { c: p.connections.length, f: p.favorites.length })),
        h('table', h('thead', h('tr', h('th', t('col.core')), h('th', t('mx.channel')), h('th', t('pr.surface')), h('th', t('pr.strip')))),
          h('tbody', p.connections.map((c) => {
            const named = channelNaming(c.coreId, c.faderId);
            return h('tr', { 'data-connection': `${c.coreId}|${c.faderId}` }, h('td', cut(named.core)), h('td', cut([named.number, named.label].filter(Boolean).join(' ')), channelBadge(channelMark(c.coreId, c.faderId))),
              h('td', cut(c.surfaceName)), h('td.num', c.mc + 1));
          }))),
        h('div.row', { style: 'margin-top:.8rem' }, h('button', { type: 'button', onclick: () => view.close() }, t('act.close'))));
      view.showModal();
    }
    drawActive();
    load();
    const off = watch(['matrix'], () => (drawActive(), load()));
    stops.push(off);
    return h('section.panel', { 'aria-labelledby': 'pr-title', style: 'margin-top:1rem' },
      h('h2', { id: 'pr-title', tabindex: '-1' }, t('pr.title')), active,
      h('form.inline', { 'data-form': 'preset-save', onsubmit: async (ev) => {
        ev.preventDefault();
        const n = name.value.trim();
        if (!passes(presResult, [[name, RULES.presetName, n]])) return;
        // A preset of that name is replaced only when the user says so, knowing what it held.
        presResult.busy(t('act.working'));
        let old = null;
        try {
          old = await get(`/api/mapper-presets/${encodeURIComponent(n)}`);
        } catch (e) {
          if (e.status !== 404) return presResult.fail(e.message);
        }
        presResult.reset();
        const now = state.matrix;
        if (old && !confirm(t('pr.confirmReplace', { name: n, c: old.connections.length, f: old.favorites.length, nc: now.connections.length, nf: now.favorites.length }))) {
          presResult.note(t('pr.notReplaced', { name: n }));
          return presResult.holds(() => names.has(n));
        }
        if ((await act(presResult, t('act.saving'), () => post('/api/mapper-presets', { name: n }), t(old ? 'pr.replaced' : 'pr.savedAs', { name: n }))) === undefined) return;
        await after().catch(() => {});
        presResult.holds(() => names.has(n));
      } }, field(t('pr.name'), name), h('button.primary', { type: 'submit' }, t('pr.save'))),
      presResult, list, view);
  }

  search.addEventListener('input', draw);
  favOnly.addEventListener('change', draw);
  draw();
  reload('matrix').catch((e) => result.fail(e.message));
  stops.push(watch(['matrix', 'cores', 'core', 'faders', 'surfaces', 'link'], draw));
  return () => stops.forEach((s) => s());
}
