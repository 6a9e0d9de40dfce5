// Consoles: the console cores (DHD and Ember+) with their live state and channels;
// add, edit, delete, fader select.
import { act, api, post } from '../api.js';
import { INT32, clear, field, h, redraw, resultLine, wholeNumber, wholeNumberIn } from '../dom.js';
import { cut } from '../dom.js';
import { t } from '../i18n.js';
import { coreHealth, coreLive, coreStatusText, coreUnreadableText, reload, relinkCore, state, watch } from '../live.js';
import { RULES, passes, refuse, ruleAttrs } from '../checks.js';
import { channelNumber, coreName, hostProblem, labelTakenBy, sortedCores } from '../model.js';
import { serviceText } from '../service-texts.js';
import { healthBadge } from './overview.js';

export function consolesView(root, focusId) {
  const list = h('div.stack', { id: 'cores' });
  const empty = h('p.empty', t('core.none'));
  const cards = new Map(); // core id -> its card, kept while the core is listed
  const addResult = resultLine();
  // Where a delete reports: the card it was made on goes with the core.
  const listResult = resultLine();
  root.append(h('h1', t('nav.consoles')), listResult, list, h('section.panel', { 'aria-labelledby': 'core-add' }, h('h2', { id: 'core-add' }, t('core.add')), coreForm(null, addResult), addResult));

  // The add form (core null), or the edit form of a core as this copy of it shows it.
  function coreForm(core, result) {
    const inputs = {
      id: h('input', { name: 'id', ...ruleAttrs(RULES.coreId), value: core?.id ?? '', readonly: !!core, autocomplete: 'off' }),
      label: h('input', { name: 'label', value: core?.label ?? '' }),
      connMode: h('select', { name: 'connMode' }, h('option', { value: 'dhd' }, 'DHD'), h('option', { value: 'ember' }, 'Ember+')),
      host: h('input', { name: 'host', required: true, placeholder: '192.168.1.20:80', value: core?.host ?? '', autocomplete: 'off' }),
      token: h('input', { name: 'token', type: 'password', value: core?.token ?? '', autocomplete: 'off' }),
      sortOrder: h('input', { name: 'sortOrder', type: 'number', step: 1, value: core?.sortOrder ?? 0, style: 'width:6rem' }),
    };
    inputs.connMode.value = core?.connMode === 'ember' ? 'ember' : 'dhd';
    const tokenField = field(t('core.token'), inputs.token);
    const syncKind = () => tokenField.classList.toggle('hidden', inputs.connMode.value === 'ember');
    inputs.connMode.addEventListener('change', syncKind);
    syncKind();
    const form = h('form.inline', {
      'data-form': core ? `edit-${core.id}` : 'add',
      onsubmit: async (ev) => {
        ev.preventDefault();
        const body = {
          label: inputs.label.value.trim(), host: inputs.host.value.trim(), token: inputs.connMode.value === 'ember' ? '' : inputs.token.value,
          connMode: inputs.connMode.value, sortOrder: wholeNumberIn(inputs.sortOrder, INT32),
        };
        const id = inputs.id.value.trim();
        // Refused here, before anything is saved. An id is checked when it is given: an
        // edit keeps the one the core has.
        if (!core && !passes(result, [[inputs.id, RULES.coreId]])) return;
        const token = body.connMode === 'ember' ? [] : [[inputs.token, RULES.coreToken, inputs.token.value]];
        if (!passes(result, [[inputs.label, RULES.coreLabel], [inputs.host, RULES.coreHost], ...token])) return;
        if (body.sortOrder === null)
          return refuse(result, inputs.sortOrder, wholeNumber(inputs.sortOrder) === null ? t('form.wholeNumber', { field: t('core.sortOrder') })
            : t('form.wholeRange', { field: t('core.sortOrder'), min: INT32[0], max: INT32[1] }));
        const problem = hostProblem(body.host, body.connMode);
        if (problem) return refuse(result, inputs.host, t(...problem));
        // An add over an existing id replaces that core: only when the user says so.
        const existing = !core && state.cores.find((c) => c.id === id);
        if (existing && !confirm(t('core.confirmReplace', { id, name: existing.label || existing.id, host: existing.host || t('core.nohost') }))) {
          result.note(t('core.notReplaced', { id }));
          return result.holds(() => state.cores.some((c) => c.id === id));
        }
        // Two cores by one name cannot be told apart in a list: only when the user says so.
        const twin = (!core || body.label !== (core.label ?? '')) && labelTakenBy(body.label, id);
        if (twin && !confirm(t('core.confirmSameLabel', { label: body.label, id: twin.id, host: twin.host || t('core.nohost') }))) {
          result.note(t('core.notSavedSameLabel', { label: body.label }));
          return result.holds(() => labelTakenBy(body.label, id));
        }
        if (core) return save(body);
        const done = await act(result, t('act.saving'), () => post('/api/cores', { id, type: body.connMode, ...body }),
          existing ? t('core.replaced', { id }) : t('core.added'));
        if (done === undefined) return;
        // Held from the listing that holds the core on: one read before would let it go.
        await reload('cores').catch(() => {});
        result.holds(() => state.cores.some((c) => c.id === id));
        relinkCore(id);
        // Ready for the next core: the kind, its token field and the order stay as they are.
        for (const name of ['id', 'label', 'host', 'token']) inputs[name].value = '';
      },
    },
      field(t('core.id'), inputs.id), field(t('core.label'), inputs.label), field(t('col.kind'), inputs.connMode),
      field(t('core.host'), inputs.host), tokenField, field(t('core.sortOrder'), inputs.sortOrder),
      h('button.primary', { type: 'submit' }, core ? t('act.save') : t('core.addButton')));

    // An edit sends only what changed, with the values this copy showed for it; the service
    // refuses it when the core was changed elsewhere since, and the current copy is offered.
    async function save(body) {
      const read = (k) => core[k] ?? (k === 'sortOrder' ? 0 : '');
      const changed = Object.keys(body).filter((k) => body[k] !== read(k));
      if (!changed.length) return result.note(t('core.unchanged'));
      // Another kind is another console: said first, and what belonged to the old one goes.
      const kindName = (mode) => (mode === 'ember' ? 'Ember+' : 'DHD');
      if (changed.includes('connMode') && !confirm(t('core.confirmKind', { name: core.label || core.id, from: kindName(read('connMode')), to: kindName(body.connMode) })))
        return result.note(t('core.unchanged'));
      const edit = Object.fromEntries(changed.map((k) => [k, body[k]]));
      edit.was = Object.fromEntries(changed.map((k) => [k, read(k)]));
      result.busy(t('act.saving'));
      try {
        await api('PUT', `/api/cores/${encodeURIComponent(core.id)}`, edit);
      } catch (e) {
        result.fail(e.message);
        if (e.status === 409)
          result.append(' ', h('button', { type: 'button', 'data-action': 'reload-core', onclick: () => reloadForm() }, t('core.reload')));
        return;
      }
      result.ok(t('act.saved'));
      await reload('cores').catch(() => {});
      relinkCore(core.id);
      form.replaceWith(coreForm(state.cores.find((c) => c.id === core.id) || { ...core, ...body }, result));
    }
    async function reloadForm() {
      result.busy(t('act.working'));
      try {
        await reload('cores');
      } catch (e) {
        return result.fail(e.message);
      }
      const current = state.cores.find((c) => c.id === core.id);
      if (!current) return result.fail(t('core.gone'));
      form.replaceWith(coreForm(current, result));
      result.note(t('core.reloaded'));
    }
    return form;
  }

  // A card's parts are drawn again each only when what it shows changed, so that a core
  // whose state changes every second replaces nothing of the other cards, nor its own
  // buttons: a click is never lost to a redraw.
  function card(c) {
    const result = resultLine();
    const head = h('div.row');
    const error = h('div');
    const chans = h('div');
    const controls = h('div.row');
    const editing = h('div.hidden', coreForm(c, result)); // an open edit form survives redraws
    const el = h('section.panel', { 'data-core': c.id, id: `core-${c.id}` }, head, error, chans, controls, editing, result);
    return { el, result, update };

    function update(c) {
      const l = coreLive(c.id);
      const name = coreName(c);
      el.setAttribute('aria-label', name);
      const health = coreHealth(c.id);
      redraw(head, JSON.stringify([name, c.connMode, c.host, health, coreStatusText(c.id, t), l.deviceMode, l.serial, l.link]), () => clear(head,
        h('h2', { style: 'margin:0' }, cut(name)),
        h('span.badge', c.connMode === 'ember' ? 'Ember+' : 'DHD'),
        healthBadge(c.id),
        // A console in its usual mode says nothing more than "DHD" beside it already does.
        c.connMode !== 'ember' && l.deviceMode && l.deviceMode !== 'dhd' && h('span.badge', { 'data-field': 'deviceMode' }, t('core.mode'), ' ', l.deviceMode),
        l.serial && h('span.badge.mono', { 'data-field': 'serial' }, t('core.serial'), ' ', l.serial),
        c.host ? cut(c.host, 'span.badge.mono') : h('span.badge.mono', t('core.nohost')),
        h('span.muted', t('core.link.' + (l.link || 'closed').replace(' ', '')))));
      const failed = l.error && health === 'error' ? serviceText(l.error) : '';
      const unreadable = coreUnreadableText(c.id);
      redraw(error, JSON.stringify([failed, unreadable]), () => clear(error, failed && h('p.result.bad', { 'data-field': 'error' }, failed),
        unreadable && h('p.warning', { 'data-field': 'unreadable' }, '⚠ ', unreadable)));
      redraw(chans, JSON.stringify([c.connMode, l.faders.map((f) => [f.id, f.label])]), () => clear(chans, l.faders.length
        ? h('details', h('summary', t('core.channels', { n: l.faders.length })),
            h('ul', l.faders.map((f) => h('li', h('span.num.muted', `#${channelNumber(f.id)} `), f.label ? cut(f.label) : '–'))))
        : h('p.muted', t('core.noChannels'))));
      // The controls are made once per kind; their state is written into them.
      redraw(controls, c.connMode, () => clear(controls,
        // Fader select works on DHD consoles only: an Ember+ core is not offered it.
        c.connMode !== 'ember' && h('label', h('input', {
          type: 'checkbox', checked: !!c.faderSel, 'data-opt': 'faderSel',
          onchange: (ev) => act(result, t('act.saving'), () => post('/api/fadersel', { coreId: c.id, enabled: ev.target.checked }).then(() => reload('cores')), t('act.saved')),
        }), t('core.faderSel')),
        h('a.button', { href: `#mixer/${encodeURIComponent(c.id)}` }, t('core.openMixer')),
        h('button', { type: 'button', 'data-action': 'edit', onclick: () => {
          // Opened, the form shows the record as the page has it now.
          if (editing.classList.contains('hidden')) editing.replaceChildren(coreForm(state.cores.find((x) => x.id === c.id) || c, result));
          editing.classList.toggle('hidden');
        } }, t('act.edit')),
        h('button.danger', { type: 'button', 'data-action': 'delete', onclick: async () => {
          const shown = coreName(state.cores.find((x) => x.id === c.id) || c);
          if (!confirm(t('core.confirmDelete', { name: shown }))) return;
          const done = await act(result, t('act.working'), () => api('DELETE', `/api/cores/${encodeURIComponent(c.id)}`), t('core.deleted'));
          if (done === undefined) return;
          await reload('cores').catch(() => {});
          // Said above the list, for as long as no core of that id is listed again.
          listResult.ok(t('core.deletedNamed', { name: shown }));
          listResult.holds(() => !state.cores.some((x) => x.id === c.id));
        } }, t('act.delete'))));
      const box = controls.querySelector('[data-opt="faderSel"]');
      if (box) box.checked = !!c.faderSel;
    }
  }

  function draw() {
    const cores = sortedCores();
    const listed = new Set(cores.map((c) => c.id));
    // A card goes with its core, and its result line with it: a core added later under
    // the same id starts with a card of its own.
    for (const [id, cd] of cards) if (!listed.has(id)) (cd.el.remove(), cards.delete(id));
    if (!cores.length) list.replaceChildren(empty);
    else empty.remove();
    let before = list.firstChild;
    for (const c of cores) {
      let cd = cards.get(c.id);
      if (!cd) cards.set(c.id, (cd = card(c)));
      cd.update(c);
      // Moved only when the order changed.
      if (cd.el !== before) list.insertBefore(cd.el, before);
      before = cd.el.nextSibling;
    }
    addResult.recheck();
    listResult.recheck();
  }
  draw();
  reload('cores').catch((e) => addResult.fail(e.message));
  if (focusId) requestAnimationFrame(() => document.getElementById(`core-${focusId}`)?.scrollIntoView({ block: 'start' }));
  return watch(['cores', 'core', 'link'], draw);
}
